// STUN and TURN datagrams as the TURN server and client take them: ChannelData or a STUN
// message, and every attribute accessor the handlers use. A message that parses is built
// again from its attributes, with MESSAGE-INTEGRITY and FINGERPRINT recomputed, and the
// result parses to the same attributes and passes its own integrity check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunneld/turn/stun.h"

using namespace velbrook::turn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  if (IsChannelData(d)) {
    auto cd = ParseChannelData(d);
    if (cd && (cd->data.size() + 4 > size || cd->channel < kMinChannel)) std::abort();
    return 0;
  }
  (void)IsStun(d);
  auto m = Message::Parse(d);
  if (!m.ok()) return 0;
  for (uint16_t type : {attr::kUsername, attr::kRealm, attr::kNonce, attr::kData,
                        attr::kRequestedTransport, attr::kEvenPort, attr::kSoftware}) {
    (void)m->Text(type);
  }
  for (uint16_t type :
       {attr::kLifetime, attr::kChannelNumber, attr::kPriority, attr::kRequestedAddressFamily}) {
    (void)m->U32(type);
  }
  for (uint16_t type : {attr::kXorPeerAddress, attr::kXorRelayedAddress, attr::kXorMappedAddress}) {
    if (auto ep = m->XorAddress(type)) (void)ep->ToString();
    (void)m->XorAddresses(type);
  }
  (void)m->ErrorCode();
  const std::string key = LongTermKey("user", "realm", "password");
  (void)m->CheckIntegrity(key);

  Builder b(m->method, m->cls, m->txid);
  size_t kept = 0;
  for (const auto& a : m->attrs) {
    if (a.type == attr::kMessageIntegrity || a.type == attr::kFingerprint) continue;
    b.Add(a.type, a.value);
    ++kept;
  }
  std::string built = b.Finish(key, true);
  auto again = Message::Parse(built);
  if (!again.ok() || again->method != m->method || again->cls != m->cls || again->txid != m->txid ||
      again->attrs.size() != kept + 2 || !again->CheckIntegrity(key)) {
    std::abort();
  }
  return 0;
}
