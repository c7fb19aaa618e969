// The watcher on real directories through inotify.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "sync/internal/watch/tests/temp_dir.h"
#include "sync/internal/watch/watch.h"

namespace velbrook::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Events must arrive within this; a bound for loaded machines, not a timing claim.
constexpr base::Duration kWait = 20s;

void Write(const fs::path& p, std::string_view data = "x") {
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f << data;
}

bool Has(const Batch& seen, std::string_view path, std::string_view from = "",
         bool rescan = false) {
  for (const Event& e : seen) {
    if (e.Path == path && e.FromPath == from && e.Rescan == rescan) return true;
  }
  return false;
}

bool HasUnder(const Batch& seen, std::string_view prefix) {
  for (const Event& e : seen) {
    if (e.Path == prefix || e.Path.starts_with(std::string(prefix) + "/")) return true;
  }
  return false;
}

class InotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp_.path() / "tree"); }
  // Sets up the watcher on root (tree/ by default) without running it.
  void Open(Options opts = {}, fs::path root = {}) {
    root_ = root.empty() ? tmp_.path() / "tree" : root;
    auto w = Watcher::New(root_.string(), std::move(opts));
    ASSERT_TRUE(w.ok()) << w.error().message();
    w_ = *w;
  }
  void Run() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::thread([w = w_, ctx = ctx] { w->Run(ctx); });
  }
  void Start(Options opts = {}) {
    Open(std::move(opts));
    Run();
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
  }
  fs::path P(std::string_view rel) const { return root_ / rel; }

  // Receives batches until pred holds for everything seen so far (seen_) or kWait ends.
  bool WaitFor(const std::function<bool(const Batch&)>& pred) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
    while (!pred(seen_)) {
      auto b = w_->out().Recv(ctx);
      if (!b.ok()) {
        cancel();
        return false;
      }
      seen_.insert(seen_.end(), b->begin(), b->end());
    }
    cancel();
    return true;
  }
  bool WaitPath(std::string_view path, std::string_view from = "", bool rescan = false) {
    return WaitFor([&](const Batch& s) { return Has(s, path, from, rescan); });
  }
  // Writes a marker file and waits for it: every event queued before it has been seen.
  bool Sync() {
    std::string name = "marker" + std::to_string(markers_++);
    Write(P(name));
    return WaitPath(name);
  }

  TempDir tmp_;
  fs::path root_;
  std::shared_ptr<Watcher> w_;
  std::function<void()> cancel_;
  std::thread run_;
  Batch seen_;
  int markers_ = 0;
};

TEST_F(InotifyTest, FileChangesReportTheirPaths) {
  fs::create_directories(tmp_.path() / "tree/sub");
  Write(tmp_.path() / "tree/old.txt");
  Write(tmp_.path() / "tree/sub/mode.sh");
  Write(tmp_.path() / "tree/sub/stamp");
  Write(tmp_.path() / "tree/gone");
  Start();
  struct Case {
    std::string_view path;
    std::function<void(const fs::path&)> op;
  };
  const Case cases[] = {
      {"new.txt", [](const fs::path& p) { Write(p); }},
      {"old.txt", [](const fs::path& p) { Write(p, "more"); }},
      {"sub/mode.sh",
       [](const fs::path& p) { fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add); }},
      {"sub/stamp",
       [](const fs::path& p) {
         struct timeval tv[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(utimes(p.c_str(), tv), 0);
       }},
      {"gone", [](const fs::path& p) { fs::remove(p); }},
      {"sub/fresh", [](const fs::path& p) { Write(p); }},
  };
  for (const Case& c : cases) {
    c.op(P(c.path));
    EXPECT_TRUE(WaitPath(c.path)) << c.path;
  }
  // A file written many times is one entry per batch.
  for (int i = 0; i < 10; i++) Write(P("many"), "y");
  ASSERT_TRUE(WaitPath("many"));
  for (const Event& e : seen_) EXPECT_FALSE(e.Rescan) << e.Path;
}

// Idle says yes only once every earlier event is in a delivered batch: unread on the
// descriptor, waiting for its debounce, or delivered.
TEST_F(InotifyTest, IdleOnceEveryEventIsDelivered) {
  Options opts;
  opts.Debounce = 200ms;
  Open(std::move(opts));
  EXPECT_TRUE(w_->Idle());
  Write(P("a.txt"));
  EXPECT_FALSE(w_->Idle());  // queued, and nothing reads it yet
  Run();
  const auto end = base::Clock::now() + kWait;
  bool idle = false;
  while (!idle && base::Clock::now() < end) {
    idle = w_->Idle();
    // Delivered is read after Idle: a yes must already count the batch.
    if (idle) {
      EXPECT_EQ(w_->Delivered(), 1u);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_TRUE(idle);
  EXPECT_TRUE(WaitPath("a.txt"));
}

TEST_F(InotifyTest, RenameWithinRootIsPaired) {
  Write(tmp_.path() / "tree/a");
  Start();
  fs::rename(P("a"), P("b"));
  EXPECT_TRUE(WaitFor([](const Batch& s) { return Has(s, "b", "a") && Has(s, "a"); }));
}

// A file under a temporary name reports nothing of its own, not even as the source of
// its rename into place, which is reported paired. A directory with such a name is
// still watched.
TEST_F(InotifyTest, TemporaryFilesAreSilentUntilRenamed) {
  Start();
  Write(P(".velbrook-sync.tmp.0123"), "staged");
  Write(P("gone.swp"));
  fs::permissions(P("gone.swp"), fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(P("gone.swp"));
  fs::rename(P(".velbrook-sync.tmp.0123"), P("placed"));
  fs::create_directories(P("d.part"));
  Write(P("d.part/inner"));
  ASSERT_TRUE(Sync());
  EXPECT_FALSE(HasUnder(seen_, "gone.swp"));
  EXPECT_FALSE(HasUnder(seen_, ".velbrook-sync.tmp.0123"));
  EXPECT_TRUE(Has(seen_, "placed", ".velbrook-sync.tmp.0123"));
  EXPECT_TRUE(HasUnder(seen_, "d.part"));
}

TEST_F(InotifyTest, WritesAfterDirectoryRenameUseTheNewPath) {
  fs::create_directories(tmp_.path() / "tree/d/inner");
  Start();
  fs::rename(P("d"), P("e"));
  Write(P("e/inner/f"));
  EXPECT_TRUE(
      WaitFor([](const Batch& s) { return Has(s, "e", "d", true) && Has(s, "e/inner/f"); }));
  ASSERT_TRUE(Sync());
  EXPECT_FALSE(HasUnder(seen_, "d/inner"));
}

TEST_F(InotifyTest, NewDirectoryTreeIsRescannedAndWatched) {
  Start();
  fs::create_directories(P("a/b/c"));
  Write(P("a/b/c/f"));
  ASSERT_TRUE(WaitPath("a", "", true));
  ASSERT_TRUE(Sync());
  Write(P("a/b/c/g"));
  EXPECT_TRUE(WaitPath("a/b/c/g"));
}

TEST_F(InotifyTest, DirectoryMovedInIsRescannedAndWatched) {
  fs::create_directories(tmp_.path() / "outside/in/deep");
  Write(tmp_.path() / "outside/in/deep/x");
  Start();
  fs::rename(tmp_.path() / "outside/in", P("in"));
  ASSERT_TRUE(WaitPath("in", "", true));
  Write(P("in/deep/later"));
  EXPECT_TRUE(WaitPath("in/deep/later"));
}

// Only a file whose last event is its arrival from outside the tree counts as written
// whole: not one written in place, renamed inside the tree or written after it came.
TEST_F(InotifyTest, AFileMovedInFromOutsideIsReportedAsMovedIn) {
  fs::create_directories(tmp_.path() / "outside");
  Write(tmp_.path() / "outside/whole");
  Write(tmp_.path() / "outside/then-written");
  Write(tmp_.path() / "tree/renamed-within");
  Start();
  fs::rename(tmp_.path() / "outside/whole", P("whole"));
  fs::rename(tmp_.path() / "outside/then-written", P("then-written"));
  Write(P("then-written"), "more");
  Write(P("in-place"));
  fs::rename(P("renamed-within"), P("renamed"));
  ASSERT_TRUE(Sync());
  auto last = [&](std::string_view path) -> std::optional<bool> {
    std::optional<bool> movedIn;
    for (const Event& e : seen_) {
      if (e.Path == path) movedIn = e.MovedIn;
    }
    return movedIn;
  };
  EXPECT_EQ(last("whole"), true);
  EXPECT_EQ(last("then-written"), false);
  EXPECT_EQ(last("in-place"), false);
  EXPECT_EQ(last("renamed"), false);
}

TEST_F(InotifyTest, DirectoryMovedOutGoesSilent) {
  fs::create_directories(tmp_.path() / "tree/d/sub");
  fs::create_directories(tmp_.path() / "outside");
  Start();
  // Written at once, while the rename may still wait for a destination half.
  fs::rename(P("d"), tmp_.path() / "outside/d");
  Write(tmp_.path() / "outside/d/x");
  Write(tmp_.path() / "outside/d/sub/y");
  ASSERT_TRUE(Sync());
  EXPECT_TRUE(Has(seen_, "d"));
  EXPECT_FALSE(HasUnder(seen_, "d/x"));
  EXPECT_FALSE(HasUnder(seen_, "d/sub"));
}

TEST_F(InotifyTest, SkippedDirectoriesAreSilentAndGitPasses) {
  fs::create_directories(tmp_.path() / "tree/node_modules/pkg");
  fs::create_directories(tmp_.path() / "tree/.git");
  Options opts;
  opts.Skip = [](std::string_view rel) {
    for (std::string_view dir : {"node_modules", "gen"}) {
      if (rel == dir ||
          (rel.starts_with(dir) && rel.size() > dir.size() && rel[dir.size()] == '/')) {
        return true;
      }
    }
    return false;
  };
  Start(std::move(opts));
  Write(P("node_modules/pkg/index.js"));
  fs::create_directories(P("gen/deep"));
  Write(P("gen/deep/out.o"));
  Write(P(".git/HEAD"));
  ASSERT_TRUE(WaitPath(".git/HEAD"));
  Write(P("gen/deep/out2.o"));
  ASSERT_TRUE(Sync());
  EXPECT_FALSE(HasUnder(seen_, "node_modules"));
  EXPECT_FALSE(HasUnder(seen_, "gen"));
}

TEST_F(InotifyTest, QueueOverflowIsRootRescan) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int64_t maxEvents = 0;
  limit >> maxEvents;
  if (maxEvents <= 0 || maxEvents > 200000) GTEST_SKIP() << "max_queued_events " << maxEvents;
  Open();
  // Each new file queues a create and a close-write, before anything reads them.
  for (int64_t i = 0; i <= maxEvents / 2 + 10; i++) {
    int fd = ::open(P("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Run();
  EXPECT_TRUE(WaitPath("", "", true));
}

TEST_F(InotifyTest, RootDeletedAndRecreated) {
  fs::create_directories(tmp_.path() / "tree/sub");
  Start();
  fs::remove_all(root_);
  ASSERT_TRUE(WaitPath("", "", true));
  seen_.clear();
  fs::create_directories(root_);
  ASSERT_TRUE(WaitPath("", "", true));  // armed again
  Write(P("back"));
  EXPECT_TRUE(WaitPath("back"));
}

TEST_F(InotifyTest, RootThroughSymlinkReportsRelativePaths) {
  fs::create_directories(tmp_.path() / "tree/sub");
  fs::create_directory_symlink(tmp_.path() / "tree", tmp_.path() / "link");
  Open({}, tmp_.path() / "link");
  Run();
  Write(P("sub/f"));
  EXPECT_TRUE(WaitPath("sub/f"));
}

TEST_F(InotifyTest, CloseDuringRunEndsRunAndClosesQueue) {
  Start();
  Write(P("f"));
  ASSERT_TRUE(WaitPath("f"));
  EXPECT_FALSE(w_->Close());
  run_.join();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWait);
  for (;;) {
    auto b = w_->out().Recv(ctx);
    if (!b.ok()) {
      EXPECT_TRUE(base::Is(b.error(), base::kChannelClosed)) << b.error().message();
      break;
    }
  }
  cancel();
  EXPECT_FALSE(w_->Close());  // again: no effect
  EXPECT_LE(w_->Latency(), 10ms);
}

// Each watcher's inotify instance is released: far more watchers than the per-user
// instance limit (128 by default) come and go.
TEST_F(InotifyTest, InstancesAreReleased) {
  for (int i = 0; i < 300; i++) {
    auto w = Watcher::New((tmp_.path() / "tree").string(), {});
    ASSERT_TRUE(w.ok()) << i << ": " << w.error().message();
    if (i % 3 == 0) {
      std::thread t([w = *w] { w->Run(base::Context::Background()); });
      ASSERT_FALSE((*w)->Close());
      t.join();
    } else if (i % 3 == 1) {
      ASSERT_FALSE((*w)->Close());
    }
  }
}

}  // namespace
}  // namespace velbrook::watch
