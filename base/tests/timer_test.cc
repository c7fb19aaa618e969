#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/wakeup.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(FakeTimers, RunsDueCallbacksInTimeOrderWithoutSleeping) {
  FakeTimers t;
  std::vector<std::string> got;
  auto start = t.Now();
  t.After(1h, [&] { got.push_back("1h"); });
  t.After(500ms, [&] { got.push_back("500ms"); });
  auto every = t.Every(60s, [&] { got.push_back("tick"); });
  auto gone = t.After(30s, [&] { got.push_back("cancelled"); });
  t.Cancel(gone);
  t.Advance(125s);
  EXPECT_EQ(got, (std::vector<std::string>{"500ms", "tick", "tick"}));
  EXPECT_EQ(t.Now() - start, 125s);
  t.Cancel(every);
  t.Advance(1h);
  EXPECT_EQ(got.back(), "1h");
  EXPECT_EQ(t.pending(), 0u);
}

TEST(RealTimers, CancelWaitsForARunningCallback) {
  std::atomic<bool> entered = false, finished = false;
  uint64_t id = ScheduleTimer(Clock::now(), [&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  while (!entered) std::this_thread::sleep_for(1ms);
  CancelTimer(id);
  EXPECT_TRUE(finished);
}

TEST(RealTimers, RepeatingUntilCancelled) {
  std::atomic<int> n = 0;
  Wakeup w;
  uint64_t id = ScheduleRepeating(1ms, [&] {
    if (++n == 3) w.Notify();
  });
  EXPECT_EQ(w.Wait(Context::Background(), Clock::now() + 30s), Wakeup::Reason::kWoken);
  CancelTimer(id);
  int after = n;
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(n, after);
}

TEST(Wakeup, CoalescesAndReportsWhatEndedTheWait) {
  Wakeup w;
  w.Notify();
  w.Notify();
  auto bg = Context::Background();
  EXPECT_EQ(w.Wait(bg), Wakeup::Reason::kWoken);
  EXPECT_EQ(w.Wait(bg, Clock::now() + 5ms), Wakeup::Reason::kDeadline);
  auto [ctx, cancel] = WithCancel(bg);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_EQ(w.Wait(ctx), Wakeup::Reason::kDone);
  t.join();
  w.Notify();
  EXPECT_EQ(w.Wait(ctx), Wakeup::Reason::kWoken);
}

}  // namespace
}  // namespace base
