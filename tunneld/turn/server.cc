#include "tunneld/turn/server.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/crypto.h"
#include "base/encoding.h"

namespace velbrook::turn {
namespace {

using base::Clock;
using TimePoint = Clock::time_point;

constexpr auto kCacheTime = std::chrono::seconds(40);
constexpr size_t kMaxCache = 16384;
constexpr uint8_t kUdp = 17;

bool Known(uint16_t type) {
  switch (type) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kChannelNumber:
    case attr::kLifetime:
    case attr::kXorPeerAddress:
    case attr::kData:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kXorRelayedAddress:
    case attr::kRequestedAddressFamily:
    case attr::kEvenPort:
    case attr::kRequestedTransport:
    case attr::kDontFragment:
    case attr::kXorMappedAddress:
    case attr::kReservationToken:
    case attr::kPriority:
    case attr::kUseCandidate:
      return true;
    default:
      return type >= 0x8000;  // comprehension-optional
  }
}

std::string_view Reason(int code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 420:
      return "Unknown Attribute";
    case 437:
      return "Allocation Mismatch";
    case 438:
      return "Stale Nonce";
    case 440:
      return "Address Family not Supported";
    case 441:
      return "Wrong Credentials";
    case 442:
      return "Unsupported Transport Protocol";
    case 443:
      return "Peer Address Family Mismatch";
    case 508:
      return "Insufficient Capacity";
    default:
      return "Error";
  }
}

std::string UnknownList(const std::vector<uint16_t>& types) {
  std::string v;
  for (uint16_t t : types) {
    v.push_back(static_cast<char>(t >> 8));
    v.push_back(static_cast<char>(t));
  }
  return v;
}

struct Channel {
  Endpoint peer;
  TimePoint expires;
};

struct Allocation {
  size_t listener = 0;
  Endpoint client;
  std::string username;
  std::shared_ptr<PacketConn> relay;
  std::thread reader;
  TimePoint expires;
  std::map<std::array<uint8_t, 16>, TimePoint> permissions;  // by peer IP
  std::map<uint16_t, Channel> channels;
  std::map<Endpoint, uint16_t> peer_channels;

  bool Permitted(const Endpoint& peer, TimePoint now) const {
    auto it = permissions.find(peer.ip);
    return it != permissions.end() && it->second > now;
  }
};

// A reply in the making: the error or the attributes of a success.
struct Reply {
  int code = 0;
  std::vector<uint16_t> unknown;
  std::function<void(Builder&)> fill;
};

}  // namespace

struct Server::Impl {
  ServerConfig cfg;
  std::string nonce_secret;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  using Key = std::pair<size_t, Endpoint>;
  std::map<Key, std::shared_ptr<Allocation>> allocs;
  struct Cached {
    std::string response;
    TimePoint at;
  };
  std::map<std::tuple<size_t, Endpoint, TransactionId>, Cached> cache;

  std::vector<std::thread> listeners;
  std::thread timer;

  ~Impl() { Shutdown(); }

  void Shutdown() {
    {
      std::lock_guard lock(mu);
      if (closed && !timer.joinable() && listeners.empty()) return;
      closed = true;
    }
    cv.notify_all();
    for (auto& l : cfg.listeners) l.conn->SetReadDeadline(Clock::now());
    for (auto& t : listeners) t.join();
    listeners.clear();
    if (timer.joinable()) timer.join();
    std::map<Key, std::shared_ptr<Allocation>> all;
    {
      std::lock_guard lock(mu);
      all.swap(allocs);
    }
    for (auto& [k, a] : all) Release(a);
  }

  static void Release(const std::shared_ptr<Allocation>& a) {
    a->relay->Close();
    if (a->reader.joinable()) a->reader.join();
  }

  // Nonces: expiry time and an HMAC over it and the client IP, so they cannot be
  // guessed, moved to another client or kept past their time.
  std::string MakeNonce(const Endpoint& src) const {
    auto exp = std::chrono::duration_cast<std::chrono::milliseconds>(
                   (Clock::now() + cfg.nonce_lifetime).time_since_epoch())
                   .count();
    std::string t = fmt::format("{:016x}", static_cast<uint64_t>(exp));
    std::string mac = base::HmacSha256(
        nonce_secret, t + std::string(reinterpret_cast<const char*>(src.ip.data()), 16));
    return t + base::HexEncode(mac.substr(0, 12));
  }

  bool NonceValid(std::string_view nonce, const Endpoint& src) const {
    if (nonce.size() != 40) return false;
    std::string t(nonce.substr(0, 16));
    std::string mac = base::HmacSha256(
        nonce_secret, t + std::string(reinterpret_cast<const char*>(src.ip.data()), 16));
    if (!base::ConstantTimeEqual(base::HexEncode(mac.substr(0, 12)), nonce.substr(16))) {
      return false;
    }
    uint64_t exp = 0;
    for (char c : t) {
      int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) return false;
      exp = exp << 4 | static_cast<uint64_t>(v);
    }
    auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count();
    return static_cast<int64_t>(exp) > now;
  }

  base::Duration Lifetime(const Message& m) const {
    auto req = m.U32(attr::kLifetime);
    if (!req) return cfg.default_lifetime;
    base::Duration d = std::chrono::seconds(*req);
    if (d < cfg.default_lifetime) d = cfg.default_lifetime;
    return std::min(d, cfg.max_lifetime);
  }

  static uint32_t Seconds(base::Duration d) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }

  void Send(size_t li, const Endpoint& to, std::string_view data) {
    (void)cfg.listeners[li].conn->WriteTo(data, to);
  }

  void ListenLoop(size_t li) {
    std::vector<char> buf(kMaxDatagram);
    auto& conn = cfg.listeners[li].conn;
    for (;;) {
      auto r = conn->ReadFrom(buf.data(), buf.size());
      if (!r.ok()) {
        {
          std::lock_guard lock(mu);
          if (closed) return;
        }
        if (base::Is(r.error(), base::kClosed)) return;
        if (!base::Is(r.error(), base::kTimeout)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      Handle(li, r->second, std::string_view(buf.data(), r->first));
    }
  }

  void Handle(size_t li, const Endpoint& src, std::string_view d) {
    if (IsChannelData(d)) {
      auto cd = ParseChannelData(d);
      if (!cd) return;
      std::shared_ptr<PacketConn> relay;
      Endpoint peer;
      {
        std::lock_guard lock(mu);
        auto it = allocs.find({li, src});
        if (it == allocs.end()) return;
        Allocation& a = *it->second;
        auto ch = a.channels.find(cd->channel);
        auto now = Clock::now();
        if (ch == a.channels.end() || ch->second.expires <= now) return;
        if (!a.Permitted(ch->second.peer, now)) return;
        peer = ch->second.peer;
        relay = a.relay;
      }
      (void)relay->WriteTo(cd->data, peer);
      return;
    }
    auto parsed = Message::Parse(d);
    if (!parsed.ok()) return;
    const Message& m = *parsed;
    if (m.cls == Class::kRequest) {
      HandleRequest(li, src, m);
    } else if (m.cls == Class::kIndication && m.method == Method::kSend) {
      HandleSend(li, src, m);
    }
  }

  void HandleSend(size_t li, const Endpoint& src, const Message& m) {
    auto peer = m.XorAddress(attr::kXorPeerAddress);
    auto data = m.Text(attr::kData);
    if (!peer || !data || peer->v6) return;
    std::shared_ptr<PacketConn> relay;
    {
      std::lock_guard lock(mu);
      auto it = allocs.find({li, src});
      if (it == allocs.end() || !it->second->Permitted(*peer, Clock::now())) return;
      relay = it->second->relay;
    }
    (void)relay->WriteTo(*data, *peer);
  }

  void HandleRequest(size_t li, const Endpoint& src, const Message& m) {
    auto cache_key = std::tuple{li, src, m.txid};
    {
      std::lock_guard lock(mu);
      auto it = cache.find(cache_key);
      if (it != cache.end()) {
        std::string resp = it->second.response;
        Send(li, src, resp);
        return;
      }
    }
    std::string resp = Respond(li, src, m);
    if (resp.empty()) return;
    {
      std::lock_guard lock(mu);
      if (cache.size() < kMaxCache) cache[cache_key] = {resp, Clock::now()};
    }
    Send(li, src, resp);
  }

  std::vector<uint16_t> Unknown(const Message& m) const {
    std::vector<uint16_t> out;
    for (const auto& a : m.attrs) {
      if (!Known(a.type)) out.push_back(a.type);
    }
    return out;
  }

  std::string Finish(const Message& m, Reply r, std::string_view key) {
    Builder b(m.method, r.code == 0 ? Class::kSuccess : Class::kError, m.txid);
    if (r.code != 0) {
      b.AddError(r.code, Reason(r.code));
      if (!r.unknown.empty()) b.Add(attr::kUnknownAttributes, UnknownList(r.unknown));
    } else if (r.fill) {
      r.fill(b);
    }
    return b.Finish(key, m.HasFingerprint());
  }

  std::string Challenge(const Message& m, const Endpoint& src, int code) {
    Builder b(m.method, Class::kError, m.txid);
    b.AddError(code, Reason(code));
    b.Add(attr::kRealm, cfg.realm);
    b.Add(attr::kNonce, MakeNonce(src));
    return b.Finish("", m.HasFingerprint());
  }

  std::string Respond(size_t li, const Endpoint& src, const Message& m) {
    if (m.method == Method::kBinding) {
      Reply r;
      r.unknown = Unknown(m);
      if (!r.unknown.empty()) {
        r.code = 420;
      } else {
        r.fill = [&](Builder& b) { b.AddXorAddress(attr::kXorMappedAddress, src); };
      }
      return Finish(m, std::move(r), "");
    }
    switch (m.method) {
      case Method::kAllocate:
      case Method::kRefresh:
      case Method::kCreatePermission:
      case Method::kChannelBind:
        break;
      default:
        return Finish(m, Reply{400, {}, nullptr}, "");
    }
    if (!m.HasIntegrity()) return Challenge(m, src, 401);
    auto user = m.Text(attr::kUsername);
    auto realm = m.Text(attr::kRealm);
    auto nonce = m.Text(attr::kNonce);
    if (!user || !realm || !nonce) return Finish(m, Reply{400, {}, nullptr}, "");
    if (!NonceValid(*nonce, src)) return Challenge(m, src, 438);
    std::optional<std::string> key = cfg.auth(*user, *realm, src);
    if (!key || !m.CheckIntegrity(*key)) return Challenge(m, src, 401);

    Reply r;
    r.unknown = Unknown(m);
    if (!r.unknown.empty()) {
      r.code = 420;
      return Finish(m, std::move(r), *key);
    }
    std::shared_ptr<Allocation> released;
    switch (m.method) {
      case Method::kAllocate:
        r = Allocate(li, src, m, *user);
        break;
      case Method::kRefresh:
        r = Refresh(li, src, m, *user, &released);
        break;
      case Method::kCreatePermission:
        r = CreatePermission(li, src, m, *user);
        break;
      default:
        r = ChannelBind(li, src, m, *user);
        break;
    }
    if (released) Release(released);
    return Finish(m, std::move(r), *key);
  }

  // The caller's allocation, or an error code for the reply.
  std::pair<Allocation*, int> Owned(size_t li, const Endpoint& src, std::string_view user) {
    auto it = allocs.find({li, src});
    if (it == allocs.end()) return {nullptr, 437};
    if (it->second->username != user) return {nullptr, 441};
    return {it->second.get(), 0};
  }

  Reply Allocate(size_t li, const Endpoint& src, const Message& m, std::string_view user) {
    std::lock_guard lock(mu);
    if (closed) return {508, {}, nullptr};
    if (allocs.count({li, src}) != 0) return {437, {}, nullptr};
    auto transport = m.Text(attr::kRequestedTransport);
    if (!transport || transport->size() != 4) return {400, {}, nullptr};
    if (static_cast<uint8_t>((*transport)[0]) != kUdp) return {442, {}, nullptr};
    if (m.Find(attr::kDontFragment) != nullptr) return {420, {attr::kDontFragment}, nullptr};
    if (auto fam = m.Text(attr::kRequestedAddressFamily)) {
      if (fam->size() != 4) return {400, {}, nullptr};
      if (static_cast<uint8_t>((*fam)[0]) != 0x01) return {440, {}, nullptr};
    }
    const Attribute* even = m.Find(attr::kEvenPort);
    bool token = m.Find(attr::kReservationToken) != nullptr;
    if (even != nullptr && token) return {400, {}, nullptr};
    if (token) return {508, {}, nullptr};
    if (even != nullptr && !even->value.empty() && (static_cast<uint8_t>(even->value[0]) & 0x80)) {
      return {508, {}, nullptr};  // no port reservations are kept
    }
    std::unique_ptr<PacketConn> relay;
    for (int tries = 0; tries < 32 && relay == nullptr; tries++) {
      auto r = cfg.listeners[li].relay();
      if (!r.ok()) return {508, {}, nullptr};
      if (even == nullptr || (*r)->LocalAddr().port % 2 == 0) relay = std::move(*r);
    }
    if (relay == nullptr) return {508, {}, nullptr};
    auto a = std::make_shared<Allocation>();
    a->listener = li;
    a->client = src;
    a->username = std::string(user);
    a->relay = std::move(relay);
    base::Duration life = Lifetime(m);
    a->expires = Clock::now() + life;
    Allocation* raw = a.get();
    a->reader = std::thread([this, raw] { RelayLoop(raw); });
    allocs[{li, src}] = a;
    Endpoint relayed = a->relay->LocalAddr();
    return {0, {}, [relayed, life, src](Builder& b) {
              b.AddXorAddress(attr::kXorRelayedAddress, relayed);
              b.AddU32(attr::kLifetime, Seconds(life));
              b.AddXorAddress(attr::kXorMappedAddress, src);
            }};
  }

  Reply Refresh(size_t li, const Endpoint& src, const Message& m, std::string_view user,
                std::shared_ptr<Allocation>* released) {
    std::lock_guard lock(mu);
    auto [a, code] = Owned(li, src, user);
    if (a == nullptr) return {code, {}, nullptr};
    auto req = m.U32(attr::kLifetime);
    if (req && *req == 0) {
      auto it = allocs.find({li, src});
      *released = it->second;
      allocs.erase(it);
      return {0, {}, [](Builder& b) { b.AddU32(attr::kLifetime, 0); }};
    }
    base::Duration life = Lifetime(m);
    a->expires = Clock::now() + life;
    return {0, {}, [life](Builder& b) { b.AddU32(attr::kLifetime, Seconds(life)); }};
  }

  Reply CreatePermission(size_t li, const Endpoint& src, const Message& m, std::string_view user) {
    std::lock_guard lock(mu);
    auto [a, code] = Owned(li, src, user);
    if (a == nullptr) return {code, {}, nullptr};
    auto peers = m.XorAddresses(attr::kXorPeerAddress);
    if (peers.empty()) return {400, {}, nullptr};
    for (const auto& p : peers) {
      if (p.v6) return {443, {}, nullptr};
    }
    auto until = Clock::now() + cfg.permission_lifetime;
    for (const auto& p : peers) a->permissions[p.ip] = until;
    return {};
  }

  Reply ChannelBind(size_t li, const Endpoint& src, const Message& m, std::string_view user) {
    std::lock_guard lock(mu);
    auto [a, code] = Owned(li, src, user);
    if (a == nullptr) return {code, {}, nullptr};
    auto num = m.U32(attr::kChannelNumber);
    auto peer = m.XorAddress(attr::kXorPeerAddress);
    if (!num || !peer) return {400, {}, nullptr};
    auto ch = static_cast<uint16_t>(*num >> 16);
    if (ch < kMinChannel || ch > kMaxChannel) return {400, {}, nullptr};
    if (peer->v6) return {443, {}, nullptr};
    auto now = Clock::now();
    auto bound = a->channels.find(ch);
    if (bound != a->channels.end() && bound->second.peer != *peer) return {400, {}, nullptr};
    auto other = a->peer_channels.find(*peer);
    if (other != a->peer_channels.end() && other->second != ch) return {400, {}, nullptr};
    a->channels[ch] = {*peer, now + cfg.channel_lifetime};
    a->peer_channels[*peer] = ch;
    auto& perm = a->permissions[peer->ip];
    perm = std::max(perm, now + cfg.permission_lifetime);
    return {};
  }

  void RelayLoop(Allocation* a) {
    std::vector<char> buf(kMaxDatagram + 4);
    for (;;) {
      auto r = a->relay->ReadFrom(buf.data() + 4, kMaxDatagram);
      if (!r.ok()) {
        if (base::Is(r.error(), base::kClosed)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      auto [n, peer] = *r;
      uint16_t channel = 0;
      {
        std::lock_guard lock(mu);
        auto now = Clock::now();
        if (!a->Permitted(peer, now)) continue;
        auto pc = a->peer_channels.find(peer);
        if (pc != a->peer_channels.end()) {
          auto ch = a->channels.find(pc->second);
          if (ch != a->channels.end() && ch->second.expires > now) channel = pc->second;
        }
      }
      if (channel != 0) {
        PutChannelHeader(buf.data(), channel, n);
        Send(a->listener, a->client, std::string_view(buf.data(), n + 4));
      } else {
        Builder b(Method::kData, Class::kIndication, NewTransactionId());
        b.AddXorAddress(attr::kXorPeerAddress, peer);
        b.Add(attr::kData, std::string_view(buf.data() + 4, n));
        Send(a->listener, a->client, b.Finish("", false));
      }
    }
  }

  void TimerLoop() {
    std::unique_lock lock(mu);
    while (!closed) {
      cv.wait_for(lock, std::chrono::milliseconds(500));
      if (closed) return;
      auto now = Clock::now();
      std::vector<std::shared_ptr<Allocation>> expired;
      for (auto it = allocs.begin(); it != allocs.end();) {
        Allocation& a = *it->second;
        if (a.expires <= now) {
          expired.push_back(it->second);
          it = allocs.erase(it);
          continue;
        }
        std::erase_if(a.permissions, [&](const auto& p) { return p.second <= now; });
        for (auto ch = a.channels.begin(); ch != a.channels.end();) {
          if (ch->second.expires <= now) {
            a.peer_channels.erase(ch->second.peer);
            ch = a.channels.erase(ch);
          } else {
            ++ch;
          }
        }
        ++it;
      }
      std::erase_if(cache, [&](const auto& c) { return now - c.second.at > kCacheTime; });
      if (!expired.empty()) {
        lock.unlock();
        for (auto& a : expired) Release(a);
        lock.lock();
      }
    }
  }
};

RelayAllocator StaticRelayAddress(const Endpoint& ip) {
  Endpoint local = ip;
  local.port = 0;
  return [local]() { return ListenUDP(local); };
}

base::Result<std::unique_ptr<Server>> Server::New(ServerConfig config) {
  if (config.realm.empty()) return base::Errorf("turn server: empty realm");
  if (!config.auth) return base::Errorf("turn server: no auth handler");
  if (config.listeners.empty()) return base::Errorf("turn server: no listeners");
  for (const auto& l : config.listeners) {
    if (!l.conn || !l.relay) return base::Errorf("turn server: listener without socket or relay");
  }
  auto secret = base::RandomBytes(32);
  if (!secret.ok()) return base::Wrap(secret.error(), "turn server");
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  impl->nonce_secret = std::move(*secret);
  Impl* p = impl.get();
  for (size_t i = 0; i < p->cfg.listeners.size(); i++) {
    p->listeners.emplace_back([p, i] { p->ListenLoop(i); });
  }
  p->timer = std::thread([p] { p->TimerLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Close(); }
void Server::Close() { impl_->Shutdown(); }
size_t Server::AllocationCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->allocs.size();
}

}  // namespace velbrook::turn
