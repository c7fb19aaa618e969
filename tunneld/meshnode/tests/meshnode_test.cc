#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tunneld/meshnode/dns.h"
#include "tunneld/meshnode/interface_node.h"
#include "tunneld/meshnode/tests/fabric.h"

namespace velbrook::meshnode {
namespace {

using namespace std::chrono_literals;
using testing::Fabric;

constexpr char kKey[] = "tskey-test-1";

// A fabric with two dual-stack nodes and an auth key.
class MeshNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VB_REQUIRE_FABRIC();
    auto f = Fabric::Create({{}, {}});
    ASSERT_TRUE(f.ok()) << f.error().message();
    fabric_ = std::move(*f);
    fabric_->coordinator().AddAuthKey(kKey);
    root_ = std::filesystem::temp_directory_path() /
            ("meshnode-test-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override {
    for (auto& n : nodes_) n->Close();
    nodes_.clear();
    fabric_.reset();
    std::filesystem::remove_all(root_);
  }

  Config ConfigFor(int n, std::string key = kKey) {
    Config c;
    c.hostname = "node" + std::to_string(n);
    c.state_dir = (root_ / c.hostname).string();
    c.auth_key = std::move(key);
    c.control_url = testing::kControlURL;
    return c;
  }

  // A node started inside namespace n; it stays owned by the fixture.
  MeshNode* Node(int n, Config c) {
    auto node = NewInterfaceMeshNode();
    node->Configure(std::move(c));
    fabric_->In(n, [&] { ASSERT_FALSE(node->Start()); });
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
  }

  Status Up(MeshNode* node) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto s = node->Up(ctx);
    cancel();
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : Status{};
  }

  // Waits until pred holds for the node's status, at most 30 s.
  bool WaitStatus(MeshNode* node, const std::function<bool(const Status&)>& pred) {
    auto lc = node->GetLocalClient();
    for (auto end = base::Clock::now() + 30s; base::Clock::now() < end;) {
      auto s = (*lc)->GetStatus(base::Context::Background());
      if (s.ok() && pred(*s)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::unique_ptr<Fabric> fabric_;
  std::filesystem::path root_;
  std::vector<std::unique_ptr<MeshNode>> nodes_;
};

TEST_F(MeshNodeTest, UpReportsNameAddressesAndPeers) {
  MeshNode* a = Node(1, ConfigFor(1));
  MeshNode* b = Node(2, ConfigFor(2));
  Status sa = Up(a);
  Status sb = Up(b);
  ASSERT_TRUE(sa.Self && sb.Self);
  EXPECT_EQ(sa.BackendState, "Running");
  EXPECT_EQ(sa.Self->DNSName, "node1.mesh.test.");
  EXPECT_EQ(sa.TailscaleIPs, (std::vector<std::string>{Fabric::IPv4(1), Fabric::IPv6(1)}));
  EXPECT_TRUE(WaitStatus(a, [&](const Status& s) {
    auto it = s.Peer.find(sb.Self->ID);
    return it != s.Peer.end() && it->second.DNSName == "node2.mesh.test." &&
           it->second.TailscaleIPs == std::vector<std::string>{Fabric::IPv4(2), Fabric::IPv6(2)} &&
           it->second.Online;
  }));
  EXPECT_TRUE(WaitStatus(b, [&](const Status& s) { return s.Peer.count(sa.Self->ID) == 1; }));
  EXPECT_NE(sa.ToJSON().find("\"BackendState\":\"Running\""), std::string::npos);
}

TEST_F(MeshNodeTest, TcpAcrossNamespacesWithTrueSourceAndWhoIs) {
  MeshNode* a = Node(1, ConfigFor(1));
  MeshNode* b = Node(2, ConfigFor(2));
  Status sa = Up(a), sb = Up(b);
  ASSERT_TRUE(WaitStatus(a, [&](const Status& s) { return s.Peer.count(sb.Self->ID) == 1; }));
  ASSERT_TRUE(WaitStatus(b, [&](const Status& s) { return s.Peer.count(sa.Self->ID) == 1; }));
  std::shared_ptr<Listener> ln;
  fabric_->In(1, [&] { ln = std::move(a->ListenTCP(7000)).value(); });

  for (const std::string& target :
       std::vector<std::string>{Fabric::IPv4(1) + ":7000", "[" + Fabric::IPv6(1) + "]:7000",
                                "node1:7000", "node1.mesh.test.:7000"}) {
    SCOPED_TRACE(target);
    std::shared_ptr<base::Conn> out;
    fabric_->In(2, [&] {
      auto c = b->DialTCP(base::Context::Background(), target);
      ASSERT_TRUE(c.ok()) << c.error().message();
      out = *c;
    });
    ASSERT_TRUE(out);
    auto in = ln->Accept();
    ASSERT_TRUE(in.ok());
    ASSERT_FALSE(out->WriteAll("hi"));
    char buf[2];
    ASSERT_FALSE((*in)->ReadFull(buf, 2));
    auto src = NormalizeIP((*in)->remote_address());
    EXPECT_TRUE(src == Fabric::IPv4(2) || src == Fabric::IPv6(2)) << *src;
    auto who = (*a->GetLocalClient())->WhoIs(base::Context::Background(), (*in)->remote_address());
    ASSERT_TRUE(who.ok()) << who.error().message();
    EXPECT_EQ(who->ID, sb.Self->ID);
  }
  EXPECT_FALSE((*a->GetLocalClient())->WhoIs(base::Context::Background(), "100.64.9.9:1").ok());

  // The hub holds a mesh address but is no node of the map: its connection is closed.
  fabric_->In(0, [&] {
    auto c = base::DialTCP(base::Context::Background(), Fabric::IPv4(1) + ":7000", 10s);
    ASSERT_TRUE(c.ok());
    (*c)->SetReadDeadline(base::Clock::now() + 30s);
    char ch;
    auto r = (*c)->Read(&ch, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(base::Is(r.error(), base::kTimeout));
  });

  // Outside the mesh ranges, or not a node of the map: refused.
  fabric_->In(2, [&] {
    for (std::string target : {"127.0.0.1:7000", "10.1.2.3:80", "nosuchnode:80"}) {
      EXPECT_FALSE(b->DialTCP(base::Context::Background(), target).ok()) << target;
    }
  });
}

TEST_F(MeshNodeTest, UdpPacketAndFlowListeners) {
  MeshNode* a = Node(1, ConfigFor(1));
  MeshNode* b = Node(2, ConfigFor(2));
  Status sa = Up(a), sb = Up(b);
  ASSERT_TRUE(WaitStatus(a, [&](const Status& s) { return s.Peer.count(sb.Self->ID) == 1; }));
  ASSERT_TRUE(WaitStatus(b, [&](const Status& s) { return s.Peer.count(sa.Self->ID) == 1; }));
  std::shared_ptr<PacketConn> packet;
  std::shared_ptr<FlowListener> flows;
  fabric_->In(1, [&] {
    packet = std::move(a->ListenPacket(Fabric::IPv4(1), 3478)).value();
    flows = std::move(a->ListenUDPFlows(19000)).value();
  });
  std::shared_ptr<DatagramConn> d1, d2, d3;
  fabric_->In(2, [&] {
    d1 = std::move(b->DialUDP(base::Context::Background(), Fabric::IPv4(1) + ":3478")).value();
    d2 = std::move(b->DialUDP(base::Context::Background(), "node1:19000")).value();
    d3 = std::move(b->DialUDP(base::Context::Background(), "node1:19000")).value();
  });
  char buf[64];

  ASSERT_FALSE(d1->Write("turn"));
  packet->SetReadDeadline(base::Clock::now() + 30s);
  auto got = packet->ReadFrom(buf, sizeof buf);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(std::string(buf, got->first), "turn");
  EXPECT_EQ(got->second, d1->local_address());
  ASSERT_FALSE(packet->WriteTo("back", got->second));
  d1->SetReadDeadline(base::Clock::now() + 30s);
  auto n = d1->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "back");

  // Two remote ports: two connections, each answering its own sender.
  ASSERT_FALSE(d2->Write("one"));
  auto f1 = flows->Accept();
  ASSERT_FALSE(d3->Write("two"));
  auto f2 = flows->Accept();
  ASSERT_TRUE(f1.ok() && f2.ok());
  EXPECT_EQ((*f1)->remote_address(), d2->local_address());
  EXPECT_EQ((*f2)->remote_address(), d3->local_address());
  ASSERT_FALSE((*f2)->Write("to-two"));
  d3->SetReadDeadline(base::Clock::now() + 30s);
  n = d3->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "to-two");
}

// The A records of a reply, in order.
std::vector<std::string> ARecords(const std::string& msg) {
  std::vector<std::string> out;
  if (msg.size() < 12) return out;
  size_t at = 12;
  while (at < msg.size() && msg[at] != 0) at += uint8_t(msg[at]) + 1;
  at += 5;
  int answers = (uint8_t(msg[6]) << 8) | uint8_t(msg[7]);
  for (int i = 0; i < answers && at + 12 <= msg.size(); ++i) {
    uint16_t type = (uint8_t(msg[at + 2]) << 8) | uint8_t(msg[at + 3]);
    uint16_t len = (uint8_t(msg[at + 10]) << 8) | uint8_t(msg[at + 11]);
    if (type == kTypeA && len == 4) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, msg.data() + at + 12, text, sizeof text);
      out.push_back(text);
    }
    at += 12 + len;
  }
  return out;
}

TEST_F(MeshNodeTest, QueryDNSThroughTheNodesResolver) {
  MeshNode* a = Node(1, ConfigFor(1));
  MeshNode* b = Node(2, ConfigFor(2));
  Up(a);
  Up(b);
  LocalClient* lc = *a->GetLocalClient();
  std::string reply;
  fabric_->In(1, [&] {
    auto r = lc->QueryDNS(base::Context::Background(), "node2.mesh.test.", "A");
    ASSERT_TRUE(r.ok()) << r.error().message();
    reply = *r;
  });
  EXPECT_EQ(ARecords(reply), std::vector<std::string>{Fabric::IPv4(2)});

  fabric_->coordinator().SetDNSFault("node2.mesh.test", kTypeAAAA, meshcoord::DNSFault::kNoReply);
  fabric_->coordinator().SetDNSFault("node2.mesh.test", kTypeA, meshcoord::DNSFault::kMalformed);
  fabric_->In(1, [&] {
    // A broken reply is handed on as it came; its reader finds the fault.
    auto bad = lc->QueryDNS(base::Context::Background(), "node2.mesh.test.", "A");
    ASSERT_TRUE(bad.ok()) << bad.error().message();
    EXPECT_EQ(bad->size(), 3u);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
    EXPECT_FALSE(lc->QueryDNS(ctx, "node2.mesh.test.", "AAAA").ok());
    cancel();
    auto nx = lc->QueryDNS(base::Context::Background(), "nobody.mesh.test.", "A");
    ASSERT_TRUE(nx.ok());
    EXPECT_EQ(uint8_t((*nx)[3]) & 0xf, kRcodeNXDomain);
  });
}

TEST_F(MeshNodeTest, RestartWithStateFolderNeedsNoKeyAndBadKeyFails) {
  MeshNode* a = Node(1, ConfigFor(1));
  std::string id = Up(a).Self->ID;
  a->Close();
  MeshNode* again = Node(1, ConfigFor(1, ""));
  auto s = Up(again);
  ASSERT_TRUE(s.Self);
  EXPECT_EQ(s.Self->ID, id);

  MeshNode* bad = Node(2, ConfigFor(2, "tskey-wrong"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto r = bad->Up(ctx);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("invalid auth key"), std::string::npos);
}

TEST_F(MeshNodeTest, StartWithAKeyReportsARefusalAndUpGoesOn) {
  MeshNode* a = Node(1, ConfigFor(1, ""));
  auto lc = a->GetLocalClient();
  ASSERT_TRUE(lc.ok());
  base::Result<Status> up = base::Errorf("not yet");
  std::thread waiter([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    up = a->Up(ctx);
    cancel();
  });
  base::Error bad = (*lc)->Start(base::Context::Background(), "tskey-wrong");
  EXPECT_EQ(bad.message(), "register: invalid auth key");
  // The refusal answers the caller only: Up still waits, and a good key brings it up.
  EXPECT_FALSE((*lc)->Start(base::Context::Background(), kKey));
  waiter.join();
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(up->BackendState, "Running");
  // With an identity a key changes nothing.
  EXPECT_FALSE((*lc)->Start(base::Context::Background(), "tskey-wrong"));
}

TEST_F(MeshNodeTest, InteractiveLoginApprovalAndLogout) {
  std::mutex mu;
  std::vector<std::string> lines;
  Config c = ConfigFor(1, "");
  c.logf = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  MeshNode* a = Node(1, c);
  std::string url;
  ASSERT_TRUE(WaitStatus(a, [&](const Status& s) {
    url = s.AuthURL;
    return s.BackendState == "NeedsLogin" && !url.empty();
  }));
  EXPECT_EQ(url.rfind(std::string(testing::kControlURL) + "/a/", 0), 0u) << url;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(url), std::string::npos);
  }
  ASSERT_TRUE(fabric_->coordinator().Approve(url));
  EXPECT_EQ(Up(a).BackendState, "Running");

  ASSERT_FALSE((*a->GetLocalClient())->Logout(base::Context::Background()));
  EXPECT_TRUE(WaitStatus(a, [](const Status& s) { return s.BackendState == "NeedsLogin"; }));
  EXPECT_FALSE(std::filesystem::exists(root_ / "node1" / kIdentityFile));
  EXPECT_TRUE(fabric_->coordinator().Nodes().empty());
}

TEST_F(MeshNodeTest, EphemeralNodeLeavesThePeerListOnClose) {
  Config c = ConfigFor(2);
  c.ephemeral = true;
  MeshNode* a = Node(1, ConfigFor(1));
  MeshNode* e = Node(2, c);
  Up(a);
  std::string id = Up(e).Self->ID;
  ASSERT_TRUE(WaitStatus(a, [&](const Status& s) { return s.Peer.count(id) == 1; }));
  e->Close();
  EXPECT_TRUE(WaitStatus(a, [&](const Status& s) { return s.Peer.count(id) == 0; }));
}

TEST_F(MeshNodeTest, CloseWakesABlockedAccept) {
  MeshNode* a = Node(1, ConfigFor(1));
  Up(a);
  std::shared_ptr<Listener> ln;
  fabric_->In(1, [&] { ln = std::move(a->ListenTCP(7001)).value(); });
  std::thread t([&] { EXPECT_FALSE(ln->Accept().ok()); });
  std::this_thread::sleep_for(50ms);
  a->Close();
  t.join();
}

TEST(MeshNodeNoFabricTest, EmptyControlURLFailsUp) {
  auto node = NewInterfaceMeshNode();
  node->Configure(Config{"n", "/nonexistent-state", "k", "", false, {}});
  auto r = node->Up(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no control URL"), std::string::npos);
}

}  // namespace
}  // namespace velbrook::meshnode
