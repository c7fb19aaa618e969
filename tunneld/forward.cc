#include "tunneld/forward.h"

#include <unistd.h>

#include <chrono>

#include "tunneld/http/http.h"
#include "tunneld/relay/relay.h"
#include "tunneld/tunneld.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;

using DialFn = std::function<base::Result<std::shared_ptr<base::Conn>>()>;

// Runs the relay loop: each accepted connection is dialled through dial and relayed; a
// failed dial goes to on_dial_error and closes the accepted connection.
base::Error RelayAll(const http::AcceptFn& accept, const DialFn& dial,
                     const std::function<void(const base::Error&)>& on_dial_error) {
  return http::ServeConnections(accept, [&](const std::shared_ptr<base::Conn>& in) {
    auto out = dial();
    if (!out.ok()) {
      on_dial_error(out.error());
      return;
    }
    relay::Relay(*in, **out, relay::EndMode::kCloseBoth);
  });
}

}  // namespace

void forwardTCP(meshnode::Listener& listener, const std::string& target) {
  base::Error err =
      RelayAll([&] { return listener.Accept(); },
               [&]() -> base::Result<std::shared_ptr<base::Conn>> {
                 auto c = base::DialTCP(base::Context::Background(), target, 5s);
                 if (!c.ok()) return c.error();
                 return std::shared_ptr<base::Conn>(std::move(*c));
               },
               [&](const base::Error& e) { Log().Printf("tcp forward dial {}: {}", target, e); });
  Log().Printf("tcp forward accept: {}", err);
}

void loopbackForward(meshnode::MeshNode& node, base::Listener& listener, const std::string& target,
                     const std::function<void(std::string_view)>& errors) {
  auto write_error = [&](const base::Error& e) {
    std::string line = fmt::format("forward dial {}: {}\n", target, e);
    if (errors) {
      errors(line);
    } else {
      (void)!write(STDERR_FILENO, line.data(), line.size());
    }
  };
  (void)RelayAll(
      http::Accepting(listener),
      [&]() -> base::Result<std::shared_ptr<base::Conn>> {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
        auto c = node.DialTCP(ctx, target);
        cancel();
        return c;
      },
      write_error);
}

}  // namespace velbrook::tunneld
