// The check of a peer's Hello on a device with a pair secret. The first input byte picks
// the set-up: bit 0 signs the Hello with the right secret (so that the checks after the
// MAC run), bit 1 limits the sync group to listed devices. The rest is the Hello as it
// arrives in a frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "sync/internal/transport/auth.h"
#include "sync/internal/transport/fuzz/messages.h"

using namespace velbrook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto h = transport::Decode<wire::Hello>(payload);
  if (!h) return 0;

  transport::Authenticator auth;
  auth.self = {"hub-device", "group-1", "hub", "", "pair secret"};
  if (mode & 2) auth.allowed_devices = {"edge-device", "laptop"};
  if (mode & 1) {
    h->set_pair_secret_mac(
        base::HexEncode(transport::pairMAC(auth.self.pair_secret, h->nonce(), h->device_id())));
  }
  base::Error first = auth.check(*h);
  // A Hello is accepted only with the right MAC, and only once.
  if (!first && !(mode & 1)) std::abort();
  if (!first && !auth.check(*h)) std::abort();
  return 0;
}
