#include "base/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace base
