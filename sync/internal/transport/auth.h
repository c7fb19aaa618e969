// Pair-secret authentication of peer Hellos, and the keys and MACs of a session.
//
// An Authenticator is configured once by the engine and then shared by the listener
// and every dial; hello and check are safe for concurrent use. Copies share one
// memory of accepted nonces, which refuses a replayed hot Hello.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::transport {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr size_t kNonceSize = 16;

// This device as configured.
struct Identity {
  std::string device_id;
  std::string sync_group;
  std::string role;
  std::string owner_jwt;
  std::string pair_secret;
};

// The nonces of hot Hellos accepted so far, the oldest forgotten past capacity.
class NonceMemory {
 public:
  explicit NonceMemory(size_t capacity) : capacity_(capacity) {}
  // False when nonce was seen before.
  bool Insert(const std::string& nonce);

 private:
  std::mutex mu_;
  size_t capacity_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
};

inline constexpr size_t kNonceMemory = 1 << 16;

struct Authenticator {
  Identity self;
  // Optional: a token to its subject, or an error.
  std::function<base::Result<std::string>(const std::string&)> jwt_verify;
  // Empty: every device of the sync group.
  std::set<std::string> allowed_devices;
  std::shared_ptr<NonceMemory> seen = std::make_shared<NonceMemory>(kNonceMemory);

  // This device's Hello for lane with nonce, MAC'd when a pair secret is set.
  wire::Hello hello(std::string_view lane, const std::string& nonce) const;
  // Accepts (no error) or refuses a peer's hot Hello; a nonce accepted before is
  // refused as "pair secret mismatch".
  base::Error check(const wire::Hello& h) const;
};

// HMAC-SHA-256(secret, nonce || device id) as raw bytes.
std::string pairMAC(std::string_view secret, std::string_view nonce, std::string_view device_id);
// SHA-256(client nonce || server nonce || client device || server device).
std::string sessionKey(std::string_view client_nonce, std::string_view server_nonce,
                       std::string_view client_device, std::string_view server_device);
// HMAC-SHA-256(key, session id text).
std::string sessionMAC(std::string_view key, std::string_view session_id);

}  // namespace velbrook::transport
