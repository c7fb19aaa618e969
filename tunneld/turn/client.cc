#include "tunneld/turn/client.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace velbrook::turn {
namespace {

using base::Clock;
using TimePoint = Clock::time_point;

constexpr auto kFirstRto = std::chrono::milliseconds(500);
constexpr int kMaxSends = 7;
constexpr int kMaxAuthRounds = 4;
constexpr auto kTransactionTimeout = std::chrono::seconds(5);
constexpr auto kCloseWait = std::chrono::milliseconds(500);
constexpr size_t kMaxQueued = 1024;

std::string ErrorText(const Message& m) {
  const Attribute* a = m.Find(attr::kErrorCode);
  std::string reason = a && a->value.size() > 4 ? std::string(a->value.substr(4)) : "";
  return fmt::format("error response {} ({})", m.ErrorCode(), reason);
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  ClientConfig cfg;
  Endpoint server;
  std::string key;

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false;
  std::string nonce;
  struct Pending {
    bool authenticated = false;
    std::optional<std::string> response;
  };
  std::map<TransactionId, Pending> pending;
  std::thread reader;
  std::thread refresher;

  // The allocation (one per client).
  bool allocated = false;
  bool relay_closed = false;
  Endpoint relayed;
  base::Duration lifetime{};
  TimePoint alloc_refreshed;
  std::map<std::array<uint8_t, 16>, TimePoint> permissions;  // by peer IP: last refresh
  std::map<Endpoint, uint16_t> channels;
  std::map<uint16_t, Endpoint> channel_peers;
  std::map<uint16_t, TimePoint> channel_refreshed;
  uint16_t next_channel = kMinChannel;
  std::deque<std::pair<std::string, Endpoint>> inbox;
  base::Deadline read_deadline;
  std::mutex setup_mu;  // one permission/channel setup at a time
  std::mutex join_mu;   // the refresher is joined once, by Stop or the relay's Close

  void JoinRefresher() {
    std::lock_guard lock(join_mu);
    if (refresher.joinable() && refresher.get_id() != std::this_thread::get_id()) refresher.join();
  }

  ~Impl() { Stop(); }

  void Stop() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    cv.notify_all();
    if (reader.joinable()) {
      cfg.conn->SetReadDeadline(Clock::now());
      reader.join();
      cfg.conn->SetReadDeadline(std::nullopt);
    }
    JoinRefresher();
  }

  base::Duration Period(base::Duration fixed) const {
    return std::max<base::Duration>(std::min(fixed, lifetime / 2), std::chrono::seconds(1));
  }

  void ReadLoop() {
    std::vector<char> buf(kMaxDatagram);
    for (;;) {
      auto r = cfg.conn->ReadFrom(buf.data(), buf.size());
      if (!r.ok()) {
        std::lock_guard lock(mu);
        if (closing || base::Is(r.error(), base::kClosed)) {
          closing = true;
          cv.notify_all();
          return;
        }
        continue;
      }
      std::string_view d(buf.data(), r->first);
      if (IsChannelData(d)) {
        auto cd = ParseChannelData(d);
        if (!cd) continue;
        std::lock_guard lock(mu);
        auto it = channel_peers.find(cd->channel);
        if (it != channel_peers.end()) Deliver(cd->data, it->second);
        continue;
      }
      auto m = Message::Parse(d);
      if (!m.ok()) continue;
      std::lock_guard lock(mu);
      if (m->cls == Class::kIndication && m->method == Method::kData) {
        auto peer = m->XorAddress(attr::kXorPeerAddress);
        auto data = m->Text(attr::kData);
        if (peer && data) Deliver(*data, *peer);
        continue;
      }
      if (m->cls != Class::kSuccess && m->cls != Class::kError) continue;
      auto it = pending.find(m->txid);
      if (it == pending.end() || it->second.response) continue;
      int code = m->cls == Class::kError ? m->ErrorCode() : 0;
      // An answer to an authenticated request must prove the server knows the key;
      // only the challenges (401, 438) cannot.
      if (it->second.authenticated && code != 401 && code != 438 && !m->CheckIntegrity(key)) {
        continue;
      }
      it->second.response = std::string(d.substr(0, m->raw.size()));
      cv.notify_all();
    }
  }

  // Called with mu held.
  void Deliver(std::string_view data, const Endpoint& peer) {
    if (!allocated || relay_closed || inbox.size() >= kMaxQueued) return;
    inbox.emplace_back(std::string(data), peer);
    cv.notify_all();
  }

  // One request/response exchange with retransmissions; the raw response.
  base::Result<std::string> Exchange(const std::string& request, const TransactionId& txid,
                                     bool authenticated, TimePoint deadline,
                                     const base::Context* ctx) {
    base::Context::Registration reg;
    if (ctx != nullptr) reg = base::NotifyWhenDone(*ctx, mu, cv);
    std::unique_lock lock(mu);
    if (closing) return base::kClosed;
    pending[txid] = Pending{authenticated, std::nullopt};
    auto rto = std::chrono::duration_cast<base::Duration>(kFirstRto);
    base::Error result;
    for (int sends = 0;; sends++) {
      lock.unlock();
      base::Error werr = cfg.conn->WriteTo(request, server);
      lock.lock();
      if (werr) {
        result = werr;
        break;
      }
      auto until = std::min(Clock::now() + rto, deadline);
      cv.wait_until(lock, until, [&] {
        return closing || pending[txid].response.has_value() || (ctx != nullptr && ctx->done());
      });
      if (pending[txid].response) {
        std::string resp = std::move(*pending[txid].response);
        pending.erase(txid);
        return resp;
      }
      if (closing) {
        result = base::kClosed;
        break;
      }
      if (ctx != nullptr && ctx->done()) {
        result = ctx->err();
        break;
      }
      if (Clock::now() >= deadline || sends + 1 >= kMaxSends) {
        result = base::Wrap(base::kTimeout, "no answer from turn server");
        break;
      }
      rto *= 2;
    }
    pending.erase(txid);
    return result;
  }

  // A request with long-term credentials: answers a 401 challenge and a stale nonce.
  using Fill = std::function<void(Builder&)>;
  base::Result<std::string> Request(Method method, const Fill& fill, TimePoint deadline,
                                    const base::Context* ctx = nullptr) {
    bool challenged = false;
    for (int round = 0; round < kMaxAuthRounds; round++) {
      std::string n;
      {
        std::lock_guard lock(mu);
        n = nonce;
      }
      TransactionId txid = NewTransactionId();
      Builder b(method, Class::kRequest, txid);
      if (fill) fill(b);
      bool auth = !n.empty();
      if (auth) {
        b.Add(attr::kUsername, cfg.username);
        b.Add(attr::kRealm, cfg.realm);
        b.Add(attr::kNonce, n);
      }
      std::string req = b.Finish(auth ? key : "", true);
      VB_ASSIGN_OR_RETURN(std::string raw, Exchange(req, txid, auth, deadline, ctx));
      auto m = Message::Parse(raw);
      if (!m.ok()) return m.error();
      if (m->cls == Class::kSuccess) return raw;
      int code = m->ErrorCode();
      auto new_nonce = m->Text(attr::kNonce);
      if (code == 438 && new_nonce) {
        std::lock_guard lock(mu);
        nonce = std::string(*new_nonce);
        continue;
      }
      if (code == 401 && new_nonce && (!auth || !challenged)) {
        challenged = true;
        std::lock_guard lock(mu);
        // A 401 to a request that carried credentials means they are wrong, unless the
        // nonce changed under us.
        if (auth && nonce == *new_nonce) return base::Errorf("{}", ErrorText(*m));
        nonce = std::string(*new_nonce);
        continue;
      }
      return base::Errorf("{}", ErrorText(*m));
    }
    return base::Errorf("too many authentication rounds");
  }

  TimePoint DeadlineFrom(const base::Context& ctx) const {
    auto d = Clock::now() + kTransactionTimeout;
    if (auto cd = ctx.deadline()) d = std::min(d, *cd);
    return d;
  }

  base::Error Refresh(base::Duration life, TimePoint deadline) {
    auto secs =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(life).count());
    auto r = Request(
        Method::kRefresh, [&](Builder& b) { b.AddU32(attr::kLifetime, secs); }, deadline);
    if (!r.ok()) return r.error();
    auto m = Message::Parse(*r);
    if (m.ok() && secs != 0) {
      std::lock_guard lock(mu);
      // Refreshes keep the pace of the shortest lifetime granted: permissions and
      // channels are renewed at that pace too, as their own lifetimes are not told.
      if (auto l = m->U32(attr::kLifetime)) {
        lifetime = std::min<base::Duration>(lifetime, std::chrono::seconds(*l));
      }
      alloc_refreshed = Clock::now();
    }
    return {};
  }

  base::Error Permit(const Endpoint& peer, TimePoint deadline) {
    auto r = Request(
        Method::kCreatePermission,
        [&](Builder& b) { b.AddXorAddress(attr::kXorPeerAddress, peer); }, deadline);
    if (!r.ok()) return r.error();
    std::lock_guard lock(mu);
    permissions[peer.ip] = Clock::now();
    return {};
  }

  base::Error Bind(const Endpoint& peer, uint16_t ch, TimePoint deadline) {
    auto r = Request(
        Method::kChannelBind,
        [&](Builder& b) {
          b.AddU32(attr::kChannelNumber, uint32_t{ch} << 16);
          b.AddXorAddress(attr::kXorPeerAddress, peer);
        },
        deadline);
    if (!r.ok()) return r.error();
    std::lock_guard lock(mu);
    channels[peer] = ch;
    channel_peers[ch] = peer;
    channel_refreshed[ch] = Clock::now();
    return {};
  }

  void RefreshLoop() {
    std::unique_lock lock(mu);
    while (!closing && !relay_closed) {
      cv.wait_for(lock, std::chrono::milliseconds(200));
      if (closing || relay_closed) return;
      auto now = Clock::now();
      bool alloc_due = now - alloc_refreshed >= Period(lifetime);
      std::vector<Endpoint> perms;
      for (const auto& [ip, at] : permissions) {
        if (now - at >= Period(std::chrono::seconds(120))) {
          Endpoint e;
          e.ip = ip;
          perms.push_back(e);
        }
      }
      std::vector<std::pair<Endpoint, uint16_t>> chans;
      for (const auto& [ch, at] : channel_refreshed) {
        if (now - at >= Period(std::chrono::seconds(300)))
          chans.emplace_back(channel_peers[ch], ch);
      }
      base::Duration life = lifetime;
      lock.unlock();
      auto deadline = Clock::now() + kTransactionTimeout;
      if (alloc_due) (void)Refresh(life, deadline);
      for (const auto& p : perms) (void)Permit(p, deadline);
      for (const auto& [p, ch] : chans) (void)Bind(p, ch, deadline);
      lock.lock();
    }
  }
};

namespace {

class RelayConn final : public PacketConn {
 public:
  explicit RelayConn(std::shared_ptr<Client::Impl> c) : c_(std::move(c)) {}
  ~RelayConn() override { Close(); }

  base::Result<std::pair<size_t, Endpoint>> ReadFrom(char* buf, size_t n) override {
    std::unique_lock lock(c_->mu);
    for (;;) {
      if (c_->relay_closed || c_->closing) return base::kClosed;
      if (!c_->inbox.empty()) {
        auto [data, peer] = std::move(c_->inbox.front());
        c_->inbox.pop_front();
        size_t k = std::min(n, data.size());
        std::memcpy(buf, data.data(), k);
        return std::pair{k, peer};
      }
      if (c_->read_deadline) {
        if (Clock::now() >= *c_->read_deadline) return base::kTimeout;
        c_->cv.wait_until(lock, *c_->read_deadline);
      } else {
        c_->cv.wait(lock);
      }
    }
  }

  base::Error WriteTo(std::string_view data, const Endpoint& peer) override {
    if (peer.v6) return base::Errorf("relay write: only IPv4 peers");
    uint16_t ch = 0;
    {
      std::lock_guard lock(c_->mu);
      if (c_->relay_closed || c_->closing) return base::kClosed;
      auto it = c_->channels.find(peer);
      if (it != c_->channels.end()) ch = it->second;
    }
    if (ch == 0) {
      std::lock_guard setup(c_->setup_mu);
      bool permitted;
      {
        std::lock_guard lock(c_->mu);
        permitted = c_->permissions.count(peer.ip) != 0;
        auto it = c_->channels.find(peer);
        if (it != c_->channels.end()) ch = it->second;
      }
      auto deadline = Clock::now() + kTransactionTimeout;
      if (ch == 0 && !permitted) VB_RETURN_IF_ERROR(c_->Permit(peer, deadline));
      if (ch == 0) {
        uint16_t next;
        {
          std::lock_guard lock(c_->mu);
          next = c_->next_channel <= kMaxChannel ? c_->next_channel++ : 0;
        }
        if (next != 0 && !c_->Bind(peer, next, deadline)) ch = next;
      }
    }
    if (ch == 0) {
      Builder b(Method::kSend, Class::kIndication, NewTransactionId());
      b.AddXorAddress(attr::kXorPeerAddress, peer);
      b.Add(attr::kData, data);
      return c_->cfg.conn->WriteTo(b.Finish("", false), c_->server);
    }
    char small[1504];
    std::string big;
    char* out = small;
    if (data.size() + 4 > sizeof small) {
      big.resize(data.size() + 4);
      out = big.data();
    }
    PutChannelHeader(out, ch, data.size());
    std::memcpy(out + 4, data.data(), data.size());
    return c_->cfg.conn->WriteTo(std::string_view(out, data.size() + 4), c_->server);
  }

  void SetReadDeadline(base::Deadline d) override {
    std::lock_guard lock(c_->mu);
    c_->read_deadline = d;
    c_->cv.notify_all();
  }

  void Close() override {
    {
      std::lock_guard lock(c_->mu);
      if (c_->relay_closed) return;
    }
    (void)c_->Refresh(base::Duration::zero(), Clock::now() + kCloseWait);
    {
      std::lock_guard lock(c_->mu);
      c_->relay_closed = true;
      c_->inbox.clear();
    }
    c_->cv.notify_all();
    c_->JoinRefresher();
  }

  Endpoint LocalAddr() const override { return c_->relayed; }

 private:
  std::shared_ptr<Client::Impl> c_;
};

}  // namespace

base::Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
  if (!config.conn) return base::Errorf("no packet socket");
  auto server = Endpoint::Parse(config.turn_server);
  if (!server) return base::Errorf("invalid turn server address {}", config.turn_server);
  auto impl = std::make_shared<Impl>();
  impl->server = *server;
  impl->key = LongTermKey(config.username, config.realm, config.password);
  impl->cfg = std::move(config);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() { Close(); }

base::Error Client::Listen() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closing) return base::kClosed;
  if (impl_->reader.joinable()) return base::Errorf("already listening");
  Impl* p = impl_.get();
  impl_->reader = std::thread([p] { p->ReadLoop(); });
  return {};
}

base::Result<std::unique_ptr<PacketConn>> Client::Allocate(const base::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->allocated) return base::Errorf("already allocated");
    if (!impl_->reader.joinable()) return base::Errorf("client is not listening");
  }
  auto r = impl_->Request(
      Method::kAllocate,
      [](Builder& b) { b.AddU32(attr::kRequestedTransport, uint32_t{17} << 24); },
      impl_->DeadlineFrom(ctx), &ctx);
  if (!r.ok()) return r.error();
  auto m = Message::Parse(*r);
  if (!m.ok()) return m.error();
  auto relayed = m->XorAddress(attr::kXorRelayedAddress);
  if (!relayed) return base::Errorf("no relayed address in the answer");
  {
    std::lock_guard lock(impl_->mu);
    impl_->allocated = true;
    impl_->relayed = *relayed;
    impl_->lifetime = std::chrono::seconds(m->U32(attr::kLifetime).value_or(600));
    impl_->alloc_refreshed = Clock::now();
    Impl* p = impl_.get();
    impl_->refresher = std::thread([p] { p->RefreshLoop(); });
  }
  return std::unique_ptr<PacketConn>(std::make_unique<RelayConn>(impl_));
}

void Client::Close() { impl_->Stop(); }

}  // namespace velbrook::turn
