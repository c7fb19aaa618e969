#include "sync/internal/transport/auth.h"

#include "base/crypto.h"
#include "base/encoding.h"

namespace velbrook::transport {

bool NonceMemory::Insert(const std::string& nonce) {
  std::lock_guard lock(mu_);
  if (!seen_.insert(nonce).second) return false;
  order_.push_back(nonce);
  if (order_.size() > capacity_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::string pairMAC(std::string_view secret, std::string_view nonce, std::string_view device_id) {
  std::string msg;
  msg.reserve(nonce.size() + device_id.size());
  msg.append(nonce).append(device_id);
  return base::HmacSha256(secret, msg);
}

std::string sessionKey(std::string_view client_nonce, std::string_view server_nonce,
                       std::string_view client_device, std::string_view server_device) {
  base::Sha256 h;
  h.Update(client_nonce);
  h.Update(server_nonce);
  h.Update(client_device);
  h.Update(server_device);
  return h.Finish();
}

std::string sessionMAC(std::string_view key, std::string_view session_id) {
  return base::HmacSha256(key, session_id);
}

wire::Hello Authenticator::hello(std::string_view lane, const std::string& nonce) const {
  wire::Hello h;
  h.set_protocol_version(kProtocolVersion);
  h.set_device_id(self.device_id);
  h.set_sync_group(self.sync_group);
  h.set_role(self.role);
  h.set_owner_jwt(self.owner_jwt);
  h.set_nonce(nonce);
  h.set_lane(std::string(lane));
  if (!self.pair_secret.empty()) {
    h.set_pair_secret_mac(base::HexEncode(pairMAC(self.pair_secret, nonce, self.device_id)));
  }
  return h;
}

base::Error Authenticator::check(const wire::Hello& h) const {
  if (h.protocol_version() != kProtocolVersion) {
    return base::Errorf("protocol version {} != {}", h.protocol_version(), kProtocolVersion);
  }
  if (h.sync_group() != self.sync_group) return base::Errorf("sync group mismatch");
  if (!allowed_devices.empty() && !allowed_devices.contains(h.device_id())) {
    return base::Errorf("device {} not in sync group", h.device_id());
  }
  if (!self.pair_secret.empty()) {
    std::string want = pairMAC(self.pair_secret, h.nonce(), h.device_id());
    auto got = base::HexDecode(h.pair_secret_mac());
    if (!got.ok() || !base::ConstantTimeEqual(*got, want)) {
      return base::Errorf("pair secret mismatch");
    }
    // The MAC covers only public values, so a captured Hello would pass again.
    if (!seen->Insert(h.nonce())) return base::Errorf("pair secret mismatch");
    return base::Error();
  }
  if (jwt_verify) {
    auto subject = jwt_verify(h.owner_jwt());
    if (!subject.ok()) return base::Wrap(subject.error(), "jwt");
    return base::Error();
  }
  return base::Errorf("no authentication configured");
}

}  // namespace velbrook::transport
