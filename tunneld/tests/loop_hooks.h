// Forward-manager hooks on loopback for tests and benchmarks: listen binds 127.0.0.2:port,
// dial connects 127.0.0.1:port, who-is knows no node and the log drops every line.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tunneld/forwards.h"

namespace velbrook::tunneld::testing {

// A base::Listener standing in for a mesh listener.
class loopListener : public meshnode::Listener {
 public:
  explicit loopListener(std::unique_ptr<base::Listener> l) : l_(std::move(l)) {}
  base::Result<std::shared_ptr<base::Conn>> Accept() override {
    VB_ASSIGN_OR_RETURN(auto c, l_->Accept());
    return std::shared_ptr<base::Conn>(std::move(c));
  }
  void Close() override { l_->Close(); }
  std::string address() const override { return l_->address(); }

 private:
  std::unique_ptr<base::Listener> l_;
};

inline forwardHooks loopHooks() {
  forwardHooks h;
  h.listen = [](uint16_t port) -> base::Result<std::shared_ptr<meshnode::Listener>> {
    VB_ASSIGN_OR_RETURN(auto l, base::ListenTCP("127.0.0.2:" + std::to_string(port)));
    return std::shared_ptr<meshnode::Listener>(std::make_shared<loopListener>(std::move(l)));
  };
  h.dial = [](const base::Context& ctx,
              uint16_t port) -> base::Result<std::shared_ptr<base::Conn>> {
    VB_ASSIGN_OR_RETURN(auto c, base::DialTCP(ctx, "127.0.0.1:" + std::to_string(port), {}));
    return std::shared_ptr<base::Conn>(std::move(c));
  };
  h.whois =
      [](const base::Context&,
         const std::string&) -> base::Result<std::pair<std::string, std::vector<std::string>>> {
    return base::Errorf("whois: no node");
  };
  h.now = [] { return std::chrono::system_clock::now(); };
  h.logf = [](const std::string&) {};
  return h;
}

}  // namespace velbrook::tunneld::testing
