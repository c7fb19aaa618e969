// The watcher's batching over a scripted platform and a hand-moved clock.
#include "sync/internal/watch/watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "sync/internal/watch/tests/fakes.h"

namespace velbrook::watch {
namespace {

using namespace std::chrono_literals;

rawEvent Change(std::string rel) {
  rawEvent e;
  e.rel = std::move(rel);
  return e;
}
rawEvent Created(std::string rel, bool isDir = false) {
  rawEvent e = Change(std::move(rel));
  e.created = true;
  e.isDir = isDir;
  return e;
}
rawEvent RenamedFrom(std::string rel) {
  rawEvent e = Change(std::move(rel));
  e.renamed = true;
  return e;
}
rawEvent RenamedTo(std::string rel) {
  rawEvent e = Created(std::move(rel));
  e.renamed = true;
  return e;
}
rawEvent Rescan(std::string rel) {
  rawEvent e = Change(std::move(rel));
  e.rescan = true;
  return e;
}

Event Ev(std::string path, std::string from = "", bool rescan = false) {
  return Event{std::move(path), std::move(from), rescan};
}

Batch Sorted(Batch b) {
  std::sort(b.begin(), b.end(), [](const Event& x, const Event& y) { return x.Path < y.Path; });
  return b;
}

class WatcherTest : public ::testing::Test {
 protected:
  void Start(Options opts = {}) {
    auto p = std::make_unique<scriptedPlatform>();
    p_ = p.get();
    w_ = Watcher::NewWith("/root", std::move(opts), std::move(p), clock_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    run_ = std::thread([this, ctx = ctx] { w_->Run(ctx); });
  }
  void TearDown() override { Stop(); }
  void Stop() {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
  }
  void Emit(const rawEvent& ev) { p_->Emit(ev); }
  std::optional<Batch> Next() {
    std::optional<Batch> b = w_->out().TryRecv();
    if (b) *b = Sorted(std::move(*b));
    return b;
  }
  // Every event delivered so far, sorted by path.
  Batch All() {
    Batch all;
    while (auto b = w_->out().TryRecv()) all.insert(all.end(), b->begin(), b->end());
    return Sorted(std::move(all));
  }

  std::shared_ptr<fakeTime> clock_ = std::make_shared<fakeTime>();
  scriptedPlatform* p_ = nullptr;
  std::shared_ptr<Watcher> w_;
  std::function<void()> cancel_;
  std::thread run_;
};

TEST_F(WatcherTest, RepeatedWritesCollapseIntoOneBatch) {
  Start();
  for (int i = 0; i < 10; i++) {
    Emit(Change("f"));
    clock_->Advance(1ms);
  }
  // Trailing debounce: nothing until a full interval after the last event.
  clock_->Advance(kDefaultDebounce - 2ms);
  EXPECT_FALSE(Next());
  clock_->Advance(1ms);
  EXPECT_EQ(Next(), Batch{Ev("f")});
  clock_->Advance(1s);
  EXPECT_FALSE(Next());
}

TEST_F(WatcherTest, RenamePairingByTime) {
  struct Case {
    base::Duration gap;
    bool paired;
  };
  for (Case c :
       {Case{0ms, true}, Case{10ms, true}, Case{49ms, true}, Case{50ms, false}, Case{2s, false}}) {
    Stop();
    clock_ = std::make_shared<fakeTime>();
    Start();
    Emit(RenamedFrom("a"));
    clock_->Advance(c.gap);
    Emit(RenamedTo("b"));
    clock_->Advance(1s);
    Batch want = {Ev("a"), Ev("b", c.paired ? "a" : "")};
    EXPECT_EQ(All(), want) << "gap " << c.gap.count();
  }
}

TEST_F(WatcherTest, HalvesWithinOneIntervalShareABatch) {
  Start();
  Emit(RenamedFrom("a"));
  clock_->Advance(5ms);
  Emit(RenamedTo("b"));
  clock_->Advance(1s);
  EXPECT_EQ(Next(), (Batch{Ev("a"), Ev("b", "a")}));
}

TEST_F(WatcherTest, OnlyTheLatestSourcePairs) {
  Start();
  Emit(RenamedFrom("a"));
  clock_->Advance(1ms);
  Emit(RenamedFrom("c"));
  clock_->Advance(1ms);
  Emit(RenamedTo("b"));
  clock_->Advance(1ms);
  Emit(RenamedTo("d"));  // the source was used up by b
  clock_->Advance(1s);
  EXPECT_EQ(All(), (Batch{Ev("a"), Ev("b", "c"), Ev("c"), Ev("d")}));
}

TEST_F(WatcherTest, PlatformPairedRenameNeedsNoWindow) {
  Start();
  clock_->Advance(10s);
  rawEvent to = Created("new");
  to.from = "old";
  Emit(Change("old"));
  Emit(to);
  clock_->Advance(1s);
  EXPECT_EQ(Next(), (Batch{Ev("new", "old"), Ev("old")}));
}

TEST_F(WatcherTest, RescansAndDirectories) {
  Start();
  Emit(Created("newdir", true));
  Emit(Rescan("sub/tree"));
  Emit(Rescan("."));
  Emit(Change("sub/tree"));  // a plain change keeps the pending rescan
  clock_->Advance(1s);
  EXPECT_EQ(Next(), (Batch{Ev("", "", true), Ev("newdir", "", true), Ev("sub/tree", "", true)}));
}

TEST_F(WatcherTest, RootWithoutRescanAndSkippedPathsProduceNothing) {
  Options opts;
  opts.Skip = [](std::string_view rel) {
    return rel == "node_modules" || rel.starts_with("node_modules/");
  };
  Start(std::move(opts));
  Emit(Change("."));
  Emit(Change(""));
  Emit(Created("node_modules", true));
  Emit(Change("node_modules/x/y.js"));
  Emit(Rescan("node_modules/x"));
  clock_->Advance(2s);
  EXPECT_FALSE(Next());
  EXPECT_EQ(clock_->armed(), 0u);
  // The root's rescan is never offered to Skip.
  Emit(Rescan(""));
  clock_->Advance(1s);
  EXPECT_EQ(Next(), Batch{Ev("", "", true)});
}

TEST_F(WatcherTest, BusyTreeStillFlushesWithinMaxHold) {
  Start();
  const base::Clock::time_point first = clock_->Now();
  std::optional<base::Clock::time_point> deliveredAt;
  while (!deliveredAt && clock_->Now() - first < 5s) {
    Emit(Change("busy"));
    clock_->Advance(10ms);
    if (Next()) deliveredAt = clock_->Now();
  }
  ASSERT_TRUE(deliveredAt);
  // Held no longer than kMaxHold (plus the step that noticed it).
  EXPECT_LE(*deliveredAt - first, kMaxHold + 10ms);
  EXPECT_GE(*deliveredAt - first, kMaxHold);
}

TEST_F(WatcherTest, FullQueueMergesBackAndRetries) {
  Start();
  for (size_t i = 0; i < kOutCapacity; i++) {
    Emit(Change("p" + std::to_string(i)));
    clock_->Advance(kDefaultDebounce);
  }
  ASSERT_EQ(w_->out().size(), kOutCapacity);
  rawEvent to = Created("x");
  to.from = "w";
  Emit(to);
  Emit(Created("d", true));
  clock_->Advance(kDefaultDebounce);  // offered to a full queue: kept
  EXPECT_EQ(w_->out().size(), kOutCapacity);
  Emit(Change("y"));
  ASSERT_EQ(Next(), Batch{Ev("p0")});
  clock_->Advance(kDefaultDebounce);
  // Everything left over, with the newer event, once there is room.
  Batch last;
  while (auto b = Next()) last = *b;
  EXPECT_EQ(last, (Batch{Ev("d", "", true), Ev("x", "w"), Ev("y")}));
}

// OnBatch is told of each batch once it is in the queue, so a consumer can take it there
// and then; a batch kept back by a full queue is told of when it goes in later.
TEST_F(WatcherTest, OnBatchFollowsEachBatchIntoTheQueue) {
  std::vector<size_t> queued;  // the queue's length at each call
  Options opts;
  opts.OnBatch = [&] { queued.push_back(w_->out().size()); };
  Start(std::move(opts));
  for (size_t i = 0; i < kOutCapacity; i++) {
    Emit(Change("p" + std::to_string(i)));
    clock_->Advance(kDefaultDebounce);
    ASSERT_EQ(queued.size(), i + 1);
    EXPECT_EQ(queued.back(), i + 1);
  }
  Emit(Change("kept"));
  clock_->Advance(kDefaultDebounce);
  EXPECT_EQ(queued.size(), kOutCapacity);
  ASSERT_TRUE(Next());
  clock_->Advance(kDefaultDebounce);
  ASSERT_EQ(queued.size(), kOutCapacity + 1);
  EXPECT_EQ(queued.back(), kOutCapacity);
}

TEST_F(WatcherTest, NothingAfterCloseOut) {
  Start();
  Emit(Change("f"));
  Stop();  // Run ends: the queue closes with the expiry still pending
  clock_->Advance(1s);
  EXPECT_TRUE(w_->out().closed());
  EXPECT_FALSE(w_->out().TryRecv());
  auto r = w_->out().Recv(base::Context::Background());
  EXPECT_TRUE(base::Is(r.error(), base::kChannelClosed));
}

TEST_F(WatcherTest, CloseEndsRun) {
  Start();
  EXPECT_FALSE(w_->Close());
  run_.join();
  EXPECT_TRUE(w_->out().closed());
}

TEST(IsTempNameTest, Names) {
  for (std::string_view name :
       {".velbrook-sync.tmp.ab12", "dir/.velbrook-sync.tmp.x", "x.crdownload", "a/b.download",
        "film.part", ".notes.swp", "x.swx", ".#notes.txt", ".syncthing.a.tmp", "~syncthing~a"}) {
    EXPECT_TRUE(IsTempName(name)) << name;
  }
  for (std::string_view name : {"notes.swp.txt", ".syncthing.a", "file.PART", "a.tmp",
                                ".velbrook-sync.tmp.x/real", "x#", "syncthing~a", ""}) {
    EXPECT_FALSE(IsTempName(name)) << name;
  }
}

}  // namespace
}  // namespace velbrook::watch
