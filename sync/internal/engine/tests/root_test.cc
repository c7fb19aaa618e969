#include "sync/internal/engine/root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/ignore.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;

TEST(IgnoreTest, PatternsCoverPaths) {
  struct Case {
    std::vector<std::string> patterns;
    const char* rel;
    bool want;
  };
  const Case cases[] = {
      {{"*.log"}, "a/x.log", true},
      {{"*.log"}, "x.log/b", true},
      {{"*.log"}, "a/x.logs", false},
      {{"/build"}, "build", true},
      {{"/build"}, "build/x", true},
      {{"/build"}, "src/build", false},
      {{"/build"}, "buildx", false},
      {{"build/out"}, "build/out/x", true},
      {{"build/out"}, "src/build/out", false},
      {{"build/*.o"}, "build/a.o", false},  // anchored: no wildcards
      {{"build/*.o"}, "build/*.o", true},
      {{"**/tmp/cache"}, "a/tmp/cache/x", true},
      {{"**/tmp/cache"}, "tmp/cache", true},
      {{"**/tmp/cache"}, "tmp/x/cache", false},
      {{"   "}, "x", false},
      {{"/"}, "x", false},
      {{""}, "x", false},
      {{"logs/"}, "a/logs/b", true},
      {{" logs "}, "logs", true},
      {{"*.log"}, "", false},
      {{"*"}, ".", false},
      {{}, "a", false},
      {{"?.txt"}, "é.txt", true},  // one UTF-8 character, two bytes
      {{"??.txt"}, "é.txt", false},
      {{"[a-c]x"}, "bx", true},
      {{"[^a-c]x"}, "bx", false},
      {{"[^a-c]x"}, "dx", true},
      {{"\\*x"}, "*x", true},
      {{"\\*x"}, "ax", false},
      {{"[a-"}, "a-", false},  // malformed: matches nothing
      {{"a["}, "a[", false},
      {{"x\\"}, "x\\", false},
      {{"[]"}, "[]", false},
      {{"nomatch", "*.tmp"}, "d/f.tmp", true},
      {{"a*b*c"}, "aXbYc", true},
      {{"a*b*c"}, "aXbY", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IgnoredBy(c.patterns, c.rel), c.want)
        << (c.patterns.empty() ? "(none)" : c.patterns[0]) << " vs " << c.rel;
  }
}

TEST(RootTest, ExclusionTests) {
  root r(nullptr, RootConfig{"r", "/nonexistent/root", {}, {"*.log"}});
  struct Case {
    const char* rel;
    bool skip;      // watchSkip
    bool excluded;  // excludedHere for a file change
  };
  const Case cases[] = {
      {".git/index", false, true},  // gitdir events reach the actor
      {"node_modules/x", true, true},
      {"node_modules", true, false},  // watchSkip classifies it as a directory
      {"src/main.c", false, false},
      {"a/x.log", true, true},  // the root's own pattern: local-only
      {".DS_Store", true, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(r.watchSkip(c.rel), c.skip);
    wire::Change ch;
    ch.set_path(c.rel);
    EXPECT_EQ(r.excludedHere(ch), c.excluded);
  }
  EXPECT_EQ(r.classOf("a/x.log", false, 10, nullptr), "local-only");
  EXPECT_EQ(r.classOf("a/x.c", false, 10, nullptr), "source");
}

TEST(RootTest, IsHomeComparesCleanedPaths) {
  std::string home = HomeDir();
  if (home.empty()) GTEST_SKIP() << "no home folder";
  EXPECT_TRUE(root(nullptr, RootConfig{"h", home + "/", {}, {}}).isHome());
  EXPECT_FALSE(root(nullptr, RootConfig{"h", home + "/x", {}, {}}).isHome());
}

// Waits until a whole-root scan requested now has been applied; the initial scan
// comes before it in the actor's order.
void WaitForScan(root& r) {
  auto done = std::make_shared<base::DoneSignal>();
  r.call([&r, done] { r.requestScan(".", [done] { done->Raise(); }); });
  ASSERT_TRUE(done->WaitFor(std::chrono::seconds(60)));
}

class RootStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("root-start-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Config ConfigFor(std::vector<RootConfig> roots) {
    Config c;
    c.StateDir = (dir_ / "state").string();
    c.Roots = std::move(roots);
    c.Logger = base::Logger([](std::string_view) {});
    return c;
  }

  fs::path dir_;
};

TEST_F(RootStartTest, MissingOrFileRootFailsStart) {
  std::ofstream((dir_ / "file").string()) << "x";
  for (const std::string& path : {(dir_ / "absent").string(), (dir_ / "file").string()}) {
    SCOPED_TRACE(path);
    auto e = Engine::New(ConfigFor({{"r", path, {}, {}}}));
    ASSERT_TRUE(e.ok()) << e.error().message();
    base::Error err = (*e)->Start(base::Context::Background());
    EXPECT_TRUE(base::Is(err, kRootMissing));
    EXPECT_EQ(err.message(), "root missing: " + path);
  }
}

TEST_F(RootStartTest, StartCleansTempsAndStopEndsTheActor) {
  fs::create_directories(dir_ / "tree/sub");
  fs::create_directories(dir_ / "tree/node_modules");
  std::ofstream((dir_ / "tree/sub/.velbrook-sync.tmp.123").string()) << "x";
  std::ofstream((dir_ / "tree/node_modules/.velbrook-sync.tmp.9").string()) << "x";
  std::vector<std::string> lines;
  std::mutex mu;
  Config c = ConfigFor({{"r", (dir_ / "tree").string(), {}, {}}});
  c.Logger = base::Logger([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  auto e = Engine::New(c);
  ASSERT_TRUE(e.ok());
  ASSERT_FALSE((*e)->Start(base::Context::Background()));
  auto r = (*e)->rootByID("r");
  int ran = 0;
  r->call([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  WaitForScan(*r);
  EXPECT_FALSE(fs::exists(dir_ / "tree/sub/.velbrook-sync.tmp.123"));
  EXPECT_TRUE(fs::exists(dir_ / "tree/node_modules/.velbrook-sync.tmp.9"));
  EXPECT_FALSE(r->evictionArmed());  // no pins
  (*e)->Stop();
  r->enqueue([&] { ++ran; });
  r->call([&] { ++ran; });  // returns at once after the end
  EXPECT_EQ(ran, 1);
  std::lock_guard lock(mu);
  bool removed = false, scanned = false;
  for (const auto& l : lines) {
    removed |= l.find("msg=\"removed stale temp files\" root=r n=1") != std::string::npos;
    scanned |= l.find("msg=\"initial scan complete\" root=r") != std::string::npos;
  }
  EXPECT_TRUE(removed);
  EXPECT_TRUE(scanned);
}

TEST_F(RootStartTest, PinsArmTheEvictionTimer) {
  fs::create_directories(dir_ / "tree");
  auto e = Engine::New(ConfigFor({{"r", (dir_ / "tree").string(), {"big"}, {}}}));
  ASSERT_TRUE(e.ok());
  ASSERT_FALSE((*e)->Start(base::Context::Background()));
  auto r = (*e)->rootByID("r");
  WaitForScan(*r);
  EXPECT_TRUE(r->evictionArmed());
  (*e)->Stop();
}

}  // namespace
}  // namespace velbrook::engine
