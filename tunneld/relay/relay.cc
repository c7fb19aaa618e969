#include "tunneld/relay/relay.h"

#include <thread>
#include <vector>

#include "base/channel.h"

namespace velbrook::relay {
namespace {

constexpr size_t kBufferSize = 32 * 1024;

// Copies from src to dst until end of stream (true) or an error on either side (false).
bool Copy(base::Conn& src, base::Conn& dst, std::string_view first, EndMode mode) {
  if (!first.empty() && dst.WriteAll(first)) return false;
  std::vector<char> buf(kBufferSize);
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (!base::Is(n.error(), base::kEOF)) return false;
      break;
    }
    if (dst.WriteAll(std::string_view(buf.data(), *n))) return false;
  }
  if (mode == EndMode::kHalfClose) (void)dst.CloseWrite();
  return true;
}

}  // namespace

void Relay(base::Conn& a, base::Conn& b, EndMode mode, std::string_view to_b,
           std::string_view to_a) {
  base::Channel<bool> done(2);
  std::thread back([&] { (void)done.TrySend(Copy(b, a, to_a, mode)); });
  std::thread forth([&] { (void)done.TrySend(Copy(a, b, to_b, mode)); });
  auto clean = done.Recv(base::Context::Background());
  // Closing ends the copy that may still run; a failed direction ends both in any mode.
  if (mode == EndMode::kCloseBoth || !clean.ok() || !*clean) {
    a.Close();
    b.Close();
  }
  (void)done.Recv(base::Context::Background());
  a.Close();
  b.Close();
  forth.join();
  back.join();
}

}  // namespace velbrook::relay
