#include <gtest/gtest.h>

#include <thread>

#include "tunneld/turn/client.h"
#include "tunneld/turn/server.h"
#include "tunneld/turn/tests/fixture.h"

namespace velbrook::turn {
namespace {

using namespace std::chrono_literals;
using namespace testing;

struct ClientSide {
  std::shared_ptr<PacketConn> conn = Udp();
  std::unique_ptr<Client> client;
  ClientSide(const Relay& relay, std::string_view user, std::string_view password,
             std::string_view realm = kRealm) {
    auto c = Client::New({relay.address(), relay.address(), std::string(user),
                          std::string(password), std::string(realm), conn});
    EXPECT_TRUE(c.ok()) << c.error().message();
    client = std::move(*c);
    EXPECT_FALSE(client->Listen());
  }
  ~ClientSide() {
    client->Close();
    conn->Close();
  }
};

TEST(TurnRelay, ClientAllocatesAndEchoesThroughChannel) {
  Relay relay;
  ClientSide side(relay, kUser, kPassword);
  auto alloc = side.client->Allocate(base::Context::Background());
  ASSERT_TRUE(alloc.ok()) << alloc.error().message();
  auto& r = **alloc;
  EXPECT_EQ(r.LocalAddr().IPString(), "127.0.0.1");
  EXPECT_NE(r.LocalAddr().port, 0);

  auto peer = Udp();
  for (int i = 0; i < 3; i++) {
    std::string msg = "ping " + std::to_string(i);
    ASSERT_FALSE(r.WriteTo(msg, peer->LocalAddr()));
    auto got = Recv(*peer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, msg);
    EXPECT_EQ(got->second, r.LocalAddr());  // the peer sees the relayed address
    ASSERT_FALSE(peer->WriteTo("pong " + std::to_string(i), got->second));
    auto back = Recv(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, "pong " + std::to_string(i));
    EXPECT_EQ(back->second, peer->LocalAddr());
  }
  r.SetReadDeadline(base::Clock::now() + 100ms);
  char buf[16];
  EXPECT_TRUE(base::Is(r.ReadFrom(buf, sizeof buf).error(), base::kTimeout));

  EXPECT_EQ(relay.server->AllocationCount(), 1u);
  r.Close();  // deletes the allocation
  EXPECT_TRUE(relay.WaitAllocations(0));
}

TEST(TurnRelay, WrongCredentialsAreRefused) {
  Relay relay;
  struct Case {
    const char* name;
    std::string_view user, password, realm;
  } cases[] = {
      {"wrong password", kUser, "nope", kRealm},
      {"other user", "user2", kPassword, kRealm},
      {"key of another realm", kUser, kPassword, "elsewhere"},
  };
  for (const auto& c : cases) {
    ClientSide side(relay, c.user, c.password, c.realm);
    auto alloc = side.client->Allocate(base::Context::Background());
    ASSERT_FALSE(alloc.ok()) << c.name;
    EXPECT_NE(alloc.error().message().find("401"), std::string::npos) << alloc.error().message();
    EXPECT_EQ(alloc.error().message().find(c.password), std::string::npos);
  }
  EXPECT_EQ(relay.server->AllocationCount(), 0u);
}

TEST(TurnRelay, StaleNonceIsRenewedByTheClient) {
  Relay relay([](ServerConfig& c) { c.nonce_lifetime = 300ms; });
  ClientSide side(relay, kUser, kPassword);
  auto alloc = side.client->Allocate(base::Context::Background());
  ASSERT_TRUE(alloc.ok()) << alloc.error().message();
  std::this_thread::sleep_for(500ms);
  auto peer = Udp();
  ASSERT_FALSE((*alloc)->WriteTo("late", peer->LocalAddr()));
  auto got = Recv(*peer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "late");
}

TEST(TurnRelay, ExpiredAllocationsAreClosed) {
  Relay relay([](ServerConfig& c) {
    c.default_lifetime = 1s;
    c.max_lifetime = 1s;
  });
  ClientSide other(relay, kUser, kPassword);
  auto alloc = other.client->Allocate(base::Context::Background());
  ASSERT_TRUE(alloc.ok()) << alloc.error().message();
  other.client->Close();  // no refreshes
  EXPECT_EQ(relay.server->AllocationCount(), 1u);
  EXPECT_TRUE(relay.WaitAllocations(0));
}

TEST(TurnRelay, AllocateWithinDeadlineWhenNoServerAnswers) {
  auto silent = Udp();
  auto conn = Udp();
  auto c = Client::New({silent->LocalAddr().ToString(), silent->LocalAddr().ToString(),
                        std::string(kUser), std::string(kPassword), std::string(kRealm), conn});
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->Listen());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1200ms);
  auto start = base::Clock::now();
  auto alloc = (*c)->Allocate(ctx);
  EXPECT_FALSE(alloc.ok());
  EXPECT_LT(base::Clock::now() - start, 5s);
  cancel();
  (*c)->Close();
}

// Requests written by hand, to see the server's answers exactly.
class RawSession {
 public:
  explicit RawSession(const Relay& relay)
      : server_(relay.conn->LocalAddr()), key_(LongTermKey(kUser, kRealm, kPassword)) {}

  // Sends and waits for the answer with the same transaction.
  std::optional<std::string> Roundtrip(const std::string& req) {
    if (conn_->WriteTo(req, server_)) return std::nullopt;
    auto id = Message::Parse(req)->txid;
    for (;;) {
      auto got = Recv(*conn_, 3s);
      if (!got) return std::nullopt;
      auto m = Message::Parse(got->first);
      if (m.ok() && m->txid == id && m->cls != Class::kIndication) return got->first;
    }
  }

  // An authenticated request; learns the nonce from a challenge first when needed.
  std::string Signed(Method method, const std::function<void(Builder&)>& fill,
                     std::string_view user = kUser, TransactionId id = NewTransactionId()) {
    if (nonce_.empty()) {
      Builder b(Method::kAllocate, Class::kRequest, NewTransactionId());
      b.AddU32(attr::kRequestedTransport, 17u << 24);
      auto resp = Roundtrip(b.Finish("", false));
      auto m = Message::Parse(*resp);
      nonce_ = std::string(*m->Text(attr::kNonce));
    }
    Builder b(method, Class::kRequest, id);
    if (fill) fill(b);
    b.Add(attr::kUsername, user).Add(attr::kRealm, kRealm).Add(attr::kNonce, nonce_);
    return b.Finish(key_, true);
  }

  static void UdpTransport(Builder& b) { b.AddU32(attr::kRequestedTransport, 17u << 24); }

  std::shared_ptr<PacketConn> conn_ = Udp();
  Endpoint server_;
  std::string key_;
  std::string nonce_;
};

int Code(const std::optional<std::string>& resp) {
  if (!resp) return -1;
  auto m = Message::Parse(*resp);
  if (!m.ok()) return -2;
  return m->cls == Class::kSuccess ? 0 : m->ErrorCode();
}

TEST(TurnRelay, ServerAnswersRequestsAsTheProtocolSays) {
  Relay relay;
  RawSession s(relay);

  // Unauthenticated: 401 with realm and nonce, no integrity.
  Builder first(Method::kAllocate, Class::kRequest, NewTransactionId());
  RawSession::UdpTransport(first);
  auto challenge = s.Roundtrip(first.Finish("", false));
  ASSERT_EQ(Code(challenge), 401);
  auto cm = Message::Parse(*challenge);
  EXPECT_EQ(cm->Text(attr::kRealm).value_or(""), kRealm);
  EXPECT_TRUE(cm->Text(attr::kNonce).has_value());
  EXPECT_FALSE(cm->HasIntegrity());

  // A nonce the server never gave: 438 with a fresh one.
  s.nonce_ = std::string(40, 'a');
  auto stale = s.Roundtrip(s.Signed(Method::kAllocate, RawSession::UdpTransport));
  ASSERT_EQ(Code(stale), 438);
  s.nonce_ = std::string(*Message::Parse(*stale)->Text(attr::kNonce));

  // Allocation, integrity on the answer, the same answer for a retransmission.
  std::string alloc_req = s.Signed(Method::kAllocate, RawSession::UdpTransport);
  auto ok = s.Roundtrip(alloc_req);
  ASSERT_EQ(Code(ok), 0);
  auto om = Message::Parse(*ok);
  EXPECT_TRUE(om->CheckIntegrity(s.key_));
  EXPECT_EQ(om->U32(attr::kLifetime), 600u);
  auto relayed = om->XorAddress(attr::kXorRelayedAddress);
  ASSERT_TRUE(relayed.has_value());
  EXPECT_EQ(om->XorAddress(attr::kXorMappedAddress), s.conn_->LocalAddr());
  EXPECT_EQ(s.Roundtrip(alloc_req), ok);
  // A new Allocate from the same 5-tuple.
  EXPECT_EQ(Code(s.Roundtrip(s.Signed(Method::kAllocate, RawSession::UdpTransport))), 437);

  // Peer datagrams without a permission are dropped.
  auto peer = Udp();
  ASSERT_FALSE(peer->WriteTo("early", *relayed));
  EXPECT_FALSE(Recv(*s.conn_, 300ms).has_value());

  auto to_peer = [&](Builder& b) { b.AddXorAddress(attr::kXorPeerAddress, peer->LocalAddr()); };
  EXPECT_EQ(Code(s.Roundtrip(s.Signed(Method::kCreatePermission, to_peer))), 0);
  Builder send(Method::kSend, Class::kIndication, NewTransactionId());
  send.AddXorAddress(attr::kXorPeerAddress, peer->LocalAddr()).Add(attr::kData, "via send");
  ASSERT_FALSE(s.conn_->WriteTo(send.Finish("", false), s.server_));
  auto at_peer = Recv(*peer);
  ASSERT_TRUE(at_peer.has_value());
  EXPECT_EQ(at_peer->first, "via send");
  EXPECT_EQ(at_peer->second, *relayed);

  ASSERT_FALSE(peer->WriteTo("via data", *relayed));
  auto data = Recv(*s.conn_);
  ASSERT_TRUE(data.has_value());
  auto dm = Message::Parse(data->first);
  ASSERT_TRUE(dm.ok());
  EXPECT_EQ(dm->method, Method::kData);
  EXPECT_EQ(dm->Text(attr::kData).value_or(""), "via data");
  EXPECT_EQ(dm->XorAddress(attr::kXorPeerAddress), peer->LocalAddr());

  // ChannelBind, then ChannelData both ways.
  auto bind = [&](Builder& b) {
    b.AddU32(attr::kChannelNumber, 0x40000000u);
    to_peer(b);
  };
  EXPECT_EQ(Code(s.Roundtrip(s.Signed(Method::kChannelBind, bind))), 0);
  std::string frame(4, '\0');
  PutChannelHeader(frame.data(), 0x4000, 3);
  ASSERT_FALSE(s.conn_->WriteTo(frame + "abc", s.server_));
  at_peer = Recv(*peer);
  ASSERT_TRUE(at_peer.has_value());
  EXPECT_EQ(at_peer->first, "abc");
  ASSERT_FALSE(peer->WriteTo("xyz", *relayed));
  auto cdata = Recv(*s.conn_);
  ASSERT_TRUE(cdata.has_value());
  auto cd = ParseChannelData(cdata->first);
  ASSERT_TRUE(cd.has_value());
  EXPECT_EQ(cd->channel, 0x4000);
  EXPECT_EQ(cd->data, "xyz");
  auto rebind = [&](Builder& b) {
    b.AddU32(attr::kChannelNumber, 0x40010000u);
    to_peer(b);
  };
  EXPECT_EQ(Code(s.Roundtrip(s.Signed(Method::kChannelBind, rebind))), 400);

  // Unknown comprehension-required attribute.
  auto unknown = s.Roundtrip(s.Signed(Method::kRefresh, [](Builder& b) { b.Add(0x7777, "x"); }));
  ASSERT_EQ(Code(unknown), 420);
  EXPECT_EQ(Message::Parse(*unknown)->Text(attr::kUnknownAttributes).value_or(""),
            std::string("\x77\x77", 2));

  // Another source can neither refresh nor delete this allocation; another user name on
  // the same source is refused.
  RawSession other(relay);
  auto zero = [](Builder& b) { b.AddU32(attr::kLifetime, 0); };
  EXPECT_EQ(Code(other.Roundtrip(other.Signed(Method::kRefresh, zero))), 437);
  EXPECT_EQ(Code(s.Roundtrip(s.Signed(Method::kRefresh, zero, "user2"))), 401);
  EXPECT_EQ(relay.server->AllocationCount(), 1u);

  // Allocation refusals, each from a fresh source.
  struct Refusal {
    const char* name;
    std::function<void(Builder&)> fill;
    int code;
  } refusals[] = {
      {"tcp transport", [](Builder& b) { b.AddU32(attr::kRequestedTransport, 6u << 24); }, 442},
      {"no transport", nullptr, 400},
      {"ipv6 family",
       [](Builder& b) {
         RawSession::UdpTransport(b);
         b.AddU32(attr::kRequestedAddressFamily, 0x02000000);
       },
       440},
      {"reservation",
       [](Builder& b) {
         RawSession::UdpTransport(b);
         b.Add(attr::kEvenPort, std::string(1, '\x80'));
       },
       508},
      {"dont fragment",
       [](Builder& b) {
         RawSession::UdpTransport(b);
         b.Add(attr::kDontFragment, "");
       },
       420},
  };
  for (const auto& r : refusals) {
    RawSession fresh(relay);
    EXPECT_EQ(Code(fresh.Roundtrip(fresh.Signed(Method::kAllocate, r.fill))), r.code) << r.name;
  }
  RawSession even(relay);
  auto even_resp = even.Roundtrip(even.Signed(Method::kAllocate, [](Builder& b) {
    RawSession::UdpTransport(b);
    b.Add(attr::kEvenPort, std::string(1, '\0'));
  }));
  ASSERT_EQ(Code(even_resp), 0);
  EXPECT_EQ(Message::Parse(*even_resp)->XorAddress(attr::kXorRelayedAddress)->port % 2, 0);

  // The owner deletes it.
  EXPECT_EQ(Code(s.Roundtrip(s.Signed(Method::kRefresh, zero))), 0);
  EXPECT_TRUE(relay.WaitAllocations(1));  // the even-port one is left
}

TEST(TurnRelay, MalformedDatagramsDoNotHurtTheServer) {
  Relay relay;
  RawSession s(relay);
  std::string good =
      Builder(Method::kBinding, Class::kRequest, NewTransactionId()).Finish("", true);
  // A binding request whose length and only attribute claim more bytes than follow.
  std::string overlong("\x00\x01\x00\x08\x21\x12\xa4\x42", 8);
  overlong.append(12, 'i');
  overlong.append("\x00\x06\x00\xff", 4);
  std::vector<std::string> junk = {"",
                                   "x",
                                   good.substr(0, 19),
                                   std::string("\x40\x00\xff\xff", 4) + "ab",
                                   overlong,
                                   good.substr(0, good.size() - 1) + "\x01"};
  for (const auto& j : junk) ASSERT_FALSE(s.conn_->WriteTo(j, s.server_));
  auto resp = s.Roundtrip(good);
  ASSERT_EQ(Code(resp), 0);
  EXPECT_EQ(Message::Parse(*resp)->XorAddress(attr::kXorMappedAddress), s.conn_->LocalAddr());
}

}  // namespace
}  // namespace velbrook::turn
