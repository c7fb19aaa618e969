// Barriers and conflict resolution against a real engine, with the test acting as the
// peer over real loopback sessions: probes and their replies, Flush and Settle lag
// rules, and resolutions whose peer side cannot be had.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "sync/internal/engine/codec.h"
#include "sync/internal/engine/errors.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/remote.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/engine/tests/testpeer.h"
#include "sync/internal/engine/tests/testutil.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {
namespace {

using namespace testpeer;

// A barrier run on a thread of its own while the test plays the peer.
class Background {
 public:
  explicit Background(std::function<BarrierResult()> f)
      : t_([this, f = std::move(f)] { res_ = f(); }) {}
  ~Background() {
    if (t_.joinable()) t_.join();
  }
  BarrierResult Join() {
    t_.join();
    return res_;
  }

 private:
  BarrierResult res_;
  std::thread t_;
};

class BarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = dir_.mkdir("tree");
    Config c = OneRootConfig(dir_.path("hub"), tree_);
    c.Placement.LowWaterBytes = 1 << 20;  // whatever the test machine's free space
    auto h = TestHub::Start(std::move(c));
    ASSERT_TRUE(h.ok()) << h.error();
    hub_ = std::move(*h);
  }
  void TearDown() override {
    peers_.clear();
    hub_.reset();
  }

  // A connected peer; it shares the root "r" when share is set.
  TestPeer& Join(const std::string& device, bool share = true) {
    auto p = TestPeer::Dial(*hub_, device);
    EXPECT_TRUE(p.ok()) << p.error();
    if (!p.ok()) std::abort();
    EXPECT_TRUE((*p)->announcement());
    if (share) {
      EXPECT_FALSE((*p)->send(Kind::kRootState, TestPeer::rootState("r", tree_)));
    }
    EXPECT_TRUE((*p)->sync());
    EXPECT_TRUE(hub_->peerOf(device));
    if (share) {
      EXPECT_TRUE(WaitUntil([&] { return hub_->peerOf(device)->senderOf("r") != nullptr; }));
    }
    peers_.push_back(std::move(*p));
    return *peers_.back();
  }

  // Answers the next probe of the hub with seq; the probe as received.
  static wire::Probe Answer(TestPeer& p, std::optional<uint64_t> seq) {
    auto pr = p.waitFor<wire::Probe>(Kind::kProbe);
    EXPECT_TRUE(pr);
    if (!pr) return {};
    if (seq) {
      wire::ProbeReply rep;
      rep.set_id(pr->id());
      rep.set_root_id(pr->root_id());
      rep.set_seq(*seq);
      EXPECT_FALSE(p.send(Kind::kProbeReply, rep));
    }
    return *pr;
  }

  Engine& E() { return hub_->engine(); }
  index::DB& db() { return E().db(); }
  base::Context ctx_ = base::Context::Background();

  TempDir dir_;
  std::string tree_;
  std::unique_ptr<TestHub> hub_;
  std::vector<std::unique_ptr<TestPeer>> peers_;
};

TEST_F(BarrierTest, ProbesCarryEngineWideIdsAndLateRepliesAreDropped) {
  TestPeer& edge = Join("edge");

  // Unanswered: the limit ends Settle with lag 0.
  Background first([&] { return E().Settle(ctx_, "r", 300ms); });
  wire::Probe p1 = Answer(edge, std::nullopt);
  BarrierResult r1 = first.Join();
  EXPECT_TRUE(base::Is(r1.err, kWaitTimeout)) << r1.err;
  EXPECT_EQ(r1.lag, 0u);
  EXPECT_EQ(p1.id(), 1u);
  EXPECT_EQ(p1.root_id(), "r");

  // The late reply finds nobody waiting and changes nothing; the session goes on.
  wire::ProbeReply late;
  late.set_id(p1.id());
  late.set_root_id("r");
  late.set_seq(99);
  ASSERT_FALSE(edge.send(Kind::kProbeReply, late));
  ASSERT_TRUE(edge.sync());

  Background second([&] { return E().Settle(ctx_, "r", 10s); });
  wire::Probe p2 = Answer(edge, 0);
  BarrierResult r2 = second.Join();
  EXPECT_FALSE(r2.err) << r2.err;
  EXPECT_EQ(r2.lag, 0u);
  EXPECT_EQ(p2.id(), 2u);
}

TEST_F(BarrierTest, AnswersProbesWithTheJournalOrZeroForAnUnknownRoot) {
  TestPeer& edge = Join("edge");
  hub_->journalFile("r", "a.txt", "one");
  hub_->journalFile("r", "b.txt", "two");
  const uint64_t seq = db().CurrentSeq("r").value_or(0);
  ASSERT_EQ(seq, 2u);

  struct Case {
    uint64_t id;
    std::string root;
    uint64_t want;
  };
  for (const Case& c : {Case{7, "elsewhere", 0}, Case{8, "r", seq}}) {
    wire::Probe pr;
    pr.set_id(c.id);
    pr.set_root_id(c.root);
    ASSERT_FALSE(edge.send(Kind::kProbe, pr));
    auto rep = edge.waitFor<wire::ProbeReply>(Kind::kProbeReply);
    ASSERT_TRUE(rep) << c.root;
    EXPECT_EQ(rep->id(), c.id);
    EXPECT_EQ(rep->root_id(), c.root);
    EXPECT_EQ(rep->seq(), c.want) << c.root;
  }
}

TEST_F(BarrierTest, BarriersWaitOnlyForPeersSharingTheRoot) {
  Join("outsider", /*share=*/false);
  BarrierResult none = E().Flush(ctx_, "r", 300ms);
  EXPECT_TRUE(base::Is(none.err, kOffline)) << none.err;
  EXPECT_EQ(none.lag, 0u);
  EXPECT_TRUE(base::Is(E().Flush(ctx_, "nope", 300ms).err, kUnknownRoot));

  // Settle does not ask it either: whatever its journal holds never comes here.
  BarrierResult s = E().Settle(ctx_, "r", 10s);
  EXPECT_TRUE(base::Is(s.err, kOffline)) << s.err;

  TestPeer& edge = Join("edge");
  hub_->journalFile("r", "a.txt", "one");
  hub_->journalFile("r", "b.txt", "two");
  BarrierResult lagging = E().Flush(ctx_, "r", 300ms);
  EXPECT_TRUE(base::Is(lagging.err, kWaitTimeout)) << lagging.err;
  EXPECT_EQ(lagging.lag, 2u);

  ASSERT_FALSE(edge.send(Kind::kAck, TestPeer::ack("r", 1)));
  ASSERT_TRUE(edge.sync());
  ASSERT_TRUE(WaitUntil(
      [&] { return db().GetPeer("edge", "r").value_or(index::PeerState{}).AckedSeq == 1; }));
  EXPECT_EQ(E().Flush(ctx_, "r", 300ms).lag, 1u);

  ASSERT_FALSE(edge.send(Kind::kAck, TestPeer::ack("r", 2)));
  BarrierResult done = E().Flush(ctx_, "r", 10s);
  EXPECT_FALSE(done.err) << done.err;
  EXPECT_EQ(done.lag, 0u);
}

TEST_F(BarrierTest, SettleWaitsForPendingFetches) {
  TestPeer& edge = Join("edge");
  const std::string big(300 * 1024, 'x');
  const std::string other(300 * 1024, 'y');
  std::vector<std::pair<std::string, std::string>> files = {{"big1.bin", big}, {"big2.bin", other}};
  uint64_t seq = 0;
  for (const auto& [path, content] : files) {
    wire::Change ch;
    ch.set_root_id("r");
    ch.set_seq(++seq);
    ch.set_path(path);
    ch.set_kind(wire::FILE);
    ch.set_hash(hash::Sum(content));
    ch.set_size(static_cast<int64_t>(content.size()));
    ch.set_origin("local");
    ASSERT_FALSE(edge.send(Kind::kChange, ch));
  }
  std::map<std::string, uint64_t> requests;  // path -> request id
  for (size_t i = 0; i < files.size(); ++i) {
    auto req = edge.waitFor<wire::ContentRequest>(Kind::kContentRequest, kWait, /*bulk=*/true);
    ASSERT_TRUE(req);
    requests[req->path()] = req->id();
  }
  // The sequences are in step, so what is left is the fetches.
  const uint64_t applied = db().GetPeer("edge", "r").value_or(index::PeerState{}).AppliedPeerSeq;
  Background waiting([&] { return E().Settle(ctx_, "r", 300ms); });
  Answer(edge, applied);
  BarrierResult r = waiting.Join();
  EXPECT_TRUE(base::Is(r.err, kWaitTimeout)) << r.err;
  EXPECT_EQ(r.lag, 2u);

  // Settle finishes once the content has arrived, and the files are there.
  Background finishing([&] { return E().Settle(ctx_, "r", 10s); });
  Answer(edge, seq);
  for (const auto& [path, content] : files) {
    const std::string h = hash::Sum(content);
    for (size_t off = 0; off < content.size(); off += kContentChunk) {
      Compressed c = compress(std::string_view(content).substr(off, kContentChunk));
      wire::ContentData d;
      d.set_id(requests[path]);
      d.set_hash(h);
      d.set_data(c.bytes);
      d.set_zstd(c.zstd);
      ASSERT_FALSE(edge.sendBulk(Kind::kContentData, d));
    }
    wire::ContentData last;
    last.set_id(requests[path]);
    last.set_hash(h);
    last.set_last(true);
    ASSERT_FALSE(edge.sendBulk(Kind::kContentData, last));
  }
  BarrierResult ok = finishing.Join();
  EXPECT_FALSE(ok.err) << ok.err;
  EXPECT_EQ(ok.lag, 0u);
  for (const auto& [path, content] : files) {
    EXPECT_EQ(Read(tree_ + "/" + path), content) << path;
  }
}

TEST_F(BarrierTest, ABusyActorDoesNotHoldABarrierPastItsLimit) {
  TestPeer& edge = Join("edge");
  hub_->journalFile("r", "a.txt", "one");
  std::shared_ptr<root> r = E().rootByID("r");
  ASSERT_TRUE(r);

  struct Case {
    std::string name;
    std::function<BarrierResult()> run;
    bool probes;
    uint64_t lag;
  };
  const std::vector<Case> cases = {
      {"flush", [&] { return E().Flush(ctx_, "r", 300ms); }, false, 1},
      {"settle", [&] { return E().Settle(ctx_, "r", 300ms); }, true, 0},
  };
  for (const Case& c : cases) {
    // The actor runs one closure that ends only when the test lets it (or after a
    // long bound, so that a barrier stuck behind it fails instead of hanging).
    auto release = std::make_shared<base::DoneSignal>();
    r->enqueue([release] { release->WaitFor(30s); });
    Background barrier(c.run);
    if (c.probes) Answer(edge, 0);
    BarrierResult res = barrier.Join();
    EXPECT_FALSE(release->done()) << c.name << " waited for the actor";
    release->Raise();
    EXPECT_TRUE(base::Is(res.err, kWaitTimeout)) << c.name << ": " << res.err;
    EXPECT_EQ(res.lag, c.lag) << c.name;
  }
}

class ResolveTest : public BarrierTest {
 protected:
  // An open content conflict on path whose local side is the current entry.
  int64_t Conflict(const std::string& path, const std::string& bHash, const std::string& bDevice) {
    auto en = db().GetEntry("r", path).value_or(std::nullopt);
    EXPECT_TRUE(en);
    index::Conflict c;
    c.Root = "r";
    c.Path = path;
    c.Kind = "content";
    c.AHash = en ? en->Hash : "";
    c.BHash = bHash;
    c.ADevice = "hub";
    c.BDevice = bDevice;
    auto id = db().AddConflict(&c);
    EXPECT_TRUE(id.ok());
    return id.value_or(0);
  }
  bool Open(int64_t id) {
    for (const auto& c : db().OpenConflicts("r").value_or(std::vector<index::Conflict>{})) {
      if (c.ID == id) return true;
    }
    return false;
  }
};

TEST_F(ResolveTest, TakingAnUnobtainablePeerSideFailsAndKeepsTheConflictOpen) {
  hub_->journalFile("r", "doc.txt", "ours\n");
  int64_t id = Conflict("doc.txt", hash::Sum("theirs\n"), "gone-device");
  base::Error err = E().Resolve(id, "b");
  EXPECT_TRUE(base::Is(err, kOffline)) << err;
  EXPECT_TRUE(Open(id));
  EXPECT_EQ(Read(tree_ + "/doc.txt"), "ours\n");
}

TEST_F(ResolveTest, TakingThePeerSideKeepsTheExecutableBit) {
  hub_->journalFile("r", "run.sh", "echo ours\n");
  ASSERT_EQ(::chmod((tree_ + "/run.sh").c_str(), 0755), 0);
  auto en = db().GetEntry("r", "run.sh").value_or(std::nullopt);
  ASSERT_TRUE(en);
  en->Executable = true;
  ASSERT_FALSE(db().PutEntry(&*en));
  auto stored = E().vstore().Put("echo theirs\n");
  ASSERT_TRUE(stored.ok());
  int64_t id = Conflict("run.sh", *stored, "edge");

  ASSERT_FALSE(E().Resolve(id, "b"));
  EXPECT_FALSE(Open(id));
  EXPECT_EQ(Read(tree_ + "/run.sh"), "echo theirs\n");
  struct stat st;
  ASSERT_EQ(::stat((tree_ + "/run.sh").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  auto after = db().GetEntry("r", "run.sh").value_or(std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Executable);
}

// The peer's file where a directory is here: taking the peer's side replaces the
// directory, which goes only as the peer's delete of it would.
TEST_F(ResolveTest, TakingThePeerSideOfATypeConflictReplacesADirectory) {
  TestPeer& edge = Join("edge");
  const std::string dir = tree_ + "/d";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  index::Entry d{.Root = "r", .Path = "d", .Kind = index::Kind::kDir};
  ASSERT_FALSE(db().PutEntry(&d));
  Write(dir + "/mine.txt", "made here\n");

  const std::string theirs = "the peer's file\n";
  wire::Change ch;
  ch.set_root_id("r");
  ch.set_seq(1);
  ch.set_path("d");
  ch.set_kind(wire::FILE);
  ch.set_size(static_cast<int64_t>(theirs.size()));
  ch.set_hash(hash::Sum(theirs));
  ch.set_inline_content(theirs);
  ch.set_origin("local");
  ASSERT_FALSE(edge.send(Kind::kChange, ch));
  std::optional<index::Conflict> c;
  ASSERT_TRUE(WaitUntil([&] {
    c = db().OpenConflictFor("r", "d").value_or(std::nullopt);
    return c.has_value();
  }));
  EXPECT_EQ(c->Kind, "type");
  EXPECT_EQ(c->AHash, "dir");

  // A file made here below the directory keeps it, and the conflict stays open.
  EXPECT_TRUE(E().Resolve(c->ID, "b"));
  EXPECT_TRUE(Open(c->ID));
  EXPECT_EQ(Read(dir + "/mine.txt"), "made here\n");

  // Without it, the directory gives way to the peer's file, fetched from the peer.
  ASSERT_EQ(::unlink((dir + "/mine.txt").c_str()), 0);
  ASSERT_FALSE(E().Resolve(c->ID, "b"));
  auto req = edge.waitFor<wire::ContentRequest>(Kind::kContentRequest, kWait, /*bulk=*/true);
  ASSERT_TRUE(req) << "the peer's side was not asked for";
  EXPECT_EQ(req->path(), "d");
  wire::ContentData data;
  data.set_id(req->id());
  data.set_hash(req->hash());
  data.set_data(theirs);
  data.set_last(true);
  ASSERT_FALSE(edge.sendBulk(Kind::kContentData, data));
  EXPECT_TRUE(WaitUntil([&] { return Read(dir) == theirs; }));
  EXPECT_FALSE(Open(c->ID));
  auto after = db().GetEntry("r", "d").value_or(std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Kind, index::Kind::kFile);
  EXPECT_EQ(after->Hash, hash::Sum(theirs));
  EXPECT_FALSE(db().GetEntry("r", "d/mine.txt").value_or(std::nullopt));
}

TEST_F(ResolveTest, OtherChoicesOnlyMarkTheConflict) {
  hub_->journalFile("r", "doc.txt", "ours\n");
  const uint64_t seq = db().CurrentSeq("r").value_or(0);
  int64_t id = Conflict("doc.txt", hash::Sum("theirs\n"), "edge");
  ASSERT_FALSE(E().Resolve(id, "x"));
  EXPECT_FALSE(Open(id));
  EXPECT_EQ(db().CurrentSeq("r").value_or(0), seq);
  EXPECT_EQ(Read(tree_ + "/doc.txt"), "ours\n");
  EXPECT_TRUE(base::Is(E().Resolve(id, "a"), kConflictNotFound));
}

}  // namespace
}  // namespace velbrook::engine
