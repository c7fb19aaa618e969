#include "tunneld/turn/stun.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "base/crypto.h"

namespace velbrook::turn {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554E;

uint16_t Get16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) << 8 | static_cast<uint8_t>(p[1]));
}
uint32_t Get32(const char* p) { return uint32_t{Get16(p)} << 16 | Get16(p + 2); }
void Put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void Put32(char* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
size_t Padded(size_t n) { return (n + 3) & ~size_t{3}; }

uint16_t EncodeType(Method m, Class c) {
  auto mv = static_cast<uint16_t>(m);
  auto cv = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) |
                               ((cv & 1) << 4) | ((cv & 2) << 7));
}

std::string HmacSha1(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The message bytes up to offset with the header length set as if the message ended
// after an attribute of attr_len bytes at offset.
std::string Prefix(std::string_view raw, size_t offset, size_t attr_len) {
  std::string p(raw.substr(0, offset));
  Put16(p.data() + 2, static_cast<uint16_t>(offset + 4 + attr_len - kHeaderSize));
  return p;
}

}  // namespace

Endpoint Endpoint::V4(uint32_t ip, uint16_t port) {
  Endpoint e;
  Put32(reinterpret_cast<char*>(e.ip.data()), ip);
  e.port = port;
  return e;
}

std::optional<Endpoint> Endpoint::ParseIP(std::string_view ip, uint16_t port) {
  std::string s(ip);
  Endpoint e;
  e.port = port;
  if (inet_pton(AF_INET, s.c_str(), e.ip.data()) == 1) return e;
  if (inet_pton(AF_INET6, s.c_str(), e.ip.data()) == 1) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(e.ip.data(), kMapped, 12) == 0) {
      std::memmove(e.ip.data(), e.ip.data() + 12, 4);
      std::memset(e.ip.data() + 4, 0, 12);
      return e;
    }
    e.v6 = true;
    return e;
  }
  return std::nullopt;
}

std::optional<Endpoint> Endpoint::Parse(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return ParseIP(host, static_cast<uint16_t>(p));
}

std::string Endpoint::IPString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  return buf;
}

std::string Endpoint::ToString() const {
  return v6 ? "[" + IPString() + "]:" + std::to_string(port)
            : IPString() + ":" + std::to_string(port);
}

uint32_t Endpoint::V4Host() const { return Get32(reinterpret_cast<const char*>(ip.data())); }

bool Endpoint::SameIP(const Endpoint& o) const { return v6 == o.v6 && ip == o.ip; }

std::string LongTermKey(std::string_view user, std::string_view realm, std::string_view password) {
  std::string in = std::string(user) + ":" + std::string(realm) + ":" + std::string(password);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

uint32_t Crc32(std::string_view data) {
  static const auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : data) crc = kTable[(crc ^ static_cast<uint8_t>(ch)) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

bool IsStun(std::string_view d) {
  return d.size() >= kHeaderSize && (static_cast<uint8_t>(d[0]) & 0xC0) == 0 &&
         Get32(d.data() + 4) == kMagicCookie;
}

base::Result<Message> Message::Parse(std::string_view d) {
  if (d.size() < kHeaderSize) return base::Errorf("stun: short message");
  if ((static_cast<uint8_t>(d[0]) & 0xC0) != 0) return base::Errorf("stun: not a stun message");
  if (Get32(d.data() + 4) != kMagicCookie) return base::Errorf("stun: bad magic cookie");
  size_t len = Get16(d.data() + 2);
  if (len % 4 != 0 || kHeaderSize + len > d.size()) return base::Errorf("stun: bad length");
  d = d.substr(0, kHeaderSize + len);
  Message m;
  m.raw = d;
  uint16_t t = Get16(d.data());
  m.method = static_cast<Method>((t & 0x000F) | ((t >> 1) & 0x0070) | ((t >> 2) & 0x0F80));
  m.cls = static_cast<Class>(((t >> 4) & 1) | ((t >> 7) & 2));
  std::memcpy(m.txid.data(), d.data() + 8, 12);
  size_t off = kHeaderSize;
  while (off < d.size()) {
    if (d.size() - off < 4) return base::Errorf("stun: truncated attribute");
    uint16_t type = Get16(d.data() + off);
    size_t alen = Get16(d.data() + off + 2);
    if (Padded(alen) > d.size() - off - 4) return base::Errorf("stun: attribute past the end");
    if (!m.attrs.empty() && m.attrs.back().type == attr::kFingerprint) {
      return base::Errorf("stun: attribute after fingerprint");
    }
    m.attrs.push_back({type, d.substr(off + 4, alen), off});
    off += 4 + Padded(alen);
  }
  if (const Attribute* fp = m.Find(attr::kFingerprint)) {
    if (fp->value.size() != 4) return base::Errorf("stun: bad fingerprint");
    uint32_t want = Crc32(Prefix(d, fp->offset, 4)) ^ kFingerprintXor;
    if (Get32(fp->value.data()) != want) return base::Errorf("stun: bad fingerprint");
  }
  return m;
}

const Attribute* Message::Find(uint16_t type) const {
  for (const auto& a : attrs) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<std::string_view> Message::Text(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr) return std::nullopt;
  return a->value;
}

std::optional<uint32_t> Message::U32(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr || a->value.size() != 4) return std::nullopt;
  return Get32(a->value.data());
}

namespace {
std::optional<Endpoint> DecodeXor(std::string_view v, const TransactionId& txid) {
  if (v.size() < 4) return std::nullopt;
  uint8_t family = static_cast<uint8_t>(v[1]);
  Endpoint e;
  e.port = static_cast<uint16_t>(Get16(v.data() + 2) ^ (kMagicCookie >> 16));
  uint8_t mask[16];
  Put32(reinterpret_cast<char*>(mask), kMagicCookie);
  std::memcpy(mask + 4, txid.data(), 12);
  size_t n;
  if (family == 0x01 && v.size() == 8) {
    n = 4;
  } else if (family == 0x02 && v.size() == 20) {
    n = 16;
    e.v6 = true;
  } else {
    return std::nullopt;
  }
  for (size_t i = 0; i < n; i++) e.ip[i] = static_cast<uint8_t>(v[4 + i]) ^ mask[i];
  return e;
}
}  // namespace

std::optional<Endpoint> Message::XorAddress(uint16_t type) const {
  const Attribute* a = Find(type);
  if (a == nullptr) return std::nullopt;
  return DecodeXor(a->value, txid);
}

std::vector<Endpoint> Message::XorAddresses(uint16_t type) const {
  std::vector<Endpoint> out;
  for (const auto& a : attrs) {
    if (a.type != type) continue;
    auto e = DecodeXor(a.value, txid);
    if (!e) return {};
    out.push_back(*e);
  }
  return out;
}

int Message::ErrorCode() const {
  const Attribute* a = Find(attr::kErrorCode);
  if (a == nullptr || a->value.size() < 4) return 0;
  return (static_cast<uint8_t>(a->value[2]) & 7) * 100 + static_cast<uint8_t>(a->value[3]);
}

bool Message::CheckIntegrity(std::string_view key) const {
  const Attribute* mi = Find(attr::kMessageIntegrity);
  if (mi == nullptr || mi->value.size() != 20) return false;
  return base::ConstantTimeEqual(HmacSha1(key, Prefix(raw, mi->offset, 20)), mi->value);
}

Builder::Builder(Method method, Class cls, const TransactionId& txid) : txid_(txid) {
  buf_.resize(kHeaderSize);
  Put16(buf_.data(), EncodeType(method, cls));
  Put32(buf_.data() + 4, kMagicCookie);
  std::memcpy(buf_.data() + 8, txid.data(), 12);
}

Builder& Builder::Add(uint16_t type, std::string_view value) {
  size_t off = buf_.size();
  buf_.resize(off + 4 + Padded(value.size()), '\0');
  Put16(buf_.data() + off, type);
  Put16(buf_.data() + off + 2, static_cast<uint16_t>(value.size()));
  std::memcpy(buf_.data() + off + 4, value.data(), value.size());
  return *this;
}

Builder& Builder::AddU32(uint16_t type, uint32_t value) {
  char v[4];
  Put32(v, value);
  return Add(type, std::string_view(v, 4));
}

Builder& Builder::AddXorAddress(uint16_t type, const Endpoint& ep) {
  char v[20] = {};
  v[1] = ep.v6 ? 0x02 : 0x01;
  Put16(v + 2, static_cast<uint16_t>(ep.port ^ (kMagicCookie >> 16)));
  uint8_t mask[16];
  Put32(reinterpret_cast<char*>(mask), kMagicCookie);
  std::memcpy(mask + 4, txid_.data(), 12);
  size_t n = ep.v6 ? 16 : 4;
  for (size_t i = 0; i < n; i++) v[4 + i] = static_cast<char>(ep.ip[i] ^ mask[i]);
  return Add(type, std::string_view(v, 4 + n));
}

Builder& Builder::AddError(int code, std::string_view reason) {
  std::string v(4, '\0');
  v[2] = static_cast<char>(code / 100);
  v[3] = static_cast<char>(code % 100);
  v += reason;
  return Add(attr::kErrorCode, v);
}

std::string Builder::Finish(std::string_view key, bool fingerprint) {
  if (!key.empty()) {
    std::string mac = HmacSha1(key, Prefix(buf_, buf_.size(), 20));
    Add(attr::kMessageIntegrity, mac);
  }
  if (fingerprint) {
    uint32_t crc = Crc32(Prefix(buf_, buf_.size(), 4)) ^ kFingerprintXor;
    AddU32(attr::kFingerprint, crc);
  }
  Put16(buf_.data() + 2, static_cast<uint16_t>(buf_.size() - kHeaderSize));
  return std::move(buf_);
}

TransactionId NewTransactionId() {
  TransactionId id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) std::abort();
  return id;
}

std::optional<ChannelData> ParseChannelData(std::string_view d) {
  if (d.size() < 4) return std::nullopt;
  uint16_t ch = Get16(d.data());
  size_t n = Get16(d.data() + 2);
  if (ch < kMinChannel || ch > kMaxChannel || n > d.size() - 4) return std::nullopt;
  return ChannelData{ch, d.substr(4, n)};
}

void PutChannelHeader(char* out, uint16_t channel, size_t n) {
  Put16(out, channel);
  Put16(out + 2, static_cast<uint16_t>(n));
}

}  // namespace velbrook::turn
