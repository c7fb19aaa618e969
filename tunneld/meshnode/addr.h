// Address helpers of the mesh node layer: the mesh ranges, the node's interface addresses
// and socket addresses. Plain functions, safe from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velbrook::meshnode {

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family() const { return ss.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// An IP address text (IPv4-mapped IPv6 turned into IPv4) with a port.
std::optional<SockAddr> MakeSockAddr(std::string_view ip, uint16_t port);
// The IP of "ip", "ip:port" or "[ip]:port", normalised; nullopt when not an IP.
std::optional<std::string> NormalizeIP(std::string_view text);
// 100.64.0.0/10 or fd7a::/16.
bool InMeshRange(std::string_view ip);
bool IsIPv4(std::string_view ip);
// The addresses in the mesh ranges that up interfaces hold, IPv4 first.
std::vector<std::string> InterfaceMeshAddresses();
// "ip:port", "[ip]:port" for IPv6.
std::string FormatSockAddr(const sockaddr_storage& ss);

}  // namespace velbrook::meshnode
