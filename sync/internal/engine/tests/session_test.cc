// Peer sessions against a real hub engine on loopback: the announcement, root sharing,
// the sender flags set by a peer's RootState, keep-alive answers, the inbox and close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "sync/internal/engine/sender.h"
#include "sync/internal/engine/tests/testpeer.h"
#include "sync/internal/engine/tests/testutil.h"

namespace velbrook::engine {
namespace {

using namespace testpeer;

// HOME points into the test's directory while a case runs.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    home_ = dir_.mkdir("home");
    ::setenv("HOME", home_.c_str(), 1);
    code_ = dir_.mkdir("home/code");
    outside_ = dir_.mkdir("outside");
  }
  void TearDown() override {
    if (savedHome_) {
      ::setenv("HOME", savedHome_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  Config HubConfig(std::string state = "hub") {
    Config c;
    c.StateDir = dir_.path(state);
    c.NoWatch = true;
    c.Roots = {{"code", code_, {}, {}}, {"out", outside_, {}, {}}};
    return c;
  }

  std::unique_ptr<TestHub> StartHub(Config c) {
    auto h = TestHub::Start(std::move(c));
    EXPECT_TRUE(h.ok()) << h.error();
    return h.ok() ? std::move(*h) : nullptr;
  }

  std::unique_ptr<TestPeer> Connect(TestHub& hub, const std::string& device) {
    auto p = TestPeer::Dial(hub, device);
    EXPECT_TRUE(p.ok()) << p.error();
    if (!p.ok()) return nullptr;
    EXPECT_TRUE((*p)->announcement());
    return std::move(*p);
  }

  // A hub of HubConfig, a peer "edge" connected to it and the hub's record of that
  // peer; p is null when a step failed (each failure is reported).
  struct Joined {
    std::unique_ptr<TestHub> hub;
    std::unique_ptr<TestPeer> edge;
    std::shared_ptr<peer> p;
  };
  Joined StartWithEdge() {
    Joined j;
    j.hub = StartHub(HubConfig());
    if (!j.hub) return j;
    j.edge = Connect(*j.hub, "edge");
    if (!j.edge) return j;
    j.p = j.hub->peerOf("edge");
    EXPECT_TRUE(j.p);
    return j;
  }

  TempDir dir_;
  std::optional<std::string> savedHome_;
  std::string home_, code_, outside_;
};

TEST_F(SessionTest, AnnouncesEveryRootThenReadyAndPeerInfo) {
  auto hub = StartHub(HubConfig());
  ASSERT_TRUE(hub);
  hub->journalFile("code", "a.txt", "one");
  hub->journalFile("code", "b.txt", "two");
  ASSERT_FALSE(hub->engine().db().SetAppliedPeerSeq("edge", "code", 7));

  auto edge = TestPeer::Dial(*hub, "edge");
  ASSERT_TRUE(edge.ok()) << edge.error();
  auto ann = (*edge)->announcement();
  ASSERT_TRUE(ann);
  ASSERT_EQ(ann->size(), 2u);
  std::map<std::string, wire::RootState> byID;
  for (const auto& rs : *ann) byID[rs.root_id()] = rs;
  const wire::RootState& code = byID["code"];
  EXPECT_EQ(code.abs_path(), code_);
  EXPECT_EQ(code.home_rel(), "~/code");
  EXPECT_EQ(code.seq(), 2u);
  EXPECT_EQ(code.acked_peer_seq(), 7u);
  EXPECT_EQ(code.entries(), 2u);
  const wire::RootState& out = byID["out"];
  EXPECT_EQ(out.abs_path(), outside_);
  EXPECT_EQ(out.home_rel(), "");
  EXPECT_EQ(out.seq(), 0u);
  EXPECT_EQ(out.entries(), 0u);
  EXPECT_TRUE((*edge)->waitFor<wire::PeerInfo>(Kind::kPeerInfo));
}

TEST_F(SessionTest, PingIsAnsweredBeforeReadyAndPongsAreTimed) {
  auto [hub, edge, p] = StartWithEdge();
  ASSERT_TRUE(p);
  wire::Ping ping;
  ping.set_sent_ns(12345);
  ASSERT_FALSE(edge->send(Kind::kPing, ping));
  auto pong = edge->waitFor<wire::Pong>(Kind::kPong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->sent_ns(), 12345);

  // A Pong stamped in the future gives a negative round trip.
  EXPECT_EQ(p->lastPong(), 0);
  wire::Pong future;
  future.set_sent_ns(NowNS() + int64_t{3600} * 1'000'000'000);
  ASSERT_FALSE(edge->send(Kind::kPong, future));
  ASSERT_TRUE(edge->sync());
  EXPECT_GT(p->lastPong(), 0);
  EXPECT_LT(p->rttNS(), 0);

  // PeerInfo replaces what the peer announced before.
  EXPECT_FALSE(p->info());
  for (const char* host : {"first", "second"}) {
    wire::PeerInfo info;
    info.set_hostname(host);
    ASSERT_FALSE(edge->send(Kind::kPeerInfo, info));
  }
  ASSERT_TRUE(edge->sync());
  ASSERT_TRUE(p->info());
  EXPECT_EQ(p->info()->hostname(), "second");
}

TEST(KeepAliveTest, OnlyASilenceAfterAFirstPongTimesOut) {
  const int64_t s = 1'000'000'000;
  struct Case {
    int64_t lastPong, now;
    bool timedOut;
  };
  const Case cases[] = {
      {0, 1000 * s, false},  // never answered: left to the lanes
      {100 * s, 130 * s, false},
      {100 * s, 130 * s + 1, true},
      {100 * s, 140 * s, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pongTimedOut(c.lastPong, c.now), c.timedOut) << c.lastPong << " " << c.now;
  }
}

struct ShareCase {
  const char* name;
  const char* root;
  // Announced path: "same" for ours, else taken as it is.
  const char* absPath;
  const char* homeRel;
  bool allowMismatch;
  bool shared;
  const char* log;  // a line the refusal logs
};

TEST_F(SessionTest, RootSharingRules) {
  const ShareCase cases[] = {
      {"same absolute path", "code", "same", "", false, true, nullptr},
      {"same home-relative path", "code", "/other/home/code", "~/code", false, true, nullptr},
      {"different home-relative path", "code", "/other/home/code", "~/src", false, false,
       "theirs=/other/home/code"},
      {"no home-relative path", "code", "/third/home/code", "", false, false,
       "theirs=/third/home/code"},
      {"outside home, same path", "out", "same", "", false, true, nullptr},
      {"outside home, other path", "out", "/elsewhere", "~/outside", false, false,
       "msg=\"root path mismatch; refusing root\" root=out"},
      {"mismatch switch", "code", "/elsewhere", "~/src", true, true, nullptr},
      {"unknown root", "nope", "/x", "~/x", false, false,
       "msg=\"peer announced unknown root\" root=nope path=/x"},
  };
  auto hub = StartHub(HubConfig());
  Config lax = HubConfig("lax");
  lax.TestAllowPathMismatch = true;
  auto laxHub = StartHub(lax);
  ASSERT_TRUE(hub && laxHub);
  int n = 0;
  for (const ShareCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestHub& h = c.allowMismatch ? *laxHub : *hub;
    std::string device = "edge" + std::to_string(n++);
    auto edge = Connect(h, device);
    ASSERT_TRUE(edge);
    std::string path = std::string(c.absPath) == "same"
                           ? (std::string(c.root) == "code" ? code_ : outside_)
                           : c.absPath;
    ASSERT_FALSE(edge->send(Kind::kRootState, TestPeer::rootState(c.root, path, c.homeRel)));
    ASSERT_TRUE(edge->sync());
    auto p = h.peerOf(device);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->senderOf(c.root) != nullptr, c.shared);
    if (c.log) {
      EXPECT_EQ(h.countLog(c.log), 1) << h.log();
    }
  }
}

TEST_F(SessionTest, RootStateSetsTheSequencesAndTheSeedingFlag) {
  auto hub = StartHub(HubConfig());
  ASSERT_TRUE(hub);
  for (int i = 0; i < 5; ++i) hub->journalFile("code", "f" + std::to_string(i), "x");
  index::DB& db = hub->engine().db();

  struct Case {
    const char* name;
    uint64_t seq, acked, entries;
    uint64_t storedApplied;  // this hub's applied sequence of the peer before
    bool seeding;
    uint64_t sent;          // stored sent and acked afterwards
    uint64_t appliedAfter;  // stored applied afterwards
  };
  const Case cases[] = {
      {"nothing applied, entries there", 0, 0, 5, 0, true, 0, 0},
      {"nothing applied, nothing there", 0, 0, 0, 0, false, 0, 0},
      {"resumes after what was applied", 9, 3, 5, 9, false, 3, 9},
      // This journal ends at 5: the peer holds numbers of a journal that was lost.
      {"applied past this journal", 9, 6, 5, 0, true, 0, 0},
      // The peer's journal ends below what was applied here: it was reset.
      {"peer journal reset", 2, 3, 5, 9, false, 3, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string device = "edge" + std::to_string(n++);
    ASSERT_FALSE(db.SetAppliedPeerSeq(device, "code", c.storedApplied));
    ASSERT_FALSE(db.SetSentSeq(device, "code", 77));
    auto edge = Connect(*hub, device);
    ASSERT_TRUE(edge);
    ASSERT_FALSE(edge->send(Kind::kRootState,
                            TestPeer::rootState("code", code_, "", c.seq, c.acked, c.entries)));
    ASSERT_TRUE(edge->sync());
    auto s = hub->peerOf(device)->senderOf("code");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seeding(), c.seeding);
    // A sequence the peer applied beyond the stored one is stored as acknowledged by the
    // root's actor, once the records up to it are agreed.
    hub->engine().rootByID("code")->call([] {});
    auto st = db.GetPeer(device, "code");
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->SentSeq, c.sent);
    EXPECT_EQ(st->AckedSeq, c.sent);
    EXPECT_EQ(st->AppliedPeerSeq, c.appliedAfter);
  }
}

TEST_F(SessionTest, ASecondReadyStartsOnlyTheNewSenders) {
  auto [hub, edge, p] = StartWithEdge();
  ASSERT_TRUE(p);

  ASSERT_FALSE(edge->send(Kind::kRootState, TestPeer::rootState("code", code_)));
  ASSERT_TRUE(edge->sync());
  auto first = p->senderOf("code");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->started);  // created, waiting for Ready

  ASSERT_FALSE(edge->send(Kind::kReady, wire::Ping()));
  ASSERT_FALSE(edge->send(Kind::kRootState, TestPeer::rootState("out", outside_)));
  ASSERT_TRUE(edge->sync());
  auto second = p->senderOf("out");
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->started);
  EXPECT_FALSE(second->started);

  ASSERT_FALSE(edge->send(Kind::kReady, wire::Ping()));
  ASSERT_TRUE(edge->sync());
  EXPECT_TRUE(second->started);
  EXPECT_EQ(p->senderOf("code"), first);

  // The running senders send what is journaled now, each root once.
  hub->journalFile("code", "c.txt", "c");
  hub->journalFile("out", "o.txt", "o");
  p->wakeSender("code");
  p->wakeSender("out");
  std::map<std::string, int> seen;
  for (int i = 0; i < 2; ++i) {
    auto ch = edge->waitFor<wire::Change>(Kind::kChange);
    ASSERT_TRUE(ch);
    seen[ch->root_id() + ":" + ch->path()]++;
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"code:c.txt", 1}, {"out:o.txt", 1}}));
  ASSERT_TRUE(edge->sync());
  for (const auto& f : edge->drain()) EXPECT_NE(f.kind, Kind::kChange);
}

TEST_F(SessionTest, UndecodableAndUnknownFramesLeaveTheSessionUp) {
  auto hub = StartHub(HubConfig());
  ASSERT_TRUE(hub);
  auto edge = Connect(*hub, "edge");
  ASSERT_TRUE(edge);
  const std::string garbage = "\xff\xff\xff\x07";
  for (uint8_t kind : {2, 3, 4, 9, 16, 19}) ASSERT_FALSE(edge->sendRaw(kind, garbage));
  for (uint8_t kind : {1, 7, 11, 12, 13, 22, 200}) ASSERT_FALSE(edge->sendRaw(kind, ""));
  ASSERT_FALSE(edge->sendRaw(7, garbage, true));
  ASSERT_FALSE(edge->sendRaw(3, "", true));  // a hot-lane kind on the bulk lane
  // A change and an ack of a root this hub does not have.
  wire::Change ch;
  ch.set_root_id("nope");
  ch.set_seq(1);
  ch.set_path("x");
  ASSERT_FALSE(edge->send(Kind::kChange, ch));
  ASSERT_FALSE(edge->send(Kind::kAck, TestPeer::ack("nope", 3)));
  ASSERT_TRUE(edge->sync());
  EXPECT_FALSE(edge->hotClosed());
  EXPECT_EQ(hub->engine().Peers(), std::vector<std::string>{"edge"});
}

TEST_F(SessionTest, InboxRunsInPostOrderAndFinishesAfterClose) {
  auto [hub, edge, p] = StartWithEdge();
  ASSERT_TRUE(p);
  std::mutex mu;
  std::vector<int> order;
  base::DoneSignal gate, last;
  p->post([&] { gate.WaitFor(kWait); });  // holds the worker while the rest queue up
  for (int i = 0; i < 100; ++i) {
    p->post([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  p->post([&] { last.Raise(); });
  p->closeInbox();
  p->post([&] {
    std::lock_guard lock(mu);
    order.push_back(-1);
  });
  gate.Raise();
  ASSERT_TRUE(last.WaitFor(kWait));
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(SessionTest, CloseRunsOnceAndRecordsTheLastSeenTime) {
  auto [hub, edge, p] = StartWithEdge();
  ASSERT_TRUE(p);

  // Both readers see their lane fail, and others call close at the same time.
  std::vector<std::thread> closers;
  for (int i = 0; i < 4; ++i) closers.emplace_back([p = p] { p->close(); });
  edge->close();
  for (auto& t : closers) t.join();
  ASSERT_TRUE(p->done().WaitFor(kWait));
  EXPECT_TRUE(p->ctx().done());
  ASSERT_TRUE(hub->waitLog("msg=\"peer disconnected\" device=edge"));
  p->close();
  EXPECT_EQ(hub->countLog("msg=\"peer disconnected\" device=edge"), 1);
  EXPECT_TRUE(hub->engine().Peers().empty());
  auto seen = hub->engine().db().GetMeta("lastseen:edge");
  ASSERT_TRUE(seen);
  // RFC 3339 in whole seconds: 2026-01-02T15:04:05 and "Z" or an offset.
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  ASSERT_GE(seen->size(), shape.size() + 1) << *seen;
  for (size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>((*seen)[i]))
                                : (*seen)[i] == shape[i])
        << *seen;
  }
  std::string zone = seen->substr(shape.size());
  EXPECT_TRUE(zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-'))) << *seen;
}

TEST_F(SessionTest, ANewSessionOfTheSameDeviceReplacesTheOld) {
  auto hub = StartHub(HubConfig());
  ASSERT_TRUE(hub);
  auto first = Connect(*hub, "edge");
  ASSERT_TRUE(first);
  auto old = hub->peerOf("edge");
  auto second = Connect(*hub, "edge");
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->waitClosed());
  EXPECT_TRUE(old->done().done());
  ASSERT_TRUE(second->sync());
  auto now = hub->peerOf("edge");
  EXPECT_NE(now, old);
  EXPECT_EQ(hub->engine().Peers(), std::vector<std::string>{"edge"});
}

}  // namespace
}  // namespace velbrook::engine
