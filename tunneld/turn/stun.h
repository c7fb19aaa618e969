// STUN and TURN messages: the header with the magic cookie, attributes padded to four
// bytes, XOR addresses, MESSAGE-INTEGRITY (HMAC-SHA1), FINGERPRINT, and ChannelData.
//
// Plain values and functions, safe for concurrent use on distinct values. A Message
// parsed from a datagram refers into that datagram's bytes, which must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velbrook::turn {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
// The largest UDP datagram read from a socket.
inline constexpr size_t kMaxDatagram = 65536;

enum class Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class Class : uint8_t { kRequest = 0, kIndication = 1, kSuccess = 2, kError = 3 };

namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kEvenPort = 0x0018;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kReservationToken = 0x0022;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
}  // namespace attr

using TransactionId = std::array<uint8_t, 12>;

// An IPv4 or IPv6 transport address.
struct Endpoint {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // the first four bytes for IPv4
  uint16_t port = 0;

  static Endpoint V4(uint32_t ip_host_order, uint16_t port);
  // "a.b.c.d:port" or "[v6]:port"; an IPv4-mapped IPv6 address becomes IPv4.
  static std::optional<Endpoint> Parse(std::string_view text);
  // An IP text without a port.
  static std::optional<Endpoint> ParseIP(std::string_view ip, uint16_t port);
  std::string ToString() const;
  std::string IPString() const;
  uint32_t V4Host() const;
  bool SameIP(const Endpoint& o) const;
  bool operator==(const Endpoint& o) const = default;
  auto operator<=>(const Endpoint& o) const = default;
};

// MD5(user ":" realm ":" password), the long-term credential key.
std::string LongTermKey(std::string_view user, std::string_view realm, std::string_view password);
// CRC-32 (IEEE) as FINGERPRINT uses it before the xor.
uint32_t Crc32(std::string_view data);

struct Attribute {
  uint16_t type;
  std::string_view value;
  size_t offset;  // of the attribute header within the message
};

// A parsed STUN message. Parse checks the header, every attribute's bounds and a
// FINGERPRINT when present (which must then be last).
struct Message {
  Method method{};
  Class cls{};
  TransactionId txid{};
  std::string_view raw;
  std::vector<Attribute> attrs;

  static base::Result<Message> Parse(std::string_view datagram);
  // The first attribute of the type.
  const Attribute* Find(uint16_t type) const;
  std::optional<std::string_view> Text(uint16_t type) const;
  std::optional<uint32_t> U32(uint16_t type) const;
  // An XOR-encoded address attribute.
  std::optional<Endpoint> XorAddress(uint16_t type) const;
  std::vector<Endpoint> XorAddresses(uint16_t type) const;
  // The ERROR-CODE number, or 0.
  int ErrorCode() const;
  bool HasFingerprint() const { return Find(attr::kFingerprint) != nullptr; }
  bool HasIntegrity() const { return Find(attr::kMessageIntegrity) != nullptr; }
  // MESSAGE-INTEGRITY present and matching key (compared in constant time).
  bool CheckIntegrity(std::string_view key) const;
};

// True when the datagram looks like a STUN message (first two bits 0, the cookie).
bool IsStun(std::string_view datagram);

// Builds one message; Finish appends MESSAGE-INTEGRITY and FINGERPRINT as asked.
class Builder {
 public:
  Builder(Method method, Class cls, const TransactionId& txid);
  Builder& Add(uint16_t type, std::string_view value);
  Builder& AddU32(uint16_t type, uint32_t value);
  Builder& AddXorAddress(uint16_t type, const Endpoint& ep);
  Builder& AddError(int code, std::string_view reason);
  // Empty key: no MESSAGE-INTEGRITY.
  std::string Finish(std::string_view key, bool fingerprint);

 private:
  TransactionId txid_;
  std::string buf_;
};

TransactionId NewTransactionId();

// ChannelData: channel numbers 0x4000-0x7FFF, a 4-byte header and the data.
inline constexpr uint16_t kMinChannel = 0x4000;
inline constexpr uint16_t kMaxChannel = 0x7FFF;
inline bool IsChannelData(std::string_view d) {
  return d.size() >= 4 && (static_cast<uint8_t>(d[0]) & 0xC0) == 0x40;
}
struct ChannelData {
  uint16_t channel;
  std::string_view data;
};
std::optional<ChannelData> ParseChannelData(std::string_view datagram);
// Writes the 4-byte header in front of data of length n.
void PutChannelHeader(char* out, uint16_t channel, size_t n);

}  // namespace velbrook::turn
