// Content fetching and serving over real loopback sockets: a real engine with a
// temporary root and state.db on one side, and on the other either the test itself
// reading ContentRequest frames and writing ContentData frames, or a second engine
// that serves the content from its own root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "sync/internal/engine/codec.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/engine/tests/sessions.h"
#include "sync/internal/engine/tests/testutil.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transport::Kind;

std::string Random(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Text-like content that compresses well.
std::string Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "line of text " + std::to_string(s.size() % 97) + "\n";
  s.resize(n);
  return s;
}

// Every temporary file of the writer below dir.
std::vector<std::string> Temps(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(apply::kTempPrefix)) {
      out.push_back(it->path().string());
    }
  }
  return out;
}

wire::Change FileChange(const std::string& path, std::string_view content) {
  wire::Change ch;
  ch.set_root_id("r");
  ch.set_path(path);
  ch.set_kind(wire::FILE);
  ch.set_hash(hash::Sum(content));
  ch.set_size(static_cast<int64_t>(content.size()));
  ch.set_origin("local");
  return ch;
}

// The far end of a peer session: the test's own side of both lanes.
struct Far {
  std::unique_ptr<transport::Conn> hot;
  std::unique_ptr<transport::Conn> bulk;

  template <typename M>
  M Expect(Kind kind) {
    M m;
    auto f = bulk->Recv();
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message());
    if (!f.ok()) return m;
    EXPECT_EQ(f->kind, kind);
    EXPECT_TRUE(m.ParseFromString(f->payload));
    return m;
  }
  wire::ContentRequest Request() { return Expect<wire::ContentRequest>(Kind::kContentRequest); }
  wire::ContentData Data() { return Expect<wire::ContentData>(Kind::kContentData); }

  // No frame arrives on the bulk lane within d.
  bool Quiet(base::Duration d) {
    bulk->socket().SetReadDeadline(base::Clock::now() + d);
    auto f = bulk->Recv();
    bulk->socket().SetReadDeadline(std::nullopt);
    return !f.ok() && base::Is(f.error(), base::kTimeout);
  }

  // The next Ack on the hot lane, skipping other frames; none within d.
  std::optional<wire::Ack> Ack(base::Duration d = 10s) {
    for (;;) {
      hot->socket().SetReadDeadline(base::Clock::now() + d);
      auto f = hot->Recv();
      hot->socket().SetReadDeadline(std::nullopt);
      if (!f.ok()) return std::nullopt;
      wire::Ack a;
      if (f->kind == Kind::kAck && a.ParseFromString(f->payload)) return a;
    }
  }

  void Send(const wire::ContentData& d) { ASSERT_FALSE(bulk->Send(Kind::kContentData, d)); }
  void Last(uint64_t id, const std::string& hash) {
    wire::ContentData d;
    d.set_id(id);
    d.set_hash(hash);
    d.set_last(true);
    Send(d);
  }
  void Chunk(uint64_t id, const std::string& hash, std::string_view data) {
    Compressed c = compress(data);
    wire::ContentData d;
    d.set_id(id);
    d.set_hash(hash);
    d.set_data(c.bytes);
    d.set_zstd(c.zstd);
    Send(d);
  }
  // The content in 1 MiB chunks, then the final message.
  void Serve(uint64_t id, std::string_view content, const std::string& hash) {
    for (size_t off = 0; off < content.size(); off += kContentChunk) {
      Chunk(id, hash, content.substr(off, kContentChunk));
    }
    Last(id, hash);
  }
  void Error(uint64_t id, const std::string& text) {
    wire::ContentData d;
    d.set_id(id);
    d.set_last(true);
    d.set_error(text);
    Send(d);
  }
};

// A peer record of an engine over two loopback TCP pairs. The peer is not started:
// a pump stands in for its bulk-lane reader, handing ContentData to onContentData and
// ContentRequest to serveContent.
struct Link {
  std::shared_ptr<peer> p;
  Far far;
  transport::Conn* bulk = nullptr;  // the peer's own bulk lane, read by the pump
  std::thread pump;

  Link(Engine* e, const std::string& device) {
    SessionEnds s = MakeSession(device, "zuri");
    bulk = s.session.bulk.get();
    far.hot = std::move(s.hot);
    far.bulk = std::move(s.bulk);
    p = peer::newPeer(e, std::move(s.session));
    pump = std::thread([this] {
      for (;;) {
        auto f = bulk->Recv();
        if (!f.ok()) return;
        if (f->kind == Kind::kContentData) {
          wire::ContentData d;
          if (d.ParseFromString(f->payload)) p->onContentData(d);
        } else if (f->kind == Kind::kContentRequest) {
          wire::ContentRequest req;
          if (req.ParseFromString(f->payload)) p->serveContent(req);
        }
      }
    });
  }
  ~Link() { Close(); }
  void Close() {
    if (p) p->close();
    far.hot->Close();
    far.bulk->Close();
    if (pump.joinable()) pump.join();
  }
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("fetch-test");
    tree_ = dir_ / "tree";
    fs::create_directories(tree_);
  }
  void TearDown() override {
    if (r_ && link_) {
      std::shared_ptr<peer> p = link_->p;
      r_->call([this, p] { r_->dropFetchesFor(p.get()); });
    }
    link_.reset();
    if (e_) e_->Stop();
    r_.reset();
    e_.reset();
    fs::remove_all(dir_);
  }

  Config Cfg(const fs::path& tree, const fs::path& state, const std::string& device) {
    Config c;
    c.DeviceID = device;
    c.Role = "hub";
    c.StateDir = state.string();
    c.Roots = {{"r", tree.string(), {}, {"*.log"}}};
    c.NoWatch = true;
    c.Trace = true;
    c.Logger = base::Logger([this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_.append(l);
      log_ += "\n";
    });
    return c;
  }

  std::unique_ptr<Engine> StartEngine(const fs::path& tree, const fs::path& state,
                                      const std::string& device) {
    auto e = Engine::New(Cfg(tree, state, device));
    EXPECT_TRUE(e.ok()) << e.error().message();
    if (!e.ok()) return nullptr;
    EXPECT_FALSE((*e)->Start(base::Context::Background()));
    auto r = (*e)->rootByID("r");
    auto done = std::make_shared<base::DoneSignal>();
    r->call([r, done] { r->requestScan(".", [done] { done->Raise(); }); });
    EXPECT_TRUE(done->WaitFor(60s));
    return std::move(*e);
  }

  void Start() {
    e_ = StartEngine(tree_, dir_ / "state", "dev");
    ASSERT_TRUE(e_);
    r_ = e_->rootByID("r");
    link_ = std::make_unique<Link>(e_.get(), "peer1");
  }

  void Run(std::function<void()> f) {
    r_->call([f = std::move(f)] { f(); });
  }
  std::shared_ptr<fetch> StartFetch(const wire::Change& ch,
                                    const std::optional<index::Entry>& local = std::nullopt) {
    std::shared_ptr<fetch> f;
    Run([&] {
      r_->startFetch(link_->p, ch, local);
      f = r_->pendingFetchFor(ch.path());
    });
    return f;
  }
  std::shared_ptr<fetch> Pending(const std::string& path) {
    std::shared_ptr<fetch> f;
    Run([&] { f = r_->pendingFetchFor(path); });
    return f;
  }
  // Waits until the path has no pending fetch and the actor ran what came before.
  void WaitSettled(const std::string& path) {
    ASSERT_TRUE(WaitUntil([&] { return Pending(path) == nullptr; }));
    Run([] {});
  }
  std::optional<index::Entry> Entry(const std::string& path) {
    auto got = e_->db().GetEntry("r", path);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::nullopt;
  }
  void PutEntry(const std::string& path, std::string_view content, const char* placement,
                bool onDisk) {
    if (onDisk) Write(tree_ / path, content);
    index::Entry en;
    en.Root = "r";
    en.Path = path;
    en.Size = static_cast<int64_t>(content.size());
    en.Hash = hash::Sum(content);
    en.Ancestor = en.Hash;
    en.Placement = placement;
    if (onDisk) en.MtimeNS = DiskMtime(tree_ / path);
    ASSERT_FALSE(e_->db().PutEntry(&en));
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  fs::path dir_;
  fs::path tree_;
  std::unique_ptr<Engine> e_;
  std::shared_ptr<root> r_;
  std::unique_ptr<Link> link_;
  std::mutex mu_;
  std::string log_;
};

// Writes: the requested content is written in place with receipt, entry and agreed
// hash, whatever its size and compression.
TEST_F(FetchTest, FetchedContentIsWrittenWithReceiptEntryAndAgreedHash) {
  Start();
  struct Case {
    const char* name;
    std::string content;
    bool executable;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"one-byte", "x", false},
      {"511-text", Text(511), false},
      {"512-text", Text(512), true},
      {"512-random", Random(512), false},
      {"exactly-one-chunk", Text(kContentChunk), false},
      {"chunk-and-a-half", Random(kContentChunk + kContentChunk / 2), false},
      // Written back and dropped from the page cache step by step as it arrives.
      {"text-past-two-writeback-steps", Text(2 * kWritebackStep + 12345), false},
      {"random-past-three-writeback-steps", Random(3 * kWritebackStep + 1), false},
  };
  int64_t applied = e_->Metrics.RemoteApplied.load();
  int64_t fetches = e_->Metrics.ContentFetches.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("sub/") + c.name + ".bin";
    wire::Change ch = FileChange(path, c.content);
    ch.set_executable(c.executable);
    ch.set_mtime_ns(1'600'000'000'123'456'789);
    ASSERT_TRUE(StartFetch(ch));
    wire::ContentRequest req = link_->far.Request();
    EXPECT_GT(req.id(), 0u);
    EXPECT_EQ(req.root_id(), "r");
    EXPECT_EQ(req.path(), path);
    EXPECT_EQ(req.hash(), ch.hash());
    EXPECT_EQ(req.chunk_hashes_size(), 0);
    EXPECT_EQ(Temps(tree_).size(), 1u);
    link_->far.Serve(req.id(), c.content, ch.hash());
    WaitSettled(path);

    EXPECT_EQ(Read(tree_ / path), c.content);
    struct stat st;
    ASSERT_EQ(::lstat((tree_ / path).c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & 0777), c.executable ? 0755u : 0644u);
    EXPECT_EQ(mtimeNS(st), ch.mtime_ns());
    auto en = Entry(path);
    ASSERT_TRUE(en);
    EXPECT_EQ(en->Kind, index::Kind::kFile);
    EXPECT_EQ(en->Hash, ch.hash());
    EXPECT_EQ(en->Ancestor, ch.hash());
    EXPECT_EQ(en->Size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ(en->MtimeNS, mtimeNS(st));
    EXPECT_EQ(en->Executable, c.executable);
    EXPECT_EQ(en->Placement, index::kPlacementPresent);
    auto rc = e_->db().GetReceipt("r", path);
    ASSERT_TRUE(rc.ok() && *rc);
    EXPECT_EQ((*rc)->Hash, ch.hash());
    EXPECT_EQ((*rc)->Size, static_cast<int64_t>(c.content.size()));
    EXPECT_EQ((*rc)->MtimeNS, mtimeNS(st));
    EXPECT_EQ((*rc)->Executable, c.executable);
    EXPECT_GT((*rc)->AppliedNS, 0);
    EXPECT_TRUE(e_->db().WasAgreed("r", path, ch.hash()));
    EXPECT_TRUE(Temps(tree_).empty());
  }
  const auto n = static_cast<int64_t>(std::size(cases));
  EXPECT_EQ(e_->Metrics.RemoteApplied.load() - applied, n);
  EXPECT_EQ(e_->Metrics.ContentFetches.load() - fetches, n);
}

TEST_F(FetchTest, RequestIdsCountUpFromOne) {
  Start();
  StartFetch(FileChange("a", "1"));
  StartFetch(FileChange("b", "2"));
  EXPECT_EQ(link_->far.Request().id(), 1u);
  EXPECT_EQ(link_->far.Request().id(), 2u);
}

TEST_F(FetchTest, SameHashTwiceSendsOneRequest) {
  Start();
  wire::Change ch = FileChange("same.txt", "content");
  auto first = StartFetch(ch);
  auto second = StartFetch(ch);
  EXPECT_EQ(first, second);
  StartFetch(FileChange("marker.txt", "m"));
  EXPECT_EQ(link_->far.Request().path(), "same.txt");
  EXPECT_EQ(link_->far.Request().path(), "marker.txt");  // no second request for same.txt
  EXPECT_EQ(Temps(tree_).size(), 2u);
}

TEST_F(FetchTest, SupersededFetchLeavesOnlyTheNewOne) {
  Start();
  wire::Change oldCh = FileChange("doc.txt", "old content");
  wire::Change newCh = FileChange("doc.txt", "new content");
  auto oldF = StartFetch(oldCh);
  wire::ContentRequest r1 = link_->far.Request();
  auto newF = StartFetch(newCh);
  wire::ContentRequest r2 = link_->far.Request();
  EXPECT_NE(r1.id(), r2.id());
  EXPECT_EQ(r2.hash(), newCh.hash());
  EXPECT_TRUE(oldF->canceled);
  EXPECT_EQ(Temps(tree_).size(), 1u);
  // The superseded request's reply is ignored; the new one is written.
  link_->far.Serve(r1.id(), "old content", oldCh.hash());
  link_->far.Serve(r2.id(), "new content", newCh.hash());
  WaitSettled("doc.txt");
  EXPECT_EQ(Read(tree_ / "doc.txt"), "new content");
  EXPECT_TRUE(Temps(tree_).empty());
}

TEST_F(FetchTest, CancelRemovesTheTempFileAndRevertsHydrating) {
  Start();
  // One stub (no file on disk) and one file present on disk, both marked hydrating.
  PutEntry("stub.bin", "stub content", index::kPlacementHydrating, false);
  PutEntry("present.bin", "present content", index::kPlacementHydrating, true);
  wire::Change a = FileChange("stub.bin", "stub content");
  wire::Change b = FileChange("present.bin", "newer content");
  StartFetch(a);
  StartFetch(b);
  wire::ContentRequest ra = link_->far.Request();
  link_->far.Request();
  EXPECT_EQ(Temps(tree_).size(), 2u);
  Run([&] {
    r_->cancelFetch("stub.bin");
    r_->cancelFetch("present.bin");
    r_->cancelFetch("never-fetched");
  });
  EXPECT_TRUE(Temps(tree_).empty());
  EXPECT_FALSE(Pending("stub.bin"));
  EXPECT_EQ(Entry("stub.bin")->Placement, index::kPlacementStub);
  EXPECT_EQ(Entry("present.bin")->Placement, index::kPlacementPresent);
  EXPECT_EQ(Read(tree_ / "present.bin"), "present content");
  // A late reply for the cancelled request changes nothing.
  link_->far.Serve(ra.id(), "stub content", a.hash());
  StartFetch(FileChange("after.txt", "z"));
  wire::ContentRequest rz = link_->far.Request();
  link_->far.Serve(rz.id(), "z", hash::Sum("z"));
  WaitSettled("after.txt");
  EXPECT_FALSE(fs::exists(tree_ / "stub.bin"));
  EXPECT_TRUE(Temps(tree_).empty());
}

TEST_F(FetchTest, FailedRepliesLeaveNoTempFileAndRevertHydrating) {
  Start();
  struct Case {
    const char* name;
    std::function<void(Far&, uint64_t, const std::string& hash)> reply;
    const char* logged;
  };
  const Case cases[] = {
      {"peer error", [](Far& f, uint64_t id, const std::string&) { f.Error(id, "not found"); },
       "content: not found"},
      {"error after data",
       [](Far& f, uint64_t id, const std::string& h) {
         f.Chunk(id, h, "part");
         f.Error(id, "read failed");
       },
       "content: read failed"},
      {"corrupt zstd",
       [](Far& f, uint64_t id, const std::string& h) {
         wire::ContentData d;
         d.set_id(id);
         d.set_hash(h);
         d.set_data("definitely not a zstd frame");
         d.set_zstd(true);
         f.Send(d);
         f.Last(id, h);
       },
       "zstd"},
      {"chunk inflating past 1 MiB",
       [](Far& f, uint64_t id, const std::string& h) {
         wire::ContentData d;
         d.set_id(id);
         d.set_hash(h);
         d.set_data(compress(std::string(kContentChunk + 1, '\0')).bytes);
         d.set_zstd(true);
         f.Send(d);
         f.Last(id, h);
       },
       "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("fail/") + c.name;
    PutEntry(path, "wanted", index::kPlacementHydrating, false);
    wire::Change ch = FileChange(path, "wanted");
    StartFetch(ch);
    wire::ContentRequest req = link_->far.Request();
    c.reply(link_->far, req.id(), ch.hash());
    WaitSettled(path);
    EXPECT_TRUE(Temps(tree_).empty());
    EXPECT_FALSE(fs::exists(tree_ / path));
    EXPECT_EQ(Entry(path)->Placement, index::kPlacementStub);
    std::string log = Log();
    EXPECT_NE(log.find("fetch failed"), std::string::npos);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // No retry follows an error.
    EXPECT_TRUE(link_->far.Quiet(200ms));
  }
}

TEST_F(FetchTest, DataForAnUnknownIdIsIgnored) {
  Start();
  wire::Change ch = FileChange("k.txt", "known");
  StartFetch(ch);
  wire::ContentRequest req = link_->far.Request();
  link_->far.Chunk(req.id() + 100, ch.hash(), "intruder");
  link_->far.Last(req.id() + 100, ch.hash());
  link_->far.Error(req.id() + 101, "boom");
  link_->far.Serve(req.id(), "known", ch.hash());
  WaitSettled("k.txt");
  EXPECT_EQ(Read(tree_ / "k.txt"), "known");
  EXPECT_EQ(Log().find("fetch failed"), std::string::npos);
}

TEST_F(FetchTest, HashMismatchIsRetriedThreeTimesThenGivenUp) {
  Start();
  PutEntry("m.bin", "the real content", index::kPlacementHydrating, false);
  wire::Change ch = FileChange("m.bin", "the real content");
  StartFetch(ch);
  std::vector<uint64_t> ids;
  base::Clock::time_point last{};
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    wire::ContentRequest req = link_->far.Request();
    auto at = base::Clock::now();
    if (attempt > 0) {
      EXPECT_GE(at - last, 900ms);
    }
    ids.push_back(req.id());
    EXPECT_EQ(req.hash(), ch.hash());
    link_->far.Serve(req.id(), "something else", ch.hash());
    last = base::Clock::now();
    WaitSettled("m.bin");
    EXPECT_TRUE(Temps(tree_).empty());
    EXPECT_EQ(Entry("m.bin")->Placement, index::kPlacementStub);
  }
  EXPECT_TRUE(link_->far.Quiet(2500ms));  // given up: no fifth request
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 4u);
  EXPECT_FALSE(fs::exists(tree_ / "m.bin"));
  EXPECT_NE(Log().find("fetched content hash mismatch; retrying"), std::string::npos);
}

TEST_F(FetchTest, RetryThatFindsAPendingFetchDoesNothing) {
  Start();
  wire::Change ch = FileChange("r.bin", "right");
  StartFetch(ch);
  wire::ContentRequest req = link_->far.Request();
  link_->far.Serve(req.id(), "wrong", ch.hash());
  WaitSettled("r.bin");
  // A newer change for the path starts its own fetch before the retry is due.
  wire::Change newer = FileChange("r.bin", "newer");
  StartFetch(newer);
  wire::ContentRequest req2 = link_->far.Request();
  EXPECT_EQ(req2.hash(), newer.hash());
  EXPECT_TRUE(link_->far.Quiet(1500ms));
  link_->far.Serve(req2.id(), "newer", newer.hash());
  WaitSettled("r.bin");
  EXPECT_EQ(Read(tree_ / "r.bin"), "newer");
}

TEST_F(FetchTest, ContentLongerThanAnnouncedIsNotWrittenPastTheSize) {
  Start();
  wire::Change ch = FileChange("long.bin", "short");
  StartFetch(ch);
  wire::ContentRequest req = link_->far.Request();
  link_->far.Serve(req.id(), "short" + std::string(3 * kContentChunk, 'x'), ch.hash());
  WaitSettled("long.bin");
  EXPECT_FALSE(fs::exists(tree_ / "long.bin"));
  EXPECT_TRUE(Temps(tree_).empty());
  EXPECT_NE(Log().find("fetched content hash mismatch"), std::string::npos);
}

TEST_F(FetchTest, DroppedPeerLosesEveryFetchAndHydratingReverts) {
  Start();
  PutEntry("d/one", "one", index::kPlacementHydrating, false);
  PutEntry("d/two", "two", index::kPlacementHydrating, true);
  StartFetch(FileChange("d/one", "one"));
  StartFetch(FileChange("d/two", "two v2"));
  Link other(e_.get(), "peer2");
  Run([&] { r_->startFetch(other.p, FileChange("d/three", "three"), std::nullopt); });
  wire::ContentRequest r1 = link_->far.Request();
  EXPECT_EQ(Temps(tree_).size(), 3u);

  Run([&] { r_->dropFetchesFor(link_->p.get()); });
  EXPECT_FALSE(Pending("d/one"));
  EXPECT_FALSE(Pending("d/two"));
  EXPECT_TRUE(Pending("d/three"));  // asked of another peer
  EXPECT_EQ(Temps(tree_).size(), 1u);
  EXPECT_EQ(Entry("d/one")->Placement, index::kPlacementStub);
  EXPECT_EQ(Entry("d/two")->Placement, index::kPlacementPresent);
  link_->far.Serve(r1.id(), "one", hash::Sum("one"));
  Run([&] { r_->dropFetchesFor(other.p.get()); });
  EXPECT_TRUE(Temps(tree_).empty());
  size_t count = 1;
  Run([&] { count = r_->pendingFetchCount(); });
  EXPECT_EQ(count, 0u);
}

TEST_F(FetchTest, NoFetchStartsForAClosedPeerOrAnUnstageablePath) {
  Start();
  Write(tree_ / "plain", "a regular file, not a folder");
  fs::create_directories(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", tree_ / "link");
  for (const char* path : {"plain/x", "link/x"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(StartFetch(FileChange(path, "content")));
  }
  EXPECT_NE(Log().find("stage temp failed"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  link_->p->close();
  EXPECT_FALSE(StartFetch(FileChange("ok.txt", "content")));
  EXPECT_TRUE(Temps(tree_).empty());
}

TEST_F(FetchTest, LocalEditDuringTheFetchIsKept) {
  Start();
  PutEntry("edit.txt", "base", index::kPlacementPresent, true);
  wire::Change ch = FileChange("edit.txt", "theirs");
  StartFetch(ch, Entry("edit.txt"));
  wire::ContentRequest req = link_->far.Request();
  // Edited here while the content is on the way; the engine has not seen it yet.
  Write(tree_ / "edit.txt", "mine, longer than before");
  link_->far.Serve(req.id(), "theirs", ch.hash());
  WaitSettled("edit.txt");
  EXPECT_EQ(Read(tree_ / "edit.txt"), "mine, longer than before");
  EXPECT_TRUE(Temps(tree_).empty());
  EXPECT_EQ(Entry("edit.txt")->Hash, hash::Sum("mine, longer than before"));
  EXPECT_FALSE(e_->db().WasAgreed("r", "edit.txt", ch.hash()));
}

TEST_F(FetchTest, LocalEditAlreadyIndexedIsKept) {
  Start();
  PutEntry("edit.txt", "base", index::kPlacementPresent, true);
  // Indexed as a local change: hash differs from the ancestor.
  Write(tree_ / "edit.txt", "mine");
  Run([&] { r_->processLocal("edit.txt", true); });
  ASSERT_NE(Entry("edit.txt")->Hash, Entry("edit.txt")->Ancestor);
  wire::Change ch = FileChange("edit.txt", "theirs");
  StartFetch(ch, Entry("edit.txt"));
  wire::ContentRequest req = link_->far.Request();
  link_->far.Serve(req.id(), "theirs", ch.hash());
  WaitSettled("edit.txt");
  EXPECT_EQ(Read(tree_ / "edit.txt"), "mine");
  EXPECT_TRUE(Temps(tree_).empty());
  auto conflict = e_->db().OpenConflictFor("r", "edit.txt");
  ASSERT_TRUE(conflict.ok() && *conflict);
  EXPECT_EQ((*conflict)->Kind, "content");
  EXPECT_EQ((*conflict)->AHash, hash::Sum("mine"));
  EXPECT_EQ((*conflict)->BHash, ch.hash());
}

TEST_F(FetchTest, ForcedFetchWritesOverALocalEdit) {
  Start();
  PutEntry("f.txt", "base", index::kPlacementPresent, true);
  // An old edit, so that indexing it keeps no copy; only the overwrite does.
  Write(tree_ / "f.txt", "mine");
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 30);
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(old);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, (tree_ / "f.txt").c_str(), ts, 0), 0);
  Run([&] { r_->processLocal("f.txt", true); });
  ASSERT_FALSE(e_->vstore().Has(hash::Sum("mine")));
  wire::Change ch = FileChange("f.txt", "theirs");
  auto f = StartFetch(ch, Entry("f.txt"));
  ASSERT_TRUE(f);
  Run([&] { f->force = true; });
  wire::ContentRequest req = link_->far.Request();
  link_->far.Serve(req.id(), "theirs", ch.hash());
  WaitSettled("f.txt");
  EXPECT_EQ(Read(tree_ / "f.txt"), "theirs");
  EXPECT_EQ(Entry("f.txt")->Hash, ch.hash());
  EXPECT_TRUE(Temps(tree_).empty());
  // The replaced local edit is kept as a version.
  auto kept = e_->vstore().Get(hash::Sum("mine"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, "mine");
}

TEST_F(FetchTest, HydrationWritesOnlyWhileTheEntryIsHydrating) {
  Start();
  PutEntry("h/keep.bin", "hydrated", index::kPlacementHydrating, false);
  PutEntry("h/gone.bin", "hydrated", index::kPlacementHydrating, false);
  for (const char* path : {"h/keep.bin", "h/gone.bin"}) {
    auto f = StartFetch(FileChange(path, "hydrated"));
    ASSERT_TRUE(f);
    Run([&] { f->force = f->hydrate = true; });
  }
  wire::ContentRequest keep = link_->far.Request();
  wire::ContentRequest gone = link_->far.Request();
  // Meanwhile the second path was written here.
  PutEntry("h/gone.bin", "local file", index::kPlacementPresent, true);
  link_->far.Serve(keep.id(), "hydrated", hash::Sum("hydrated"));
  link_->far.Serve(gone.id(), "hydrated", hash::Sum("hydrated"));
  WaitSettled("h/keep.bin");
  WaitSettled("h/gone.bin");
  EXPECT_EQ(Read(tree_ / "h/keep.bin"), "hydrated");
  EXPECT_EQ(Entry("h/keep.bin")->Placement, index::kPlacementPresent);
  EXPECT_EQ(Read(tree_ / "h/gone.bin"), "local file");
  EXPECT_TRUE(Temps(tree_).empty());
}

TEST_F(FetchTest, ReconcileAndSQLiteFetchesWriteNothingThemselves) {
  Start();
  PutEntry("merge.txt", "base", index::kPlacementPresent, true);
  wire::Change m = FileChange("merge.txt", "theirs");
  m.set_seq(7);
  Run([&] { r_->startFetchReconcile(link_->p, m, *Entry("merge.txt")); });
  auto f = Pending("merge.txt");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->reconcile);
  EXPECT_EQ(f->ackSeq, 7u);
  wire::Change db = FileChange("app.db", "SQLite format 3");
  db.set_origin("sqlite");
  StartFetch(db);
  wire::ContentRequest r1 = link_->far.Request();
  wire::ContentRequest r2 = link_->far.Request();
  link_->far.Serve(r1.id(), "theirs", m.hash());
  link_->far.Serve(r2.id(), "SQLite format 3", db.hash());
  WaitSettled("merge.txt");
  WaitSettled("app.db");
  EXPECT_TRUE(Temps(tree_).empty());
  // Reconciliation, not the fetch, decides what becomes of merge.txt.
  EXPECT_TRUE(e_->traceLines("merge.txt").empty() ||
              e_->traceLines("merge.txt").back().find("fetch done") == std::string::npos);
}

// A remote change without inline content: its acknowledgement waits for the fetch and
// then reports how the fetch ended.
TEST_F(FetchTest, AcknowledgementWaitsForTheFetchAndReportsItsOutcome) {
  Start();
  PutEntry("edited.txt", "base", index::kPlacementPresent, true);
  struct Case {
    const char* name;
    std::string path;
    // Answers the request; the outcome the Ack of seq 1 reports ("" applied).
    std::function<void(Link&, const wire::ContentRequest&)> answer;
    std::optional<std::string> conflicted;  // none: no Ack at all
    std::string onDisk;
  };
  const Case cases[] = {
      {"written", "w.txt",
       [](Link& l, const wire::ContentRequest& req) {
         l.far.Serve(req.id(), "theirs", req.hash());
       },
       "", "theirs"},
      {"peer error", "e.txt",
       [](Link& l, const wire::ContentRequest& req) { l.far.Error(req.id(), "gone"); }, "e.txt",
       ""},
      {"local edit", "edited.txt",
       [this](Link& l, const wire::ContentRequest& req) {
         Write(tree_ / "edited.txt", "mine, edited meanwhile");
         l.far.Serve(req.id(), "theirs", req.hash());
       },
       "edited.txt", "mine, edited meanwhile"},
      {"dropped with its peer", "d.txt",
       [this](Link& l, const wire::ContentRequest&) {
         Run([&] { r_->dropFetchesFor(l.p.get()); });
       },
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link l(e_.get(), std::string("peer-") + c.name);
    wire::Change ch = FileChange(c.path, "theirs");
    ch.set_seq(1);
    if (auto en = Entry(c.path)) ch.set_ancestor(en->Hash);
    Run([&] { r_->applyRemote(l.p, ch); });
    wire::ContentRequest req = l.far.Request();
    EXPECT_EQ(req.path(), c.path);
    EXPECT_FALSE(l.far.Ack(100ms)) << "acknowledged before the content arrived";
    c.answer(l, req);
    if (c.conflicted) {
      auto ack = l.far.Ack();
      ASSERT_TRUE(ack);
      EXPECT_EQ(ack->applied_seq(), 1u);
      if (c.conflicted->empty()) {
        EXPECT_EQ(ack->conflicted_paths_size(), 0);
      } else {
        ASSERT_EQ(ack->conflicted_paths_size(), 1);
        EXPECT_EQ(ack->conflicted_paths(0), *c.conflicted);
      }
    } else {
      EXPECT_FALSE(l.far.Ack(300ms));
    }
    WaitSettled(c.path);
    EXPECT_TRUE(Temps(tree_).empty());
    if (c.onDisk.empty()) {
      EXPECT_FALSE(fs::exists(tree_ / c.path));
    } else {
      EXPECT_EQ(Read(tree_ / c.path), c.onDisk);
    }
  }
  auto conflict = e_->db().OpenConflictFor("r", "edited.txt");
  ASSERT_TRUE(conflict.ok() && *conflict);
  EXPECT_EQ((*conflict)->Kind, "content");
  EXPECT_EQ((*conflict)->AHash, hash::Sum("mine, edited meanwhile"));
  EXPECT_EQ((*conflict)->BHash, hash::Sum("theirs"));
  EXPECT_EQ((*conflict)->Ancestor, hash::Sum("base"));
}

TEST_F(FetchTest, SupersededFetchReportsItsOwnSequenceAsConflicted) {
  Start();
  wire::Change first = FileChange("s.txt", "first");
  first.set_seq(1);
  wire::Change second = FileChange("s.txt", "second");
  second.set_seq(2);
  Run([&] { r_->applyRemote(link_->p, first); });
  wire::ContentRequest r1 = link_->far.Request();
  Run([&] { r_->applyRemote(link_->p, second); });
  wire::ContentRequest r2 = link_->far.Request();
  EXPECT_NE(r1.id(), r2.id());
  auto ack = link_->far.Ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), 1u);
  ASSERT_EQ(ack->conflicted_paths_size(), 1);
  EXPECT_EQ(ack->conflicted_paths(0), "s.txt");
  EXPECT_EQ(Temps(tree_).size(), 1u);
  link_->far.Serve(r2.id(), "second", second.hash());
  ack = link_->far.Ack();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), 2u);
  EXPECT_EQ(ack->conflicted_paths_size(), 0);
  WaitSettled("s.txt");
  EXPECT_EQ(Read(tree_ / "s.txt"), "second");
}

TEST(FetchDecodeTest, ChunkDecodingIsBounded) {
  std::string plain = Text(kContentChunk);
  Compressed c = compress(plain);
  ASSERT_TRUE(c.zstd);
  auto exact = decompress(c.bytes, plain.size());
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, plain);
  EXPECT_FALSE(decompress(c.bytes, plain.size() - 1).ok());
  EXPECT_FALSE(decompress(c.bytes + c.bytes, plain.size()).ok());  // two frames
}

// Serving, answered by the engine to a request the test sends.
class ServeTest : public FetchTest {
 protected:
  std::vector<wire::ContentData> Ask(const std::string& path, const std::string& hash,
                                     const std::string& rootID = "r") {
    wire::ContentRequest req;
    req.set_id(++id_);
    req.set_root_id(rootID);
    req.set_path(path);
    req.set_hash(hash);
    EXPECT_FALSE(link_->far.bulk->Send(Kind::kContentRequest, req));
    std::vector<wire::ContentData> out;
    for (;;) {
      wire::ContentData d = link_->far.Data();
      EXPECT_EQ(d.id(), req.id());
      out.push_back(d);
      if (d.last() || d.id() == 0) break;
    }
    return out;
  }
  static std::string Joined(const std::vector<wire::ContentData>& msgs) {
    std::string out;
    for (const auto& d : msgs) {
      if (!d.zstd()) {
        out += d.data();
      } else if (auto plain = decompress(d.data()); plain.ok()) {
        out += *plain;
      }
    }
    return out;
  }
  uint64_t id_ = 0;
};

TEST_F(ServeTest, ChunksAndCompression) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<bool> zstd;  // per data message
  };
  // 1000 bytes whose compressed form is just at or just above nine tenths: random
  // bytes followed by zeros, split where the fastest level's frame passes 900 bytes.
  auto frameSize = [](const std::string& s) {
    std::string out(ZSTD_compressBound(s.size()), '\0');
    return ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 1);
  };
  std::string atLimit, overLimit;
  for (size_t k = 800; k < 1000; ++k) {
    std::string s = Random(k, 7) + std::string(1000 - k, '\0');
    if (frameSize(s) <= 900) atLimit = s;
    if (frameSize(s) > 900 && overLimit.empty()) overLimit = s;
  }
  ASSERT_FALSE(atLimit.empty());
  ASSERT_FALSE(overLimit.empty());
  const Case cases[] = {
      {"empty", "", {}},
      {"511", std::string(511, 'a'), {false}},
      {"512", std::string(512, 'a'), {true}},
      {"512-random", Random(512), {false}},
      {"nine-tenths", atLimit, {true}},
      {"over-nine-tenths", overLimit, {false}},
      {"one-chunk", Text(kContentChunk), {true}},
      {"chunk-plus-one", Text(kContentChunk + 1), {true, false}},
      {"two-random-chunks", Random(2 * kContentChunk), {false, false}},
  };
  Write(tree_ / "placeholder", "");
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("s/") + c.name;
    Write(tree_ / path, c.content);
    const std::string h = hash::Sum(c.content);
    int64_t sentBefore = e_->Metrics.BytesSent.load();
    auto msgs = Ask(path, h);
    ASSERT_EQ(msgs.size(), c.zstd.size() + 1);
    int64_t dataBytes = 0;
    for (size_t i = 0; i < c.zstd.size(); ++i) {
      EXPECT_EQ(msgs[i].zstd(), c.zstd[i]) << i;
      EXPECT_EQ(msgs[i].hash(), h);
      EXPECT_FALSE(msgs[i].last());
      EXPECT_TRUE(msgs[i].error().empty());
      dataBytes += static_cast<int64_t>(msgs[i].data().size());
    }
    const wire::ContentData& end = msgs.back();
    EXPECT_TRUE(end.last());
    EXPECT_TRUE(end.data().empty());
    EXPECT_EQ(end.hash(), h);
    EXPECT_TRUE(end.error().empty());
    EXPECT_EQ(Joined(msgs), c.content);
    EXPECT_EQ(e_->Metrics.BytesSent.load() - sentBefore, dataBytes);
  }
}

TEST_F(ServeTest, UnknownRootAndMissingContent) {
  Start();
  auto msgs = Ask("a.txt", hash::Sum("x"), "nope");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].last());
  EXPECT_EQ(msgs[0].error(), "unknown root");
  EXPECT_TRUE(msgs[0].hash().empty());
  msgs = Ask("missing.txt", hash::Sum("x"));
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].error(), "not found");
  msgs = Ask("missing.txt", "");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].error(), "not found");
}

TEST_F(ServeTest, MissingFileFallsBackToTheVersionStore) {
  Start();
  auto h = e_->vstore().Put("kept version");
  ASSERT_TRUE(h.ok());
  auto msgs = Ask("deleted.txt", *h);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(Joined(msgs), "kept version");
}

TEST_F(ServeTest, NothingOutsideTheRootOrOfAnExcludedClassIsServed) {
  Write(dir_ / "outside" / "secret.txt", "outside the root");
  Write(tree_ / "keys" / "id_ed25519", "private key");
  Write(tree_ / "node_modules" / "x.js", "dependency");
  Write(tree_ / "debug.log", "ignored by pattern");
  Write(tree_ / "data.db", std::string("SQLite format 3\0", 16) + std::string(600, 'd'));
  fs::create_symlink(dir_ / "outside" / "secret.txt", tree_ / "link.txt");
  fs::create_symlink(dir_ / "outside", tree_ / "linkdir");
  ASSERT_EQ(::mkfifo((tree_ / "fifo").c_str(), 0600), 0);
  Start();
  struct Case {
    std::string path;
    std::string content;  // what a leak would serve
  };
  const Case cases[] = {
      {"../outside/secret.txt", "outside the root"},
      {(dir_ / "outside" / "secret.txt").string(), "outside the root"},
      {"link.txt", "outside the root"},
      {"linkdir/secret.txt", "outside the root"},
      {"fifo", ""},
      {"keys/id_ed25519", "private key"},
      {"node_modules/x.js", "dependency"},
      {"debug.log", "ignored by pattern"},
      {"data.db", Read(tree_ / "data.db")},
      {".", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto msgs = Ask(c.path, hash::Sum(c.content));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].error(), "not found");
  }
  // With the content kept in the version store, the request is answered from there
  // by its hash, never from the file the path names.
  ASSERT_TRUE(e_->vstore().Put("stored copy").ok());
  for (const char* path : {"../outside/secret.txt", "link.txt", "keys/id_ed25519", "fifo"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Joined(Ask(path, hash::Sum("stored copy"))), "stored copy");
  }
}

TEST_F(ServeTest, ManyRequestsUseABoundedPool) {
  std::string content = Random(kContentChunk, 3);
  Write(tree_ / "big.bin", content);
  Start();
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  const int before = threads();
  constexpr int kRequests = 32;
  // Nothing reads the replies yet, so the serving workers block on the full lane;
  // the requests still all get queued.
  for (int i = 1; i <= kRequests; ++i) {
    wire::ContentRequest req;
    req.set_id(static_cast<uint64_t>(i));
    req.set_root_id("r");
    req.set_path("big.bin");
    req.set_hash(hash::Sum(content));
    link_->p->serveContent(req);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(threads() - before, 8 + 1);
  std::map<uint64_t, std::string> got;
  std::set<uint64_t> finished;
  while (finished.size() < static_cast<size_t>(kRequests)) {
    wire::ContentData d = link_->far.Data();
    if (d.id() == 0) break;
    if (d.last()) {
      finished.insert(d.id());
    } else {
      got[d.id()] += d.zstd() ? *decompress(d.data()) : d.data();
    }
  }
  EXPECT_EQ(finished.size(), static_cast<size_t>(kRequests));
  for (const auto& [id, data] : got) EXPECT_EQ(data, content) << id;
}

// Two engines joined by loopback sockets: one serves from its root, the other fetches.
TEST_F(FetchTest, FetchesFromAnotherEngine) {
  fs::path treeB = dir_ / "treeB";
  fs::create_directories(treeB);
  std::map<std::string, std::string> files = {
      {"empty", ""},
      {"small.txt", Text(511)},
      {"text.txt", Text(512)},
      {"one.bin", Random(kContentChunk, 5)},
      {"nested/two.bin", Text(2 * kContentChunk + 17)},
  };
  for (const auto& [path, content] : files) Write(treeB / path, content);
  auto server = StartEngine(treeB, dir_ / "stateB", "devB");
  ASSERT_TRUE(server);
  Start();
  // Join this engine's peer record for devB with devB's record for this engine.
  Link back(server.get(), "dev");
  std::thread relayToServer([&] {
    for (;;) {
      auto f = link_->far.bulk->Recv();
      if (!f.ok()) return;
      wire::ContentRequest req;
      if (f->kind == Kind::kContentRequest && req.ParseFromString(f->payload)) {
        back.p->serveContent(req);
      }
    }
  });
  std::thread relayToFetcher([&] {
    for (;;) {
      auto f = back.far.bulk->Recv();
      if (!f.ok()) return;
      wire::ContentData d;
      if (f->kind == Kind::kContentData && d.ParseFromString(f->payload)) {
        link_->p->onContentData(d);
      }
    }
  });
  for (const auto& [path, content] : files) StartFetch(FileChange(path, content));
  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path);
    WaitSettled(path);
    EXPECT_EQ(Read(tree_ / path), content);
    EXPECT_EQ(Entry(path)->Hash, hash::Sum(content));
  }
  EXPECT_TRUE(Temps(tree_).empty());
  EXPECT_GT(server->Metrics.BytesSent.load(), 0);
  link_->far.bulk->Close();
  back.far.bulk->Close();
  relayToServer.join();
  relayToFetcher.join();
  back.Close();
  back.p.reset();
  server->Stop();
}

}  // namespace
}  // namespace velbrook::engine
