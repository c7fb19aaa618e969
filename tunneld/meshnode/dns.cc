#include "tunneld/meshnode/dns.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace velbrook::meshnode {
namespace {

void Put16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xff));
}

void PutName(std::string& out, std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = std::min<size_t>(dot - start, 63);
    out.push_back(char(len));
    out.append(name.substr(start, len));
    start = dot + 1;
  }
  out.push_back('\0');
}

}  // namespace

base::Result<uint16_t> DNSType(std::string_view type) {
  std::string t(type);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
  if (t == "A") return kTypeA;
  if (t == "AAAA") return kTypeAAAA;
  return base::Errorf("unsupported DNS type {}", type);
}

std::string BuildDNSQuery(uint16_t id, std::string_view name, uint16_t type) {
  std::string out;
  Put16(out, id);
  Put16(out, 0x0100);  // RD
  Put16(out, 1);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  PutName(out, name);
  Put16(out, type);
  Put16(out, 1);  // IN
  return out;
}

base::Result<DNSQuestion> ParseDNSQuery(std::string_view msg) {
  if (msg.size() < 12) return base::Errorf("dns: short message");
  auto u16 = [&](size_t at) { return uint16_t((uint8_t(msg[at]) << 8) | uint8_t(msg[at + 1])); };
  DNSQuestion q;
  q.id = u16(0);
  if (u16(4) != 1) return base::Errorf("dns: want one question");
  size_t at = 12;
  for (;;) {
    if (at >= msg.size()) return base::Errorf("dns: truncated name");
    uint8_t len = uint8_t(msg[at++]);
    if (len == 0) break;
    if (len > 63 || at + len > msg.size()) return base::Errorf("dns: bad label");
    if (!q.name.empty()) q.name += '.';
    for (size_t i = 0; i < len; ++i) q.name += char(std::tolower(uint8_t(msg[at + i])));
    at += len;
  }
  if (at + 4 > msg.size()) return base::Errorf("dns: truncated question");
  q.type = u16(at);
  return q;
}

std::string BuildDNSReply(const DNSQuestion& q, uint16_t rcode,
                          const std::vector<std::string>& addresses) {
  std::vector<std::string> records;
  for (const auto& a : addresses) {
    in_addr v4;
    in6_addr v6;
    std::string r;
    Put16(r, 0xc00c);  // the question's name
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
      Put16(r, kTypeA);
      Put16(r, 1);
      Put16(r, 0);
      Put16(r, 60);
      Put16(r, 4);
      r.append(reinterpret_cast<const char*>(&v4), 4);
    } else if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
      Put16(r, kTypeAAAA);
      Put16(r, 1);
      Put16(r, 0);
      Put16(r, 60);
      Put16(r, 16);
      r.append(reinterpret_cast<const char*>(&v6), 16);
    } else {
      continue;
    }
    records.push_back(std::move(r));
  }
  std::string out;
  Put16(out, q.id);
  Put16(out, uint16_t(0x8180 | (rcode & 0xf)));  // QR, RD, RA
  Put16(out, 1);
  Put16(out, uint16_t(records.size()));
  Put16(out, 0);
  Put16(out, 0);
  PutName(out, q.name);
  Put16(out, q.type);
  Put16(out, 1);
  for (const auto& r : records) out += r;
  return out;
}

}  // namespace velbrook::meshnode
