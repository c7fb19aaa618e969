#include "base/actor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Runs the mailbox's closures until it is closed and drained.
void RunActor(Mailbox& mb) {
  while (auto f = mb.Next()) f();
}

TEST(MailboxTest, KeepsEachProducersOrder) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 5000;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Mailbox mb;
  mb.Open(ctx);
  std::vector<int> last(kProducers, -1);
  bool ordered = true;
  int ran = 0;
  std::thread actor([&] { RunActor(mb); });
  {
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          mb.Enqueue([&, p, i] {
            if (last[p] != i - 1) ordered = false;
            last[p] = i;
            ++ran;
          });
        }
      });
    }
    for (auto& t : producers) t.join();
  }
  mb.Call([] {});  // everything queued before it has run
  EXPECT_TRUE(ordered);
  EXPECT_EQ(ran, kProducers * kPerProducer);
  cancel();
  actor.join();
}

TEST(MailboxTest, AfterTheEndEnqueueDropsAndCallReturnsWhileQueuedWorkStillRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Mailbox mb;
  mb.Open(ctx);
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) mb.Enqueue([&order, i] { order.push_back(i); });
  cancel();
  EXPECT_TRUE(mb.closed());
  EXPECT_FALSE(mb.Enqueue([&order] { order.push_back(99); }));
  mb.Call([&order] { order.push_back(100); });  // returns at once, never runs
  EXPECT_EQ(mb.CallResult([] { return 1; }), std::nullopt);
  RunActor(mb);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(MailboxTest, CallReturnsWhenTheEndComesBeforeTheActorRunsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Mailbox mb;
  mb.Open(ctx);
  std::thread ender([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto ran = std::make_shared<std::atomic<bool>>(false);
  mb.Call([ran] { *ran = true; });  // no actor yet: only the end releases it
  ender.join();
  // The closure outlives the call and may still run; it holds only shared state.
  RunActor(mb);
  EXPECT_TRUE(*ran);
}

TEST(MailboxTest, CallResultCarriesTheValue) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Mailbox mb;
  mb.Open(ctx);
  std::thread actor([&] { RunActor(mb); });
  int state = 41;
  EXPECT_EQ(mb.CallResult([&state] { return ++state; }), 42);
  cancel();
  actor.join();
}

TEST(MailboxTest, EmptiedQueueReleasesLargeStorage) {
  Mailbox mb;
  for (int i = 0; i < 10000; ++i) mb.Enqueue([] {});
  EXPECT_GT(mb.capacity(), Mailbox::kMaxSpare);
  while (auto f = mb.TryNext()) f();
  EXPECT_EQ(mb.depth(), 0u);
  EXPECT_LE(mb.capacity(), Mailbox::kMaxSpare);
}

TEST(DoneSignalTest, WaitEndsOnRaiseOrContext) {
  DoneSignal s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(s.Wait(ctx));
  t.join();
  EXPECT_TRUE(s.Raise());
  EXPECT_FALSE(s.Raise());
  EXPECT_TRUE(s.Wait(ctx));
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(SemaphoreTest, AcquireWaitsForReleaseOrContext) {
  Semaphore sem(2);
  auto bg = Context::Background();
  ASSERT_FALSE(sem.Acquire(bg));
  ASSERT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());

  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    sem.Release();
  });
  EXPECT_FALSE(sem.Acquire(bg));
  releaser.join();

  auto [ctx, cancel] = WithTimeout(bg, 10ms);
  EXPECT_TRUE(Is(sem.Acquire(ctx), kDeadlineExceeded));
  cancel();
  EXPECT_EQ(sem.available(), 0);
}

TEST(TaskGroupTest, WaitJoinsEveryThreadIncludingLateOnes) {
  std::atomic<int> n = 0;
  std::atomic<bool> spawned = false;
  TaskGroup g;
  for (int i = 0; i < 4; ++i) {
    g.Go([&] {
      ++n;
      if (!spawned.exchange(true)) g.Go([&] { ++n; });
    });
  }
  g.Wait();
  EXPECT_EQ(n.load(), 5);
  EXPECT_EQ(g.running(), 0u);
}

}  // namespace
}  // namespace base
