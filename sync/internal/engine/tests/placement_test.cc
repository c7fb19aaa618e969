// Placement (which content is kept, stubs, hydration, eviction, last-used times) and
// the maintenance task, on a real engine with a temporary root, a real state.db and
// version store, real git repositories, and peers over loopback sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/process.h"
#include "base/timer.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/errors.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/engine/tests/remote_fixture.h"
#include "sync/internal/engine/tests/testpeer.h"
#include "sync/internal/engine/tests/testutil.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remotetest::Device;
using remotetest::FarEnd;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kSecondNS = 1'000'000'000;
constexpr int64_t kMinuteNS = 60 * kSecondNS;
constexpr int64_t kHourNS = 60 * kMinuteNS;
constexpr int64_t kDayNS = 24 * kHourNS;

void Git(const fs::path& dir, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.dir = dir.string();
  auto out = base::Run(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(out->status.success()) << out->err;
}

// A git repository at tree/rel with the given files added to its index.
void GitRepo(Device& d, const std::string& rel, const std::vector<std::string>& tracked) {
  fs::path dir = d.tree() / rel;
  fs::create_directories(dir);
  Git(dir, {"init", "-q"});
  for (const std::string& f : tracked) {
    fs::path p = dir / f;
    if (!fs::exists(p)) d.write(rel + "/" + f, "tracked " + f);
    Git(dir, {"add", "--", f});
  }
  d.onActor([&] { d.r().noteRepo(rel); });
}

wire::Change SizedChange(const std::string& path, int64_t size) {
  wire::Change ch;
  ch.set_root_id("r");
  ch.set_op(wire::PUT);
  ch.set_path(path);
  ch.set_kind(wire::FILE);
  ch.set_size(size);
  ch.set_hash(hash::Sum(path));
  return ch;
}

index::Entry StubEntry(const std::string& path, int64_t size = 10) {
  index::Entry e;
  e.Root = "r";
  e.Path = path;
  e.Kind = index::Kind::kFile;
  e.Size = size;
  e.MtimeNS = 1;
  e.Hash = hash::Sum(path);
  e.Ancestor = e.Hash;
  e.Placement = index::kPlacementStub;
  return e;
}

// The platform layers the tests move by hand, shared by a device's engine.
struct Platform {
  std::atomic<int64_t> free{-1};
  std::atomic<int64_t> now{0};  // 0: the real clock
  base::FakeTimers timers;

  std::function<void(Config&)> apply(std::function<void(Config&)> more = nullptr) {
    return [this, more](Config& c) {
      c.FreeBytes = [this](const std::string&) { return free.load(); };
      c.WallNowNS = [this] {
        int64_t n = now.load();
        return n != 0 ? n : NowNS();
      };
      c.Timers = &timers;
      if (more) more(c);
    };
  }
};

TEST(PlacementTextTest, UsedTimeRoundTrip) {
  struct Case {
    int64_t ns;
    std::string text;
  };
  const Case cases[] = {
      {1700000000 * kSecondNS + 500'000'000, "472222h13m20.5s"},
      {0, "0h0m0s"},
      {1, "0h0m0.000000001s"},
      {kHourNS + 2 * kMinuteNS + 3 * kSecondNS + 120'000'000, "1h2m3.12s"},
      {59 * kMinuteNS + 59 * kSecondNS + 999'999'999, "0h59m59.999999999s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatUsedTime(c.ns), c.text) << c.ns;
    EXPECT_EQ(parseUsedTime(c.text), c.ns) << c.text;
  }
  // Shorter forms of the same text parse too.
  EXPECT_EQ(parseUsedTime("13m20.5s"), 13 * kMinuteNS + 20 * kSecondNS + 500'000'000);
  EXPECT_EQ(parseUsedTime("5h"), 5 * kHourNS);
  for (std::string_view bad : {"", "abc", "12", "5x", "1.5h", "1s2m", "1h1h", "-1h", "1.s",
                               "0h0m1.0000000001s", "99999999999999999999h"}) {
    EXPECT_EQ(parseUsedTime(bad), 0) << bad;
  }
}

TEST(PlacementTextTest, UnitOf) {
  struct Case {
    std::string path, unit;
  };
  const Case cases[] = {
      {"A.app/Contents/x", "A.app"},
      {"x/B.key/Data/y", "x/B.key"},
      {"A.APP/x", "A.APP"},
      {"A.app", "A.app"},  // the last component is never tested
      {"dir/A.app", "dir/A.app"},
      {"Lib.Framework/Versions/A/lib", "Lib.Framework"},
      {"a/b.app.bak/c", "a/b.app.bak/c"},
      {"plain/sub/file.txt", "plain/sub/file.txt"},
      {"One.photoslibrary/Two.app/f", "One.photoslibrary"},
      {"file", "file"},
  };
  for (const Case& c : cases) EXPECT_EQ(unitOf(c.path), c.unit) << c.path;
}

TEST(PlacementTextTest, FreeBytesOfARealAndAMissingPath) {
  EXPECT_GT(freeBytes(fs::temp_directory_path().string()), 0);
  EXPECT_EQ(freeBytes("/nonexistent-velbrook-path/x"), -1);
}

TEST(PlacementTest, UnitOfOnDisk) {
  Platform pf;
  Device d("zuri", pf.apply());
  d.write("proj/package.json", "{}");
  d.write("proj/src/deep/a.js", "x");
  d.write("repo/package.json", "{}");
  fs::create_directories(d.tree() / "repo/.git");
  d.write("repo/sub/f.txt", "x");
  d.write("repo/lib/Makefile", "all:");
  d.write("repo/lib/x.c", "x");
  d.write("top.txt", "x");
  d.write("Cargo.toml", "");  // the root itself is never looked at
  struct Case {
    std::string path, unit;
  };
  const Case cases[] = {
      {"proj/src/deep/a.js", "proj"},
      {"proj/package.json", "proj"},
      {"repo/sub/f.txt", "repo/sub/f.txt"},  // .git ends the search before the marker
      {"repo/lib/x.c", "repo/lib"},
      {"top.txt", "top.txt"},
      {"other/dir/none.txt", "other/dir/none.txt"},
      {"proj/B.app/Contents/y", "proj/B.app"},
      {".", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.onActor([&] { return d.r().unitOfOnDisk(c.path); }), c.unit) << c.path;
  }
}

TEST(PlacementTest, WantContent) {
  Platform hubPf, zuriPf, anchorZuriPf;
  Device hub("hub", hubPf.apply());
  Device zuri("zuri", zuriPf.apply([](Config& c) { c.Roots[0].Pins = {"/pinned/", "repo/p"}; }));
  Device other("hub", anchorZuriPf.apply([](Config& c) { c.Placement.Anchor = "zuri"; }));
  Device zuriAnchor("zuri", anchorZuriPf.apply([](Config& c) { c.Placement.Anchor = "zuri"; }));

  GitRepo(zuri, "repo", {"big.bin", "p/t.txt", "a.psd"});
  zuri.onActor([&] {
    index::Entry e = StubEntry("present.bin", 200 * kMiB);
    e.Placement = index::kPlacementPresent;
    EXPECT_FALSE(zuri.db().PutEntry(&e));
    index::Entry s = StubEntry("stub.bin", 200 * kMiB);
    EXPECT_FALSE(zuri.db().PutEntry(&s));
  });

  const int64_t plenty = 20 * kGiB;
  struct Case {
    const char* name;
    Device* d;
    Platform* pf;
    int64_t free;
    std::string path;
    int64_t size;
    bool want;
    std::string reason;
  };
  const Case cases[] = {
      {"anchor keeps 5 GiB with 10 GiB left", &hub, &hubPf, 15 * kGiB + 1, "big.iso", 5 * kGiB,
       true, "anchor"},
      {"anchor short of space", &hub, &hubPf, 15 * kGiB - 1, "big.iso", 5 * kGiB, false,
       "low-water"},
      {"other device stubs 5 GiB", &zuri, &zuriPf, plenty, "big.iso", 5 * kGiB, false,
       "pinned:hub"},
      {"small file", &zuri, &zuriPf, plenty, "small.txt", 10, true, "zuri"},
      {"just below the lazy threshold", &zuri, &zuriPf, plenty, "n.bin", 100 * kMiB - 1, true,
       "zuri"},
      {"lazy size over a present entry", &zuri, &zuriPf, plenty, "present.bin", 200 * kMiB, true,
       "lazy-refresh"},
      {"lazy size without an entry", &zuri, &zuriPf, plenty, "new.bin", 200 * kMiB, false, "lazy"},
      {"lazy size over a stub", &zuri, &zuriPf, plenty, "stub.bin", 200 * kMiB, false, "lazy"},
      {"at the pinned threshold", &zuri, &zuriPf, plenty, "huge.bin", kGiB, false, "pinned:hub"},
      {"tracked by git", &zuri, &zuriPf, plenty, "repo/big.bin", 200 * kMiB, true, "tracked"},
      {"tracked by git, huge", &zuri, &zuriPf, plenty, "repo/big.bin", 5 * kGiB, true, "tracked"},
      {"untracked in a repository", &zuri, &zuriPf, plenty, "repo/other.bin", 200 * kMiB, false,
       "lazy"},
      {"a glob-like name is matched literally", &zuri, &zuriPf, plenty, "repo/*.psd", 200 * kMiB,
       false, "lazy"},
      {"pinned", &zuri, &zuriPf, plenty, "pinned/a.txt", 10, false, "pinned:hub"},
      {"pinned, nested", &zuri, &zuriPf, plenty, "pinned/x/y.txt", 10, false, "pinned:hub"},
      {"pinned and tracked: decided by size", &zuri, &zuriPf, plenty, "repo/p/t.txt", 10, true,
       "zuri"},
      {"pinned in a repository, untracked", &zuri, &zuriPf, plenty, "repo/p/u.txt", 10, false,
       "pinned:hub"},
      {"a pin prefix is not a folder prefix", &zuri, &zuriPf, plenty, "pinnedx.txt", 10, true,
       "zuri"},
      {"low-water for 2 bytes", &zuri, &zuriPf, 10 * kGiB + 1, "two.txt", 2, false, "low-water"},
      {"exactly at the low-water mark", &zuri, &zuriPf, 10 * kGiB + 2, "two.txt", 2, true, "zuri"},
      {"free-space query failing", &zuri, &zuriPf, -1, "two.txt", 2, true, "zuri"},
      {"configured anchor role", &zuriAnchor, &anchorZuriPf, plenty, "big.iso", 5 * kGiB, true,
       "anchor"},
      {"hub under a zuri anchor", &other, &anchorZuriPf, plenty, "big.iso", 5 * kGiB, false,
       "pinned:zuri"},
  };
  for (const Case& c : cases) {
    c.pf->free = c.free;
    wire::Change ch = SizedChange(c.path, c.size);
    wantAnswer got = c.d->onActor([&] { return c.d->r().wantContent(ch); });
    EXPECT_EQ(got.want, c.want) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
  EXPECT_NE(hub.log().find("low-water mark: not writing content"), std::string::npos);
}

TEST(PlacementTest, StubReplacesAPresentFileAndKeepsIt) {
  Platform pf;
  pf.free = 20 * kGiB;
  Device d("zuri", pf.apply());
  d.write("big.bin", "old content");
  index::Entry old = d.indexFile("big.bin", "");
  index::Receipt rc{"r", "big.bin", old.Hash, old.Size, old.MtimeNS, NowNS(), false};
  d.onActor([&] { EXPECT_FALSE(d.db().PutReceipt(rc)); });

  wire::Change ch = SizedChange("big.bin", 5 * kGiB);
  ch.set_mtime_ns(77);
  ch.set_executable(true);
  d.onActor([&] { d.r().stub(ch, old, "pinned:hub"); });

  EXPECT_FALSE(d.exists("big.bin"));
  auto e = d.entry("big.bin");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Placement, index::kPlacementStub);
  EXPECT_EQ(e->Size, 5 * kGiB);
  EXPECT_EQ(e->MtimeNS, 77);
  EXPECT_TRUE(e->Executable);
  EXPECT_EQ(e->Hash, ch.hash());
  EXPECT_EQ(e->Ancestor, ch.hash());
  EXPECT_TRUE(d.engine().vstore().Has(old.Hash));  // the replaced file is a version
  auto receipt = d.onActor([&] { return d.db().GetReceipt("r", "big.bin"); });
  ASSERT_TRUE(receipt.ok());
  EXPECT_FALSE(receipt->has_value());
  EXPECT_NE(d.log().find("msg=\"stub recorded\""), std::string::npos) << d.log();
  EXPECT_NE(d.log().find("reason=pinned:hub"), std::string::npos);

  // A stub of a path with no entry only records the entry.
  d.onActor([&] { d.r().stub(SizedChange("fresh.bin", 3), std::nullopt, "lazy"); });
  auto fresh = d.entry("fresh.bin");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Placement, index::kPlacementStub);
}

TEST(PlacementTest, StubLeavesNothingRecordedWhenTheFileCannotGo) {
  Platform pf;
  Device d("zuri", pf.apply());
  // The writer never goes through a linked folder, so the file cannot be removed.
  d.write("real/f.bin", "content");
  fs::create_directory_symlink("real", d.tree() / "ln");
  index::Entry old = d.indexFile("ln/f.bin", "");
  d.onActor([&] { d.r().stub(SizedChange("ln/f.bin", kGiB), old, "pinned:hub"); });
  EXPECT_TRUE(d.exists("real/f.bin"));
  auto e = d.entry("ln/f.bin");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, old);
  EXPECT_NE(d.log().find("stub: remove failed"), std::string::npos);
}

TEST(PlacementTest, HydrateErrors) {
  Platform pf;
  Device d("zuri", pf.apply());
  auto unknown = d.engine().Hydrate("nope", "a");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(base::Is(unknown.error(), kUnknownRoot));
  d.onActor([&] {
    index::Entry s = StubEntry("a");
    EXPECT_FALSE(d.db().PutEntry(&s));
  });
  auto offline = d.engine().Hydrate("r", "a");
  ASSERT_FALSE(offline.ok());
  EXPECT_TRUE(base::Is(offline.error(), kOffline));
  EXPECT_EQ(offline.error().message(), "offline");
  EXPECT_EQ(d.entry("a")->Placement, index::kPlacementStub);
}

TEST(PlacementTest, HydrateUnits) {
  Platform pf;
  pf.free = 20 * kGiB;
  Device d("zuri", pf.apply());
  FarEnd far;
  d.connect("hub", "hub", &far, /*adopt=*/true);
  ASSERT_TRUE(WaitUntil([&] { return !d.engine().Peers().empty(); }));

  d.write("proj/package.json", "{}");
  d.write("repo/package.json", "{}");
  fs::create_directories(d.tree() / "repo/.git");
  fs::create_directories(d.tree() / "A.app");
  d.onActor([&] {
    for (const char* p :
         {"proj/a.bin", "proj/sub/b.bin", "proj/hyd.bin", "projx/c.bin", "repo/x/f.bin",
          "repo/y.bin", "A.app/Contents/x", "A.app/y", "lone.bin", "full.bin"}) {
      index::Entry s = StubEntry(p, std::string_view(p) == "full.bin" ? 11 * kGiB : 10);
      if (std::string_view(p) == "proj/hyd.bin") s.Placement = index::kPlacementHydrating;
      EXPECT_FALSE(d.db().PutEntry(&s));
    }
    index::Entry present = StubEntry("proj/present.bin");
    present.Placement = index::kPlacementPresent;
    EXPECT_FALSE(d.db().PutEntry(&present));
    index::Entry dir;
    dir.Root = "r";
    dir.Path = "A.app";
    dir.Kind = index::Kind::kDir;
    dir.Placement = index::kPlacementPresent;
    EXPECT_FALSE(d.db().PutEntry(&dir));
  });

  auto hydrate = [&](const std::string& rel) {
    auto n = d.engine().Hydrate("r", rel);
    EXPECT_TRUE(n.ok()) << n.error();
    return n.ok() ? *n : -1;
  };
  // Every stub below the project folder, in path order; the hydrating and present
  // entries and the neighbouring folder are left alone.
  EXPECT_EQ(hydrate("proj/a.bin"), 2);
  std::set<std::string> requested;
  for (int i = 0; i < 2; ++i) {
    auto req = far.contentRequest();
    ASSERT_TRUE(req);
    requested.insert(req->path());
    EXPECT_EQ(req->hash(), hash::Sum(req->path()));
  }
  EXPECT_EQ(requested, (std::set<std::string>{"proj/a.bin", "proj/sub/b.bin"}));
  for (const char* p : {"proj/a.bin", "proj/sub/b.bin"}) {
    EXPECT_EQ(d.entry(p)->Placement, index::kPlacementHydrating) << p;
    auto f = d.onActor([&] { return d.r().pendingFetchFor(p); });
    ASSERT_TRUE(f) << p;
    EXPECT_TRUE(f->force);
    EXPECT_TRUE(f->hydrate);
    EXPECT_FALSE(f->local.has_value());
  }
  EXPECT_EQ(d.entry("projx/c.bin")->Placement, index::kPlacementStub);
  EXPECT_EQ(hydrate("proj/a.bin"), 0);  // already hydrating

  // The search stops at the repository's top folder: only the file.
  EXPECT_EQ(hydrate("repo/x/f.bin"), 1);
  EXPECT_EQ(d.entry("repo/y.bin")->Placement, index::kPlacementStub);

  // A bundle named by itself is a folder in no larger unit; a path inside it takes all.
  EXPECT_EQ(hydrate("A.app"), 0);
  EXPECT_EQ(d.entry("A.app/y")->Placement, index::kPlacementStub);
  EXPECT_EQ(hydrate("A.app/y"), 2);

  EXPECT_EQ(hydrate("lone.bin"), 1);
  EXPECT_EQ(hydrate("missing.bin"), 0);
  // Content that would pass the low-water mark is skipped and stays a stub.
  EXPECT_EQ(hydrate("full.bin"), 0);
  EXPECT_EQ(d.entry("full.bin")->Placement, index::kPlacementStub);
  pf.free = -1;
  EXPECT_EQ(hydrate("full.bin"), 1);
}

// A hydration whose fetch cannot start (a file stands where the stub's folder was) is
// not counted and leaves the stub as it was, so a later hydration starts it.
TEST(PlacementSessionTest, HydrateCountsOnlyFetchesThatStart) {
  testpeer::TempDir dir;
  const std::string tree = dir.mkdir("tree");
  Config cfg = testpeer::OneRootConfig(dir.path("state"), tree);
  cfg.FreeBytes = [](const std::string&) { return int64_t{-1}; };
  auto h = testpeer::TestHub::Start(std::move(cfg));
  ASSERT_TRUE(h.ok()) << h.error();
  Engine& e = (*h)->engine();
  auto joined = testpeer::TestPeer::Join(**h, "edge", "r", tree);
  ASSERT_TRUE(joined.ok()) << joined.error();
  index::Entry stub = StubEntry("sub/f.bin");
  ASSERT_FALSE(e.db().PutEntry(&stub));
  auto placement = [&] { return e.db().GetEntry("r", "sub/f.bin").value()->Placement; };

  Write(fs::path(tree) / "sub", "a file");
  auto n = e.Hydrate("r", "sub/f.bin");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(placement(), index::kPlacementStub);

  fs::remove(fs::path(tree) / "sub");
  n = e.Hydrate("r", "sub/f.bin");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(placement(), index::kPlacementHydrating);
  auto req = (*joined)->waitFor<wire::ContentRequest>(transport::Kind::kContentRequest,
                                                      testpeer::kWait, true);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->path(), "sub/f.bin");
}

TEST(PlacementTest, StubsListsStubAndHydratingEntriesInPathOrder) {
  Platform pf;
  Device d("zuri", pf.apply());
  EXPECT_TRUE(d.engine().Stubs("r").empty());
  d.onActor([&] {
    for (const char* p : {"z.bin", "a.bin", "m.bin"}) {
      index::Entry s = StubEntry(p);
      if (std::string_view(p) == "m.bin") s.Placement = index::kPlacementHydrating;
      EXPECT_FALSE(d.db().PutEntry(&s));
    }
    index::Entry present = StubEntry("b.bin");
    present.Placement = index::kPlacementPresent;
    EXPECT_FALSE(d.db().PutEntry(&present));
  });
  std::vector<std::string> paths;
  for (const index::Entry& e : d.engine().Stubs("r")) paths.push_back(e.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.bin", "m.bin", "z.bin"}));
  EXPECT_TRUE(d.engine().Stubs("nope").empty());
}

TEST(PlacementTest, LastUsedRoundTripsThroughMeta) {
  Platform pf;
  Device d("zuri", pf.apply());
  EXPECT_EQ(d.onActor([&] { return d.r().lastUsed("f"); }), 0);
  pf.now = 1700000000 * kSecondNS + 500'000'000;
  d.onActor([&] { d.r().touchUsed("f"); });
  EXPECT_EQ(d.db().GetMeta("used:r:f"), "472222h13m20.5s");
  EXPECT_EQ(d.onActor([&] { return d.r().lastUsed("f"); }), pf.now.load());
  ASSERT_FALSE(d.db().SetMeta("used:r:f", "yesterday"));
  EXPECT_EQ(d.onActor([&] { return d.r().lastUsed("f"); }), 0);
}

// An agreed file on disk of the given size, modified at mtime.
index::Entry AgreedFile(Device& d, const std::string& rel, size_t size, int64_t mtime) {
  d.write(rel, std::string(size, 'x') + rel);
  SetMtime(d.tree() / rel, mtime);
  index::Entry e = d.indexFile(rel, "");
  e.Ancestor = e.Hash;
  d.onActor([&] { EXPECT_FALSE(d.db().PutEntry(&e)); });
  return e;
}

TEST(PlacementTest, EvictPinned) {
  Platform pf;
  Device d("zuri", pf.apply([](Config& c) { c.Roots[0].Pins = {"pinned"}; }));
  const int64_t now = NowNS();
  const int64_t old = now - 2 * kHourNS;
  index::Entry gone = AgreedFile(d, "pinned/old.bin", 100, old);
  index::Entry gone2 = AgreedFile(d, "pinned/x/old2.bin", 50, old);
  AgreedFile(d, "pinned/recent.bin", 100, now - 59 * kMinuteNS);
  AgreedFile(d, "pinned/used.bin", 100, old);
  AgreedFile(d, "pinned/resized.bin", 100, old);
  d.write("pinned/resized.bin",
          "bigger than before, but with the old time" + std::string(200, 'y'));
  SetMtime(d.tree() / "pinned/resized.bin", old);
  AgreedFile(d, "pinned/retimed.bin", 100, old);
  SetMtime(d.tree() / "pinned/retimed.bin", old - kSecondNS);
  index::Entry unagreed = AgreedFile(d, "pinned/unagreed.bin", 100, old);
  unagreed.Ancestor = hash::Sum("something else");
  d.onActor([&] { EXPECT_FALSE(d.db().PutEntry(&unagreed)); });
  GitRepo(d, "pinned/repo", {"t.bin"});
  AgreedFile(d, "pinned/repo/t.bin", 100, old);
  d.write("pinned/app.db", std::string("SQLite format 3\0", 16) + std::string(100, '\0'));
  SetMtime(d.tree() / "pinned/app.db", old);
  index::Entry db = d.indexFile("pinned/app.db", "");
  db.Ancestor = db.Hash;
  d.onActor([&] { EXPECT_FALSE(d.db().PutEntry(&db)); });
  AgreedFile(d, "free.bin", 100, old);

  pf.now = now - 30 * kMinuteNS;
  d.onActor([&] { d.r().touchUsed("pinned/used.bin"); });
  pf.now = now;
  d.onActor([&] { d.r().evictPinned(); });

  for (const index::Entry& e : {gone, gone2}) {
    EXPECT_FALSE(d.exists(e.Path)) << e.Path;
    auto got = d.entry(e.Path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Placement, index::kPlacementStub);
    EXPECT_EQ(got->Hash, e.Hash);
  }
  for (const char* kept :
       {"pinned/recent.bin", "pinned/used.bin", "pinned/resized.bin", "pinned/retimed.bin",
        "pinned/unagreed.bin", "pinned/repo/t.bin", "pinned/app.db", "free.bin"}) {
    EXPECT_TRUE(d.exists(kept)) << kept;
    EXPECT_EQ(d.entry(kept)->Placement, index::kPlacementPresent) << kept;
  }
  std::string log = d.log();
  EXPECT_NE(log.find("evicted pinned content (held in full on the anchor)"), std::string::npos);
  EXPECT_NE(log.find("files=2"), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("bytes={}", gone.Size + gone2.Size)), std::string::npos);
}

TEST(PlacementTest, EvictPinnedDoesNothingOnTheAnchorOrWithoutPins) {
  Platform hubPf, zuriPf;
  Device hub("hub", hubPf.apply([](Config& c) { c.Roots[0].Pins = {"."}; }));
  Device zuri("zuri", zuriPf.apply());
  const int64_t old = NowNS() - 2 * kHourNS;
  for (Device* d : {&hub, &zuri}) {
    AgreedFile(*d, "old.bin", 100, old);
    d->onActor([&] { d->r().evictPinned(); });
    EXPECT_TRUE(d->exists("old.bin"));
  }
  AgreedFile(hub, "big.bin", 200, old);
  hubPf.now = NowNS() + 30 * kDayNS;
  hub.onActor([&] { hub.r().evictLazy(); });
  EXPECT_TRUE(hub.exists("big.bin"));
}

TEST(PlacementTest, EvictLazy) {
  Platform pf;
  Device d("zuri", pf.apply([](Config& c) { c.Placement.LazyThreshold = 1024; }));
  const int64_t now = NowNS();
  const int64_t t = now + 20 * kDayNS;  // the cut-off is 6 days from the files' time
  index::Entry cold = AgreedFile(d, "big/cold.bin", 2048, now);
  AgreedFile(d, "big/small.txt", 100, now);
  AgreedFile(d, "big/used.bin", 2048, now);
  AgreedFile(d, "big/recent.bin", 2048, now + 7 * kDayNS);
  index::Entry edited = AgreedFile(d, "big/edited.bin", 2048, now);
  edited.Hash = hash::Sum("a newer local edit");
  d.onActor([&] { EXPECT_FALSE(d.db().PutEntry(&edited)); });
  GitRepo(d, "big/repo", {"t.bin"});
  AgreedFile(d, "big/repo/t.bin", 2048, now);
  AgreedFile(d, "big/repo/untracked.bin", 2048, now);

  pf.now = now + 10 * kDayNS;  // hydrated 10 days before t
  d.onActor([&] { d.r().touchUsed("big/used.bin"); });
  pf.now = t;
  d.onActor([&] { d.r().evictLazy(); });

  for (const char* rel : {"big/cold.bin", "big/repo/untracked.bin"}) {
    EXPECT_FALSE(d.exists(rel)) << rel;
    EXPECT_EQ(d.entry(rel)->Placement, index::kPlacementStub) << rel;
  }
  EXPECT_EQ(d.entry("big/cold.bin")->Hash, cold.Hash);
  for (const char* kept :
       {"big/small.txt", "big/used.bin", "big/recent.bin", "big/edited.bin", "big/repo/t.bin"}) {
    EXPECT_TRUE(d.exists(kept)) << kept;
    EXPECT_EQ(d.entry(kept)->Placement, index::kPlacementPresent) << kept;
  }
  EXPECT_NE(d.log().find("evicted cold lazy content"), std::string::npos);
  EXPECT_NE(d.log().find("path=big/cold.bin"), std::string::npos);
}

// A second connection to the device's state.db whose clock is moved by hand, to record
// versions replaced in the past.
struct PastDB {
  explicit PastDB(Device& d) {
    auto db = index::DB::Open((d.dir() / "state" / "state.db").string(),
                              index::Options{[this] { return at.load(); }});
    EXPECT_TRUE(db.ok()) << db.error();
    if (db.ok()) this->db = std::move(*db);
  }
  ~PastDB() {
    if (db) (void)db->Close();
  }
  void add(const std::string& path, const std::string& h, int64_t size, int64_t when) {
    at = when;
    EXPECT_FALSE(db->AddVersion("r", path, h, size, "overwritten"));
  }
  std::atomic<int64_t> at{0};
  std::unique_ptr<index::DB> db;
};

// The hashes of every version row still kept (removing them).
std::multiset<std::string> RemainingVersions(Device& d) {
  auto rest = d.db().PruneVersions(INT64_MAX);
  EXPECT_TRUE(rest.ok());
  return rest.ok() ? std::multiset<std::string>(rest->begin(), rest->end())
                   : std::multiset<std::string>{};
}

TEST(MaintenanceTest, GcVersionsKeepsThirtyDaysAndNamedBlobs) {
  Platform pf;
  Device d("zuri", pf.apply());
  const int64_t now = NowNS();
  pf.now = now;
  auto put = [&](const std::string& content) {
    auto h = d.engine().vstore().Put(content);
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : std::string();
  };
  std::string old = put("replaced 31 days ago");
  std::string named = put("an entry's ancestor");
  std::string recent = put("replaced 29 days ago");
  std::string twice = put("also kept by a newer row");
  {
    PastDB past(d);
    past.add("a", old, 20, now - 31 * kDayNS);
    past.add("b", named, 19, now - 31 * kDayNS);
    past.add("c", recent, 20, now - 29 * kDayNS);
    past.add("d", twice, 24, now - 40 * kDayNS);
    past.add("d", twice, 24, now - 5 * kDayNS);
  }
  d.onActor([&] {
    index::Entry e = StubEntry("b");
    e.Placement = index::kPlacementPresent;
    e.Hash = hash::Sum("newer");
    e.Ancestor = named;
    EXPECT_FALSE(d.db().PutEntry(&e));
  });

  d.engine().gcVersions();
  EXPECT_FALSE(d.engine().vstore().Has(old));
  EXPECT_TRUE(d.engine().vstore().Has(named));  // its row is gone, the blob stays
  EXPECT_TRUE(d.engine().vstore().Has(recent));
  EXPECT_TRUE(d.engine().vstore().Has(twice));
  EXPECT_EQ(RemainingVersions(d), (std::multiset<std::string>{recent, twice}));
}

// Sparse blob files under the store's folder, one per hash, each of size bytes.
void SparseBlobs(const std::string& storeDir, const std::vector<std::string>& hashes,
                 int64_t size) {
  for (const std::string& h : hashes) {
    std::string hex = base::HexEncode(h);
    fs::path p = fs::path(storeDir) / hex.substr(0, 2) / hex;
    fs::create_directories(p.parent_path());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
}

TEST(MaintenanceTest, GcVersionsCutsWholeDaysWhileTheStoreIsOverTenGiB) {
  std::vector<std::string> oldest, newer;
  for (int i = 0; i < 3; ++i) oldest.push_back(hash::Sum("oldest " + std::to_string(i)));
  for (int i = 0; i < 9; ++i) newer.push_back(hash::Sum("newer " + std::to_string(i)));
  Platform pf;
  // The 12 GiB of blobs are in place before the store first measures itself.
  Device d("zuri", pf.apply([&](Config& c) {
    SparseBlobs(c.StateDir + "/versions", oldest, kGiB);
    SparseBlobs(c.StateDir + "/versions", newer, kGiB);
  }));
  const int64_t now = NowNS();
  pf.now = now;
  {
    PastDB past(d);
    for (const std::string& h : oldest) past.add("o", h, kGiB, now - 29 * kDayNS - kHourNS);
    for (const std::string& h : newer) past.add("n", h, kGiB, now - 10 * kDayNS);
  }
  ASSERT_EQ(d.engine().vstore().Usage(), 12 * kGiB);
  d.engine().gcVersions();
  EXPECT_EQ(d.engine().vstore().Usage(), 9 * kGiB);
  for (const std::string& h : oldest) EXPECT_FALSE(d.engine().vstore().Has(h));
  for (const std::string& h : newer) EXPECT_TRUE(d.engine().vstore().Has(h));
  EXPECT_EQ(RemainingVersions(d).size(), newer.size());
}

TEST(MaintenanceTest, GcVersionsNeverDeletesABlobNamedMeanwhile) {
  Platform pf;
  Device d("zuri", pf.apply());
  const int64_t now = NowNS();
  pf.now = now;
  std::string named = *d.engine().vstore().Put("named again by a version");
  std::string later = *d.engine().vstore().Put("named again by an actor");
  std::string free = *d.engine().vstore().Put("named by nothing");
  {
    PastDB past(d);
    for (const std::string& h : {named, later, free}) past.add("p", h, 24, now - 31 * kDayNS);
  }
  std::vector<std::string> seen;
  d.engine().gcBeforeDelete = [&](const std::string& h) {
    seen.push_back(h);
    if (h == named) {
      // A store and its version row land between the reference test and the deletion.
      EXPECT_TRUE(d.engine().vstore().Put("named again by a version").ok());
      EXPECT_FALSE(d.db().AddVersion("r", "p", h, 24, "overwritten"));
    } else if (h == later) {
      // An actor found the blob stored and names it only after the deletion.
      EXPECT_TRUE(d.engine().vstore().Has(h));
      d.r().enqueue([&d, h] {
        std::this_thread::sleep_for(100ms);
        index::Entry e = StubEntry("q");
        e.Placement = index::kPlacementPresent;
        e.Hash = h;
        e.Ancestor = h;
        EXPECT_FALSE(d.db().PutEntry(&e));
      });
    }
  };
  d.engine().gcVersions();
  d.engine().gcBeforeDelete = nullptr;
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(d.engine().vstore().Get(named).value_or(""), "named again by a version");
  EXPECT_EQ(d.engine().vstore().Get(later).value_or(""), "named again by an actor");
  EXPECT_FALSE(d.engine().vstore().Has(free));
}

TEST(MaintenanceTest, MediumStepPrunesReceiptsAndEvicts) {
  Platform pf;
  Device d("zuri", pf.apply([](Config& c) {
    c.Roots[0].Pins = {"pinned"};
    c.Placement.LazyThreshold = 1024;
  }));
  const int64_t now = NowNS();
  pf.now = now;
  d.onActor([&] {
    EXPECT_FALSE(d.db().PutReceipt({"r", "old", "h", 1, 1, now - 61 * kMinuteNS, false}));
    EXPECT_FALSE(d.db().PutReceipt({"r", "new", "h", 1, 1, now - 59 * kMinuteNS, false}));
  });
  AgreedFile(d, "pinned/p.bin", 10, now - 2 * kHourNS);
  AgreedFile(d, "cold.bin", 2048, now - 15 * kDayNS);

  d.engine().maintainMedium();
  auto receipt = [&](const char* p) {
    auto got = d.onActor([&] { return d.db().GetReceipt("r", p); });
    return got.ok() && got->has_value();
  };
  EXPECT_FALSE(receipt("old"));
  EXPECT_TRUE(receipt("new"));
  // The evictions were posted to the actor; the call above drained it.
  EXPECT_FALSE(d.exists("pinned/p.bin"));
  EXPECT_FALSE(d.exists("cold.bin"));
}

TEST(MaintenanceTest, LoopTicksOnItsTimersOnly) {
  Platform pf;
  Device d("zuri", pf.apply());
  const int64_t now = NowNS();
  pf.now = now;
  d.onActor([&] {
    EXPECT_FALSE(d.db().PutReceipt({"r", "old", "h", 1, 1, now - 61 * kMinuteNS, false}));
  });
  auto receipt = [&] {
    auto got = d.onActor([&] { return d.db().GetReceipt("r", "old"); });
    return got.ok() && got->has_value();
  };
  auto scans = [&] { return d.onActor([&] { return d.r().scansStarted(); }); };
  const int64_t scansBefore = scans();

  pf.timers.Advance(59s);
  EXPECT_TRUE(receipt());
  EXPECT_EQ(scans(), scansBefore);

  pf.timers.Advance(600s - 59s);
  EXPECT_TRUE(WaitUntil([&] { return !receipt(); }));
  EXPECT_EQ(scans(), scansBefore);

  pf.timers.Advance(3600s - 600s);
  EXPECT_TRUE(WaitUntil([&] { return scans() > scansBefore; }));

  EXPECT_EQ(pf.timers.pending(), 3u);
  d.engine().Stop();
  EXPECT_EQ(pf.timers.pending(), 0u);  // no tick follows the stop
}

}  // namespace
}  // namespace velbrook::engine
