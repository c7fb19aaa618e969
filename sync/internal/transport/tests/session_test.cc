#include "sync/internal/transport/session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/crypto.h"
#include "sync/internal/transport/tests/loopback.h"

namespace velbrook::transport {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound on waits that should end much sooner

Authenticator AuthAs(std::string device, std::string role, std::string secret = "pair") {
  Authenticator a;
  a.self = Identity{std::move(device), "group", std::move(role), "", std::move(secret)};
  return a;
}

std::string Nonce() { return *base::RandomBytes(kNonceSize); }

// True when the peer closed c (end of stream or reset) without sending anything more.
bool ClosedSilently(Conn& c) {
  c.socket().SetReadDeadline(base::Clock::now() + kWait);
  auto f = c.Recv();
  return !f.ok() && !Is(f.error(), base::kTimeout);
}

std::unique_ptr<Conn> DialRaw(const std::string& address) {
  auto c = base::DialTCP(base::Context::Background(), address, kWait);
  EXPECT_TRUE(c.ok());
  return std::make_unique<Conn>(std::move(*c));
}

// A hub serving on loopback ports for the length of a test.
class Server {
 public:
  explicit Server(ServerTimeouts t = {}, Authenticator auth = AuthAs("hub-1", "hub")) {
    auto l = Listen("127.0.0.1:0", "127.0.0.1:0", std::move(auth), t);
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    std::tie(hot, bulk) = listener_->Addrs();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    serving_ = std::async(std::launch::async, [this] { listener_->Serve(ctx_); });
  }
  ~Server() { Stop(); }

  void Stop() {
    cancel_();
    if (serving_.valid()) serving_.get();
  }
  base::Result<Session> Next() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    auto s = listener_->Sessions().Recv(ctx);
    cancel();
    return s;
  }
  Listener& listener() { return *listener_; }

  std::string hot, bulk;

 private:
  std::unique_ptr<Listener> listener_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::future<void> serving_;
};

// A client that runs the hot handshake by hand.
struct HotClient {
  std::unique_ptr<Conn> hot;
  wire::Hello sent, reply;
  std::string key;

  HotClient(const Server& s, Authenticator auth = AuthAs("laptop-1", "zuri")) {
    hot = DialRaw(s.hot);
    sent = auth.hello("hot", Nonce());
    EXPECT_FALSE(hot->Send(Kind::kHello, sent));
    hot->socket().SetReadDeadline(base::Clock::now() + kWait);
    auto f = hot->Recv();
    EXPECT_TRUE(f.ok());
    if (!f.ok()) return;
    EXPECT_TRUE(reply.ParseFromString(f->payload));
    key = sessionKey(sent.nonce(), reply.nonce(), sent.device_id(), reply.device_id());
  }

  std::unique_ptr<Conn> Bulk(const Server& s, std::string session_id, std::string mac) {
    auto c = DialRaw(s.bulk);
    wire::Hello h;
    h.set_protocol_version(1);
    h.set_session_id(session_id);
    h.set_session_mac(mac);
    EXPECT_FALSE(c->Send(Kind::kHello, h));
    return c;
  }
};

TEST(Session, BothSidesAgreeOnKeyIdAndPeers) {
  Server server({.handshake = 1s, .pending = 10s});
  auto s = Dial(base::Context::Background(), server.hot, server.bulk, AuthAs("laptop-1", "zuri"), 1s);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto t = server.Next();
  ASSERT_TRUE(t.ok()) << t.error().message();

  EXPECT_EQ(s->key.size(), 32u);
  EXPECT_EQ(s->key, t->key);
  EXPECT_EQ(s->peer.session_id, t->peer.session_id);
  EXPECT_EQ(s->peer.session_id.size(), 32u);
  EXPECT_EQ(s->peer.session_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s->peer.device_id, "hub-1");
  EXPECT_EQ(s->peer.role, "hub");
  EXPECT_EQ(t->peer.device_id, "laptop-1");
  EXPECT_EQ(t->peer.role, "zuri");

  // No-delay and keep-alive on the hot lanes only.
  for (Session* x : {&*s, &*t}) {
    EXPECT_TRUE(*x->hot->socket().NoDelay());
    EXPECT_EQ(*x->hot->socket().KeepAlive(), base::Duration(10s));
    EXPECT_FALSE(*x->bulk->socket().NoDelay());
    EXPECT_EQ(*x->bulk->socket().KeepAlive(), base::Duration::zero());
  }

  // The handshake deadlines (1 s on both sides) no longer apply.
  std::this_thread::sleep_for(1200ms);
  wire::Ping ping;
  ping.set_sent_ns(7);
  ASSERT_FALSE(t->hot->Send(Kind::kPing, ping));
  auto got = s->hot->Recv();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->kind, Kind::kPing);
  wire::ContentData data;
  data.set_data("bulk bytes");
  ASSERT_FALSE(s->bulk->Send(Kind::kContentData, data));
  auto bulk = t->bulk->Recv();
  ASSERT_TRUE(bulk.ok()) << bulk.error().message();
  EXPECT_EQ(bulk->kind, Kind::kContentData);
}

TEST(Session, RefusedClientsAreClosedWithoutReply) {
  Server server;
  struct Case {
    std::string name;
    std::function<void(wire::Hello&)> edit;
    Authenticator client;
  } cases[] = {
      {"protocol version 2", [](wire::Hello& h) { h.set_protocol_version(2); },
       AuthAs("laptop-1", "zuri")},
      {"wrong secret", [](wire::Hello&) {}, AuthAs("laptop-1", "zuri", "other")},
      {"no secret", [](wire::Hello&) {}, AuthAs("laptop-1", "zuri", "")},
  };
  for (auto& c : cases) {
    auto hot = DialRaw(server.hot);
    wire::Hello h = c.client.hello("hot", Nonce());
    c.edit(h);
    ASSERT_FALSE(hot->Send(Kind::kHello, h));
    EXPECT_TRUE(ClosedSilently(*hot)) << c.name;
  }
  // A wrong secret seen from Dial: the read fails.
  auto s = Dial(base::Context::Background(), server.hot, server.bulk,
                AuthAs("laptop-1", "zuri", "other"), kWait);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Is(s.error(), base::kEOF)) << s.error().message();
}

TEST(Session, ReplayedClientHelloIsRefused) {
  Server server;
  HotClient first(server);
  ASSERT_EQ(first.reply.session_id().size(), 32u);
  auto replay = DialRaw(server.hot);
  ASSERT_FALSE(replay->Send(Kind::kHello, first.sent));
  EXPECT_TRUE(ClosedSilently(*replay));
}

TEST(Session, BulkLaneNeedsTheSessionMac) {
  Server server;
  HotClient c(server);
  std::string id = c.reply.session_id();
  auto unknown = c.Bulk(server, std::string(32, 'f'), sessionMAC(c.key, std::string(32, 'f')));
  EXPECT_TRUE(ClosedSilently(*unknown));
  auto wrong = c.Bulk(server, id, sessionMAC("another key", id));
  EXPECT_TRUE(ClosedSilently(*wrong));
  auto truncated = c.Bulk(server, id, sessionMAC(c.key, id).substr(0, 31));
  EXPECT_TRUE(ClosedSilently(*truncated));

  // The pending hot lane survived those; the right MAC completes the session.
  auto bulk = c.Bulk(server, id, sessionMAC(c.key, id));
  bulk->socket().SetReadDeadline(base::Clock::now() + kWait);
  auto f = bulk->Recv();
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_EQ(f->kind, Kind::kHello);
  wire::Hello reply;
  ASSERT_TRUE(reply.ParseFromString(f->payload));
  EXPECT_EQ(reply.protocol_version(), 1u);
  EXPECT_EQ(reply.device_id(), "hub-1");
  EXPECT_EQ(reply.session_id(), id);
  EXPECT_EQ(reply.lane(), "bulk");
  EXPECT_TRUE(reply.nonce().empty() && reply.pair_secret_mac().empty());
  auto s = server.Next();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->peer.session_id, id);
  EXPECT_EQ(s->key, c.key);
}

TEST(Session, PendingHotLaneExpiresAndIsClosed) {
  Server server({.handshake = 10s, .pending = 100ms});
  HotClient c(server);
  EXPECT_TRUE(ClosedSilently(*c.hot));
  std::string id = c.reply.session_id();
  auto late = c.Bulk(server, id, sessionMAC(c.key, id));
  EXPECT_TRUE(ClosedSilently(*late));
}

TEST(Session, ServeEndsOnCtxAndHandsOutNoPendingLane) {
  auto server = std::make_unique<Server>();
  HotClient c(*server);
  auto silent = DialRaw(server->hot);  // mid-handshake: never sends its Hello
  server->Stop();
  EXPECT_TRUE(ClosedSilently(*c.hot));
  EXPECT_TRUE(ClosedSilently(*silent));
  EXPECT_FALSE(server->listener().Sessions().TryRecv());
}

TEST(Session, ServeStopsWhileTheSessionQueueIsFull) {
  auto server = std::make_unique<Server>();
  std::vector<Session> clients;
  // Nobody reads Sessions: the last session waits for room in the queue.
  for (size_t i = 0; i <= kQueueCapacity; i++) {
    auto s = Dial(base::Context::Background(), server->hot, server->bulk, AuthAs("laptop-1", "zuri"),
                  kWait);
    ASSERT_TRUE(s.ok()) << s.error().message();
    clients.push_back(std::move(*s));
  }
  server->Stop();
  EXPECT_TRUE(ClosedSilently(*clients.back().hot));
  EXPECT_EQ(server->listener().Sessions().size(), kQueueCapacity);
}

TEST(Session, ServerWithAnotherVersionFailsTheDial) {
  // A hand-made server answering the hot Hello with protocol version 2.
  auto hot = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(hot.ok());
  auto serve = std::async(std::launch::async, [&] {
    auto c = (*hot)->Accept();
    if (!c.ok()) return;
    Conn conn(std::move(*c));
    if (!conn.Recv().ok()) return;
    wire::Hello h = AuthAs("hub-1", "hub").hello("hot", Nonce());
    h.set_protocol_version(2);
    (void)conn.Send(Kind::kHello, h);
    conn.socket().SetReadDeadline(base::Clock::now() + kWait);
    (void)conn.Recv();  // until the client closes
  });
  auto s = Dial(base::Context::Background(), (*hot)->address(), "127.0.0.1:1",
                AuthAs("laptop-1", "zuri"), kWait);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "server auth: protocol version 2 != 1");
  serve.get();
}

TEST(Session, DialEndsOnTimeoutOrCancelAndClosesItsLanes) {
  // A hot server that completes its half (or stays silent), and a silent bulk server.
  Authenticator hub = AuthAs("hub-1", "hub");
  struct Case {
    std::string name;
    bool silent_hot;  // the hot server never answers either
    bool cancel;
  } cases[] = {
      {"silent hot, timeout", true, false},
      {"silent hot, cancel", true, true},
      {"silent bulk, timeout", false, false},
      {"silent bulk, cancel", false, true},
  };
  for (const auto& c : cases) {
    auto hot = base::ListenTCP("127.0.0.1:0");
    auto bulk = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(hot.ok() && bulk.ok());
    // Raised once the client is waiting for the silent side's reply.
    std::promise<void> waiting;
    // Each server lane reports whether the client closed it in the end.
    auto hot_side = std::async(std::launch::async, [&] {
      auto a = (*hot)->Accept();
      if (!a.ok()) return false;
      Conn conn(std::move(*a));
      conn.socket().SetReadDeadline(base::Clock::now() + kWait);
      if (!conn.Recv().ok()) return false;
      if (c.silent_hot) {
        waiting.set_value();
      } else {
        wire::Hello h = hub.hello("hot", Nonce());
        h.set_session_id(std::string(32, 'a'));
        if (conn.Send(Kind::kHello, h)) return false;
      }
      return ClosedSilently(conn);
    });
    auto bulk_side = std::async(std::launch::async, [&] {
      if (c.silent_hot) return true;
      auto a = (*bulk)->Accept();
      if (!a.ok()) return false;
      Conn conn(std::move(*a));
      conn.socket().SetReadDeadline(base::Clock::now() + kWait);
      if (!conn.Recv().ok()) return false;
      waiting.set_value();
      return ClosedSilently(conn);
    });

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&, cancel = cancel] {
        waiting.get_future().wait_for(kWait);
        cancel();
      });
    }
    auto s = Dial(ctx, (*hot)->address(), (*bulk)->address(), AuthAs("laptop-1", "zuri"),
                  c.cancel ? 60s : 1s);
    if (canceller.joinable()) canceller.join();
    // A side that never got its connection stops waiting (and fails the case).
    (*hot)->Close();
    (*bulk)->Close();
    ASSERT_FALSE(s.ok()) << c.name;
    if (c.cancel) {
      EXPECT_TRUE(Is(s.error(), base::kCanceled)) << c.name << ": " << s.error().message();
    } else {
      EXPECT_TRUE(Is(s.error(), base::kTimeout)) << c.name << ": " << s.error().message();
    }
    EXPECT_TRUE(hot_side.get()) << c.name;
    EXPECT_TRUE(bulk_side.get()) << c.name;
    cancel();
  }
}

TEST(Session, ListenFailureLeavesNothingOpen) {
  auto taken = base::ListenTCP("127.0.0.1:0");
  auto probe = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken.ok() && probe.ok());
  std::string free_address = (*probe)->address();
  (*probe)->Close();
  auto l = Listen(free_address, (*taken)->address(), AuthAs("hub-1", "hub"));
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(base::ListenTCP(free_address).ok());
}

}  // namespace
}  // namespace velbrook::transport
