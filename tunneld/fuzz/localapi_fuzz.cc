// The loopback control API of serve: the first input byte picks what the rest is.
//   0: bytes sent to the API's HTTP server over a real socket; every request goes through
//      the token check and the router (with no node up, as right after start).
//   1: a DNS reply as /resolve decodes it.
//   2: a POST /forwards body.
//   3: a /probe host or a /resolve name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/fuzz/peer.h"
#include "tunneld/localapi.h"

using namespace velbrook;

namespace {

constexpr char kToken[] = "0123456789abcdef";

void serve(std::string_view bytes) {
  static const tunneld::localAPI api(nullptr, nullptr, kToken, "127.0.0.1:18080");
  base::fuzz::Peer far(bytes, true);
  std::shared_ptr<base::Conn> conn = far.TakeConn();
  bool accepted = false;
  // One connection, then the listener "closes" once that connection has ended.
  auto accept = [&]() -> base::Result<std::shared_ptr<base::Conn>> {
    if (!accepted) {
      accepted = true;
      return conn;
    }
    far.Wait();
    return base::kClosed;
  };
  (void)http::Serve(accept, [](const http::Request& r) {
    http::Response resp = api.Handle(r);
    // Without the token nothing but the refusal comes back.
    if (resp.status != 401 && !tunneld::requireToken(r, kToken)) std::abort();
    return resp;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 0:
      serve(rest);
      break;
    case 1:
      (void)tunneld::dnsAnswerAddresses(rest);
      break;
    case 2:
      (void)tunneld::decodeForwardRequest(rest);
      break;
    case 3:
      (void)tunneld::canonicalProbeHost(rest);
      (void)tunneld::normalizeResolveName(rest);
      break;
  }
  return 0;
}
