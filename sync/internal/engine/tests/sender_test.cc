// The sender and the acknowledgement handling against a real hub engine: a scripted
// edge announces a root, the test fills the hub's journal and drives the sender's
// drain itself (its task starts only on Ready), then reads the Change frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "sync/internal/engine/codec.h"
#include "sync/internal/engine/sender.h"
#include "sync/internal/engine/tests/testpeer.h"
#include "sync/internal/engine/tests/testutil.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {
namespace {

using namespace testpeer;

std::string Incompressible(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = dir_.mkdir("tree");
    auto h = TestHub::Start(OneRootConfig(dir_.path("hub"), tree_));
    ASSERT_TRUE(h.ok()) << h.error();
    hub_ = std::move(*h);
    edge_ = Join("edge");
    ASSERT_TRUE(edge_);
  }
  void TearDown() override {
    edge_.reset();
    hub_.reset();
  }

  // A connected edge that announced the root with nothing applied and no entries.
  std::unique_ptr<TestPeer> Join(const std::string& device, uint64_t entries = 0) {
    auto p = TestPeer::Dial(*hub_, device);
    EXPECT_TRUE(p.ok()) << p.error();
    if (!p.ok()) return nullptr;
    EXPECT_TRUE((*p)->announcement());
    EXPECT_FALSE((*p)->send(Kind::kRootState, TestPeer::rootState("r", tree_, "", 0, 0, entries)));
    EXPECT_TRUE((*p)->sync());
    return std::move(*p);
  }

  index::DB& db() { return hub_->engine().db(); }
  std::shared_ptr<root> Root() { return hub_->engine().rootByID("r"); }
  std::shared_ptr<sender> Sender(const std::string& device = "edge") {
    auto p = hub_->peerOf(device);
    return p ? p->senderOf("r") : nullptr;
  }

  // A record without a file on disk (so it travels without content).
  uint64_t Append(const std::string& path, std::string origin = "local",
                  index::Op op = index::Op::kPut) {
    index::Entry e{.Root = "r", .Path = path, .Size = 1, .Hash = hash::Sum(path)};
    index::Record rec = localRecord("r", op, e);
    rec.Origin = std::move(origin);
    EXPECT_FALSE(db().AppendRecord(&rec, op == index::Op::kDelete ? nullptr : &e));
    return rec.Seq;
  }

  void SetSeqs(uint64_t sent, uint64_t acked) {
    ASSERT_FALSE(db().SetSentSeq("edge", "r", sent));
    ASSERT_FALSE(db().SetAckedSeq("edge", "r", acked));
  }

  // Runs one drain and returns the Change frames it sent.
  std::vector<wire::Change> Drain(TestPeer& edge, const std::string& device = "edge") {
    auto s = Sender(device);
    EXPECT_TRUE(s);
    if (!s) return {};
    EXPECT_FALSE(s->drain());
    EXPECT_TRUE(edge.sync());
    std::vector<wire::Change> out;
    for (const auto& f : edge.drain()) {
      if (f.kind != Kind::kChange) continue;
      wire::Change ch;
      EXPECT_TRUE(ch.ParseFromString(f.payload));
      out.push_back(std::move(ch));
    }
    return out;
  }

  static std::vector<uint64_t> Seqs(const std::vector<wire::Change>& chs) {
    std::vector<uint64_t> out;
    for (const auto& c : chs) out.push_back(c.seq());
    return out;
  }

  uint64_t SentSeq(const std::string& device = "edge") {
    return db().GetPeer(device, "r").value_or(index::PeerState{}).SentSeq;
  }

  TempDir dir_;
  std::string tree_;
  std::unique_ptr<TestHub> hub_;
  std::unique_ptr<TestPeer> edge_;
};

TEST_F(SenderTest, SendsInBatchesOf256) {
  // Record 256 is skipped, so the advance marker after 255 shows where the first batch
  // ended; the second batch carries the other 44.
  for (int i = 1; i <= 300; ++i) {
    Append("f" + std::to_string(i), i == 256 ? "relay:edge" : "local");
  }
  auto chs = Drain(*edge_);
  ASSERT_EQ(chs.size(), 300u);
  for (int i = 0; i < 255; ++i) EXPECT_EQ(chs[i].seq(), uint64_t(i + 1));
  EXPECT_EQ(chs[255].seq(), 256u);
  EXPECT_EQ(chs[255].op(), kOpAdvance);
  EXPECT_EQ(chs[255].path(), "");
  for (int i = 256; i < 300; ++i) EXPECT_EQ(chs[i].op(), wire::PUT);
  EXPECT_EQ(chs.back().seq(), 300u);
  EXPECT_EQ(SentSeq(), 300u);
}

TEST_F(SenderTest, UnacknowledgedWindow) {
  hub_->fillJournal("r", 4100, [](int i) { return "f" + std::to_string(i); });
  struct Case {
    const char* name;
    uint64_t sent, acked;
    std::vector<uint64_t> want;  // first and last seq sent
  };
  const Case cases[] = {
      {"4097 unacknowledged", 4097, 0, {}},
      {"4096 unacknowledged", 4096, 0, {4097, 4100}},
      // An acknowledgement ahead of what was sent is no huge window.
      {"acked ahead of sent", 4000, 4050, {4001, 4100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSeqs(c.sent, c.acked);
    auto chs = Drain(*edge_);
    if (c.want.empty()) {
      EXPECT_TRUE(chs.empty());
      EXPECT_EQ(SentSeq(), c.sent);
    } else {
      ASSERT_FALSE(chs.empty());
      EXPECT_EQ(chs.front().seq(), c.want[0]);
      EXPECT_EQ(chs.back().seq(), c.want[1]);
      EXPECT_EQ(SentSeq(), 4100u);
    }
  }
}

// The content of 600 incompressible files of 256 KiB is more than the peer may hold
// unacknowledged: the drain stops after the batch that passes the limit, and sends on
// once the peer has acknowledged the first batches.
TEST_F(SenderTest, UnacknowledgedContentHoldsTheDrain) {
  const int files = 600;
  for (int i = 0; i < files; ++i) {
    hub_->journalFile("r", fmt::format("big{:03}", i), Incompressible(262144, i));
  }
  SetSeqs(0, 0);
  auto first = Drain(*edge_);
  // Batches of 17 changes (4.25 MiB) until the 31st passes 128 MiB.
  int64_t bytes = 0;
  for (const auto& ch : first) bytes += static_cast<int64_t>(ch.inline_content().size());
  EXPECT_EQ(first.size(), 31u * 17);
  EXPECT_GT(bytes, kUnackedContentLimit);
  EXPECT_LE(bytes, kUnackedContentLimit + kBatchContentLimit + 262144);
  EXPECT_TRUE(Drain(*edge_).empty()) << "sent on without an acknowledgement";

  // Acknowledging three batches frees their content, and three more batches go.
  ASSERT_FALSE(db().SetAckedSeq("edge", "r", 3 * 17));
  auto more = Drain(*edge_);
  ASSERT_EQ(more.size(), 3u * 17);
  EXPECT_EQ(more.front().seq(), 31u * 17 + 1);
}

TEST_F(SenderTest, BatchEndsOnceItsContentPassesFourMiB) {
  // 4096 numbers in front, so that the window stops the drain after one batch.
  hub_->fillJournal("r", 4096, [](int i) { return "pad" + std::to_string(i); });
  for (int i = 0; i < 20; ++i) {
    hub_->journalFile("r", "big" + std::to_string(i), Incompressible(262144, i));
  }
  SetSeqs(4096, 0);
  auto chs = Drain(*edge_);
  // Sixteen bring the total to exactly 4194304, which does not end the batch.
  ASSERT_EQ(chs.size(), 17u);
  for (const auto& ch : chs) {
    EXPECT_EQ(ch.inline_content().size(), 262144u);
    EXPECT_FALSE(ch.zstd());
  }
  EXPECT_EQ(chs.back().seq(), 4096u + 17);
  EXPECT_EQ(SentSeq(), 4096u + 17);
  EXPECT_GE(hub_->engine().Metrics.BytesSent.load(), 17 * 262144);
}

TEST_F(SenderTest, InlineContentByKindAndSize) {
  const std::string text(4000, 'a');
  hub_->journalFile("r", "limit", Incompressible(262144, 1));
  hub_->journalFile("r", "over", Incompressible(262145, 2));
  hub_->journalFile("r", "text", text);
  hub_->journalFile("r", "small", std::string(511, 'b'));
  hub_->journalFile("r", "empty", "");
  // A file changed after it was journaled is sent from the version store, or without
  // content when the store lacks it.
  index::Record kept = hub_->journalFile("r", "kept", "old kept");
  ASSERT_TRUE(hub_->engine().vstore().Put("old kept").ok());
  hub_->journalFile("r", "lost", "old lost");
  {
    std::ofstream(tree_ + "/kept") << "new";
    std::ofstream(tree_ + "/lost") << "new";
  }
  // Symbolic links go with their target text when it still has the journaled hash.
  for (const char* name : {"link", "moved"}) {
    ASSERT_EQ(::symlink("target", (tree_ + "/" + name).c_str()), 0);
    index::Entry e{.Root = "r",
                   .Path = name,
                   .Kind = index::Kind::kSymlink,
                   .Size = 6,
                   .Hash = hash::Sum("target")};
    index::Record rec = localRecord("r", index::Op::kPut, e);
    ASSERT_FALSE(db().AppendRecord(&rec, &e));
  }
  ASSERT_EQ(::unlink((tree_ + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (tree_ + "/moved").c_str()), 0);

  std::map<std::string, wire::Change> byPath;
  for (auto& ch : Drain(*edge_)) byPath[ch.path()] = std::move(ch);
  EXPECT_EQ(byPath["limit"].inline_content().size(), 262144u);
  EXPECT_TRUE(byPath["over"].inline_content().empty());
  EXPECT_EQ(byPath["over"].hash(), hash::Sum(Incompressible(262145, 2)));
  EXPECT_TRUE(byPath["text"].zstd());
  EXPECT_EQ(decompress(byPath["text"].inline_content()).value_or(""), text);
  EXPECT_FALSE(byPath["small"].zstd());
  EXPECT_EQ(byPath["small"].inline_content(), std::string(511, 'b'));
  EXPECT_EQ(byPath["empty"].inline_content(), "");
  EXPECT_EQ(byPath["kept"].inline_content(), "old kept");
  EXPECT_EQ(byPath["kept"].hash(), kept.Hash);
  EXPECT_EQ(byPath["lost"].inline_content(), "");
  EXPECT_EQ(byPath["link"].inline_content(), "target");
  EXPECT_EQ(byPath["link"].kind(), wire::SYMLINK);
  EXPECT_EQ(byPath["moved"].inline_content(), "");
}

TEST_F(SenderTest, SkipsRelayedSupersededAndUnsendableRecords) {
  struct Row {
    std::string path;
    std::string origin = "local";
    index::Op op = index::Op::kPut;
  };
  // Records 1, 3, 7 and 8 do not go to edge; the walk ends on 8, so a marker covers it.
  const std::vector<Row> rows = {
      {"a"},                               // 1: superseded by 5
      {"b", "relay:other"},                // 2: another device's relay goes out
      {std::string("bad\xff", 4)},         // 3: not UTF-8, cannot be encoded
      {"c", "local", index::Op::kDelete},  // 4
      {"a"},                               // 5
      {"d"},                               // 6
      {"e", "relay:edge"},                 // 7: came from this very peer
      {"f", "relay:edge"},                 // 8
  };
  for (const Row& r : rows) Append(r.path, r.origin, r.op);
  auto chs = Drain(*edge_);
  ASSERT_EQ(Seqs(chs), (std::vector<uint64_t>{2, 4, 5, 6, 8}));
  EXPECT_EQ(chs[0].origin(), "relay:other");
  EXPECT_EQ(chs[1].op(), wire::DELETE);
  EXPECT_EQ(chs.back().op(), kOpAdvance);
  EXPECT_EQ(SentSeq(), 8u);
  EXPECT_EQ(hub_->countLog("msg=\"record cannot be encoded; skipped\" root=r seq=3"), 1);

  // The relayed records go to every other peer.
  auto other = Join("other");
  ASSERT_TRUE(other);
  auto toOther = Drain(*other, "other");
  ASSERT_EQ(Seqs(toOther), (std::vector<uint64_t>{4, 5, 6, 7, 8}));
  EXPECT_EQ(toOther[3].origin(), "relay:edge");
}

TEST_F(SenderTest, GitStateTooLargeForAFrameIsSkipped) {
  index::Record big{.Root = "r", .Op = index::Op::kGit, .Path = ".", .Origin = "local"};
  big.Payload = std::string(transport::kMaxFrameLength, 'g');
  ASSERT_FALSE(db().AppendRecord(&big, nullptr));
  index::Record small{.Root = "r", .Op = index::Op::kGit, .Path = "sub", .Origin = "local"};
  small.Payload = "state";
  ASSERT_FALSE(db().AppendRecord(&small, nullptr));
  auto chs = Drain(*edge_);
  ASSERT_EQ(Seqs(chs), (std::vector<uint64_t>{2}));
  EXPECT_EQ(chs[0].inline_content(), "state");
  EXPECT_EQ(hub_->countLog("msg=\"record too large for a frame; skipped\" root=r seq=1"), 1);
  EXPECT_FALSE(edge_->hotClosed());
}

TEST_F(SenderTest, SeedingSendsFilesWithoutContentUntilCaughtUp) {
  auto seeder = Join("seeder", 3);
  ASSERT_TRUE(seeder);
  ASSERT_TRUE(Sender("seeder")->seeding());
  hub_->journalFile("r", "a", "content");
  auto chs = Drain(*seeder, "seeder");
  ASSERT_EQ(chs.size(), 1u);
  EXPECT_EQ(chs[0].inline_content(), "");
  EXPECT_EQ(chs[0].hash(), hash::Sum("content"));
  // The drain went on until it found nothing more: caught up.
  EXPECT_FALSE(Sender("seeder")->seeding());
  hub_->journalFile("r", "b", "more");
  chs = Drain(*seeder, "seeder");
  ASSERT_EQ(chs.size(), 1u);
  EXPECT_EQ(chs[0].inline_content(), "more");
}

TEST_F(SenderTest, ReadyStartsTheSenderAndWakeUpsDrainIt) {
  ASSERT_FALSE(edge_->send(Kind::kReady, wire::Ping()));
  ASSERT_TRUE(edge_->sync());
  hub_->journalFile("r", "a", "x");
  Root()->call([r = Root()] { r->wakeSenders(); });
  auto ch = edge_->waitFor<wire::Change>(Kind::kChange);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->path(), "a");
  EXPECT_TRUE(WaitUntil([&] { return SentSeq() == 1; }));
}

TEST_F(SenderTest, AckSetsAncestorsWhereTheEntryStillHoldsTheHash) {
  index::Record a = hub_->journalFile("r", "a", "a1");
  index::Record b = hub_->journalFile("r", "b", "b1");
  index::Record c = hub_->journalFile("r", "c", "c1");
  index::Record d = hub_->journalFile("r", "d", "d1");
  Append("gone", "local", index::Op::kDelete);                  // 5
  index::Record later = hub_->journalFile("r", "later", "l1");  // 6: past the ack
  // b changed here after it was journaled.
  index::Entry bNow = *db().GetEntry("r", "b").value();
  bNow.Hash = hash::Sum("b2");
  ASSERT_FALSE(db().PutEntry(&bNow));

  ASSERT_FALSE(edge_->send(Kind::kAck, TestPeer::ack("r", 5, {"c"})));
  ASSERT_TRUE(WaitUntil([&] { return db().GetPeer("edge", "r")->AckedSeq == 5; }));
  Root()->call([] {});
  auto ancestor = [&](const char* path) { return db().GetEntry("r", path).value()->Ancestor; };
  EXPECT_EQ(ancestor("a"), a.Hash);
  EXPECT_TRUE(db().WasAgreed("r", "a", a.Hash));
  EXPECT_EQ(ancestor("b"), "");
  EXPECT_EQ(ancestor("c"), "");  // conflicted on the peer
  EXPECT_EQ(ancestor("d"), d.Hash);
  EXPECT_EQ(ancestor("later"), "");
  (void)b;
  (void)c;
  (void)later;

  // The same sequence again with a conflicted path only clears that path's ancestor.
  ASSERT_FALSE(edge_->send(Kind::kAck, TestPeer::ack("r", 5, {"a"})));
  ASSERT_TRUE(WaitUntil([&] { return ancestor("a").empty(); }));
  EXPECT_EQ(ancestor("d"), d.Hash);
  EXPECT_EQ(db().GetPeer("edge", "r")->AckedSeq, 5u);

  // An acknowledgement past the end of the journal counts up to its end.
  ASSERT_FALSE(edge_->send(Kind::kAck, TestPeer::ack("r", 1000)));
  ASSERT_TRUE(WaitUntil([&] { return db().GetPeer("edge", "r")->AckedSeq == 6; }));
  // And an older one changes nothing.
  ASSERT_FALSE(edge_->send(Kind::kAck, TestPeer::ack("r", 2)));
  ASSERT_TRUE(edge_->sync());
  Root()->call([] {});
  Root()->call([] {});
  EXPECT_EQ(db().GetPeer("edge", "r")->AckedSeq, 6u);
}

// A session can end after the peer applied records but before their Ack arrived here
// (the Ack was lost with the session, or this device stopped first): the next session's
// announcement takes the peer's applied sequence as that Ack.
TEST_F(SenderTest, ANewSessionTakesWhatThePeerAppliedAsAcknowledged) {
  index::Record a = hub_->journalFile("r", "a", "a1");
  index::Record b = hub_->journalFile("r", "b", "b1");
  hub_->journalFile("r", "c", "c1");
  edge_->close();
  ASSERT_TRUE(WaitUntil([&] { return hub_->engine().peerList().empty(); }));

  auto again = TestPeer::Dial(*hub_, "edge");
  ASSERT_TRUE(again.ok()) << again.error();
  edge_ = std::move(*again);
  ASSERT_TRUE(edge_->announcement());
  ASSERT_FALSE(edge_->send(Kind::kRootState, TestPeer::rootState("r", tree_, "", 0, 2)));
  ASSERT_TRUE(edge_->sync());
  ASSERT_TRUE(WaitUntil([&] { return db().GetPeer("edge", "r")->AckedSeq == 2; }));
  Root()->call([] {});
  auto ancestor = [&](const char* path) { return db().GetEntry("r", path).value()->Ancestor; };
  EXPECT_EQ(ancestor("a"), a.Hash);
  EXPECT_EQ(ancestor("b"), b.Hash);
  EXPECT_EQ(ancestor("c"), "");
  EXPECT_EQ(SentSeq(), 2u);
}

// While the root's actor is held up, a new session's applied sequence is not yet stored
// as acknowledged: stored before the ancestors it covers, a stop in between would lose
// them for good (the next session would find nothing left to agree).
TEST_F(SenderTest, ANewSessionStoresTheAcknowledgementOnlyWithItsAncestors) {
  index::Record a = hub_->journalFile("r", "a", "a1");
  hub_->journalFile("r", "b", "b1");
  edge_->close();
  ASSERT_TRUE(WaitUntil([&] { return hub_->engine().peerList().empty(); }));

  // The actor waits for go; it is released however the case ends.
  struct Hold {
    std::promise<void> go;
    bool released = false;
    void release() {
      if (!released) go.set_value();
      released = true;
    }
    ~Hold() { release(); }
  } hold;
  Root()->enqueue([held = hold.go.get_future().share()] { held.wait(); });

  auto again = TestPeer::Dial(*hub_, "edge");
  ASSERT_TRUE(again.ok()) << again.error();
  edge_ = std::move(*again);
  ASSERT_TRUE(edge_->announcement());
  ASSERT_FALSE(edge_->send(Kind::kRootState, TestPeer::rootState("r", tree_, "", 0, 1)));
  ASSERT_TRUE(edge_->sync());
  EXPECT_EQ(SentSeq(), 1u);
  EXPECT_EQ(db().GetPeer("edge", "r")->AckedSeq, 0u);
  EXPECT_EQ(db().GetEntry("r", "a").value()->Ancestor, "");

  hold.release();
  EXPECT_TRUE(WaitUntil([&] { return db().GetPeer("edge", "r")->AckedSeq == 1; }));
  EXPECT_EQ(db().GetEntry("r", "a").value()->Ancestor, a.Hash);
  EXPECT_EQ(db().GetEntry("r", "b").value()->Ancestor, "");
}

// Journal records 1 to n over ten paths, so that compaction has something to remove.
void FillJournal(TestHub& hub, int n) {
  ASSERT_EQ(hub.fillJournal("r", n, [](int i) { return "p" + std::to_string((i + 1) % 10); }),
            uint64_t(n));
}

TEST_F(SenderTest, CompactionRunsToTheLowestConnectedPeer) {
  FillJournal(*hub_, 12000);
  auto other = Join("other");
  ASSERT_TRUE(other);
  auto r = Root();
  auto pe = hub_->peerOf("edge");
  auto po = hub_->peerOf("other");
  std::vector<uint64_t> steps;
  r->call([&] {
    r->onAckStep(pe, TestPeer::ack("r", 12000));  // other has acked nothing: no compaction
    steps.push_back(r->compactedTo());
    r->onAckStep(po, TestPeer::ack("r", 100));
    steps.push_back(r->compactedTo());
  });
  Root()->call([] {});
  steps.push_back(r->compactedTo());
  EXPECT_EQ(steps, (std::vector<uint64_t>{0, 100, 100}));
  auto left = db().RecordsAfter("r", 0, 100000);
  ASSERT_TRUE(left.ok());
  // Records up to 100 that a later record of their path supersedes are gone.
  EXPECT_EQ(left->front().Seq, 91u);
  EXPECT_EQ(left->size(), 12000u - 90);
}

TEST_F(SenderTest, CompactionOfALongRangeRunsInSteps) {
  FillJournal(*hub_, 12000);
  auto r = Root();
  auto pe = hub_->peerOf("edge");
  std::vector<uint64_t> steps;
  r->call([&] {
    r->onAckStep(pe, TestPeer::ack("r", 12000));
    steps.push_back(r->compactedTo());
  });
  for (int i = 0; i < 3; ++i) r->call([&] { steps.push_back(r->compactedTo()); });
  EXPECT_EQ(steps, (std::vector<uint64_t>{5000, 10000, 12000, 12000}));
  auto left = db().RecordsAfter("r", 0, 100000);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->size(), 10u);  // the newest record of each path stays
}

}  // namespace
}  // namespace velbrook::engine
