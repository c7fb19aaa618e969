// DNS messages of the mesh layer: the node's queries and the stand-in server's replies.
// Plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velbrook::meshnode {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kRcodeNXDomain = 3;

// "A" or "AAAA" (any case) to its number.
base::Result<uint16_t> DNSType(std::string_view type);

// A recursion-desired query with one question of class IN.
std::string BuildDNSQuery(uint16_t id, std::string_view name, uint16_t type);

struct DNSQuestion {
  uint16_t id = 0;
  std::string name;  // lower-case, without the final dot
  uint16_t type = 0;
};
base::Result<DNSQuestion> ParseDNSQuery(std::string_view msg);

// A reply to q with rcode and one answer record per address (A for IPv4, AAAA for IPv6).
std::string BuildDNSReply(const DNSQuestion& q, uint16_t rcode,
                          const std::vector<std::string>& addresses);

}  // namespace velbrook::meshnode
