#include "base/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

// Loops of every size, from callers on several threads at once: each iteration runs
// exactly once per loop, and iterations of one loop run side by side (the first waits
// until another has started, which only another thread can do).
TEST(WorkPoolTest, RunsEveryIterationOnceForConcurrentCallers) {
  WorkPool pool(4);
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&] {
      for (size_t n : {0, 1, 2, 7, 256}) {
        std::vector<std::atomic<int>> runs(n);
        std::atomic<int> started = 0;
        pool.ForEach(n, [&](size_t i) {
          started.fetch_add(1);
          if (i == 0 && n > 1) {
            while (started.load() < 2) std::this_thread::yield();
          }
          runs[i].fetch_add(1);
        });
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "n=" << n << " i=" << i;
      }
    });
  }
  for (std::thread& t : callers) t.join();
}

// Tasks run on the pool's threads while their owner goes on (the first task waits for
// the owner's signal, so it cannot have run on the owner's thread), and Wait returns
// only once every one has run. A pool of one thread runs them inside Wait. A loop of
// another caller shares the threads meanwhile.
TEST(WorkPoolTest, TasksRunBesideTheirOwnerUntilItWaits) {
  for (size_t threads : {1, 4}) {
    WorkPool pool(threads);
    std::atomic<bool> go = threads == 1;
    std::atomic<int> ran = 0;
    std::thread looper([&] {
      std::atomic<int> iterations = 0;
      pool.ForEach(64, [&](size_t) { iterations.fetch_add(1); });
      EXPECT_EQ(iterations.load(), 64);
    });
    {
      WorkPool::Tasks tasks(pool);
      tasks.Run([&] {
        while (!go.load()) std::this_thread::yield();
        ran.fetch_add(1);
      });
      for (int i = 1; i < 100; ++i) tasks.Run([&] { ran.fetch_add(1); });
      go = true;
      tasks.Wait();
      EXPECT_EQ(ran.load(), 100) << "threads=" << threads;
      tasks.Run([&] { ran.fetch_add(1); });
    }  // the set's end waits too
    EXPECT_EQ(ran.load(), 101) << "threads=" << threads;
    looper.join();
  }
}

// Tasks of one lane run one at a time and in the order queued, while another lane's
// run beside them: lane 1's first task waits until lane 2's has started.
TEST(WorkPoolTest, TasksOfOneLaneTakeTurns) {
  WorkPool pool(4);
  std::atomic<bool> otherStarted = false;
  std::atomic<int> inLane = 0, overlaps = 0;
  std::mutex mu;
  std::vector<int> order;
  {
    WorkPool::Tasks tasks(pool);
    for (int i = 0; i < 50; ++i) {
      tasks.Run(
          [&, i] {
            if (i == 0) {
              while (!otherStarted.load()) std::this_thread::yield();
            }
            if (inLane.fetch_add(1) != 0) overlaps.fetch_add(1);
            {
              std::lock_guard lock(mu);
              order.push_back(i);
            }
            inLane.fetch_sub(1);
          },
          1);
    }
    tasks.Run([&] { otherStarted = true; }, 2);
    tasks.Wait();
  }
  EXPECT_EQ(overlaps.load(), 0);
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[i] = i;
  EXPECT_EQ(order, want);
}

// A set's Wait that ran a task itself leaves the task queued behind it in the same lane,
// by another set, to the pool's threads: it runs without its own set waiting for it.
TEST(WorkPoolTest, ATaskBehindOneRunInsideWaitStillRuns) {
  WorkPool pool(2);  // one thread beside the callers
  std::atomic<bool> otherStarted = false, releaseOther = false, otherDone = false;
  std::atomic<bool> firstStarted = false, releaseFirst = false, behindRan = false;
  WorkPool::Tasks other(pool), first(pool), behind(pool);
  // The pool's thread is busy elsewhere, so first's task runs inside its Wait.
  other.Run([&] {
    otherStarted = true;
    while (!releaseOther.load()) std::this_thread::yield();
    otherDone = true;
  });
  while (!otherStarted.load()) std::this_thread::yield();
  first.Run(
      [&] {
        firstStarted = true;
        while (!releaseFirst.load()) std::this_thread::yield();
      },
      7);
  std::thread waiter([&] { first.Wait(); });
  while (!firstStarted.load()) std::this_thread::yield();
  behind.Run([&] { behindRan = true; }, 7);  // its lane is busy: announced to no thread
  releaseOther = true;
  while (!otherDone.load()) std::this_thread::yield();
  // Time for the pool's thread to find lane 7 busy and go back to sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  releaseFirst = true;
  waiter.join();
  for (int i = 0; i < 500 && !behindRan.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(behindRan.load());
}

}  // namespace
}  // namespace base
