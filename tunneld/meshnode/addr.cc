#include "tunneld/meshnode/addr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

#include "base/net.h"

namespace velbrook::meshnode {

std::optional<std::string> NormalizeIP(std::string_view text) {
  std::string host(text);
  if (auto hp = base::SplitHostPort(text); hp.ok()) host = hp->first;
  if (!host.empty() && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    memcpy(&v4, &v6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
}

bool IsIPv4(std::string_view ip) {
  in_addr v4;
  return inet_pton(AF_INET, std::string(ip).c_str(), &v4) == 1;
}

std::optional<SockAddr> MakeSockAddr(std::string_view ip, uint16_t port) {
  auto norm = NormalizeIP(ip);
  if (!norm) return std::nullopt;
  SockAddr sa;
  if (IsIPv4(*norm)) {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa.ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, norm->c_str(), &a->sin_addr);
    sa.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa.ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, norm->c_str(), &a->sin6_addr);
    sa.len = sizeof(sockaddr_in6);
  }
  return sa;
}

bool InMeshRange(std::string_view ip) {
  auto norm = NormalizeIP(ip);
  if (!norm) return false;
  if (IsIPv4(*norm)) {
    in_addr v4;
    inet_pton(AF_INET, norm->c_str(), &v4);
    uint32_t a = ntohl(v4.s_addr);
    return (a & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
  }
  in6_addr v6;
  inet_pton(AF_INET6, norm->c_str(), &v6);
  return v6.s6_addr[0] == 0xfd && v6.s6_addr[1] == 0x7a;
}

std::vector<std::string> InterfaceMeshAddresses() {
  std::vector<std::string> v4, v6;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage ss{};
    memcpy(&ss, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    auto ip = NormalizeIP(FormatSockAddr(ss));
    if (!ip || !InMeshRange(*ip)) continue;
    (family == AF_INET ? v4 : v6).push_back(*ip);
  }
  freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::string FormatSockAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return base::JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return base::JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
  }
  return "";
}

}  // namespace velbrook::meshnode
