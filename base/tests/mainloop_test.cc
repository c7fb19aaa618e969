#include "base/mainloop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(MainLoopTest, RunsPostsInOrderOnTheRunningThreadUntilAQuitPostedAfterThem) {
  MainLoop loop;
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  std::vector<int> last(kProducers, -1);
  bool ordered = true;
  bool on_loop = true;
  int ran = 0;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        loop.Post([&, p, i] {
          if (last[p] != i - 1) ordered = false;
          if (!loop.OnLoopThread()) on_loop = false;
          last[p] = i;
          ++ran;
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  loop.Quit();
  loop.Post([&] { ran = -1000000; });  // after the quit: left for the next Run
  loop.Run();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(ran, kProducers * kEach);
  loop.Quit();
  loop.Run();
  EXPECT_EQ(ran, -1000000);
}

TEST(MainLoopTest, DelayedClosuresRunWhenDueInTimeOrderUnlessCancelled) {
  FakeTimers timers;
  MainLoop loop(timers);
  std::vector<std::string> order;
  loop.PostAfter(2s, [&] { order.push_back("2s"); });
  loop.PostAfter(1s, [&] { order.push_back("1s"); });
  auto never = loop.PostAfter(1500ms, [&] { order.push_back("cancelled before due"); });
  auto queued = loop.PostAfter(500ms, [&] { order.push_back("cancelled while queued"); });
  never.Cancel();
  timers.Advance(600ms);  // the 500 ms closure is now in the queue, not yet run
  queued.Cancel();
  loop.RunUntilIdle();
  EXPECT_TRUE(order.empty());
  timers.Advance(1400ms);
  loop.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"1s", "2s"}));
  EXPECT_EQ(timers.pending(), 0u);
}

TEST(MainLoopTest, DestroyingTheLoopDropsQueuedAndDelayedWork) {
  auto ran = std::make_shared<std::atomic<int>>(0);
  {
    MainLoop loop;  // the real timers: a forgotten timer would fire into a dead loop
    loop.PostAfter(50ms, [ran] { ++*ran; });
    loop.Post([ran] { ++*ran; });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(*ran, 0);
}

TEST(MainLoopTest, ExitHooksRunOnceInOrderWithThoseTheyAdd) {
  MainLoop loop;
  std::vector<int> order;
  loop.AddExitHook([&] { order.push_back(1); });
  loop.AddExitHook([&] {
    order.push_back(2);
    loop.AddExitHook([&] { order.push_back(3); });
  });
  loop.RunExitHooks();
  loop.RunExitHooks();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Runs the loop until the task has ended.
void RunUntilDone(MainLoop& loop, const TaskHandle& task) {
  while (!task.done()) {
    loop.Post([&loop] { loop.Quit(); });
    loop.Run();
    if (!task.done()) std::this_thread::sleep_for(1ms);
  }
}

TEST(TaskTest, ABlockingCallLeavesTheLoopFreeAndTheTaskResumesOnTheLoop) {
  MainLoop loop;
  std::promise<void> loop_ran;
  std::thread::id call_thread;
  bool resumed_on_loop = false;
  Result<int> got = Error::New("unset");
  auto task = [&]() -> Task<> {
    got = co_await Blocking([&] {
      call_thread = std::this_thread::get_id();
      // Returns only once a closure posted meanwhile has run on the loop.
      loop_ran.get_future().wait();
      return 42;
    });
    resumed_on_loop = loop.OnLoopThread();
  };
  TaskHandle h = Spawn(loop, task());
  std::thread poster([&] {
    std::this_thread::sleep_for(10ms);
    loop.Post([&] { loop_ran.set_value(); });
  });
  RunUntilDone(loop, h);
  poster.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 42);
  EXPECT_NE(call_thread, std::this_thread::get_id());
  EXPECT_TRUE(resumed_on_loop);
}

TEST(TaskTest, CompletionsFromAnyThreadOnceOrBeforeTheStartReturns) {
  MainLoop loop;
  std::vector<std::string> got;
  std::thread sender;
  auto task = [&]() -> Task<> {
    auto late = co_await Completion<std::string>([&](Done<std::string> done) {
      sender = std::thread([done] {
        std::this_thread::sleep_for(5ms);
        done("from a thread");
        done("again");  // ignored
      });
    });
    got.push_back(*late);
    auto at_once = co_await Completion<Result<std::string>>(
        [](Done<Result<std::string>> done) { done(Error::New("refused")); });
    got.push_back(at_once.error().message());
    Error none = co_await Completion<void>([](Done<void> done) { done(); });
    got.push_back(none ? "error" : "no error");
  };
  RunUntilDone(loop, Spawn(loop, task()));
  sender.join();
  EXPECT_EQ(got, (std::vector<std::string>{"from a thread", "refused", "no error"}));
}

TEST(TaskTest, CancelCutsAPauseShortAndLaterWaitsDoNothing) {
  FakeTimers timers;
  MainLoop loop(timers);
  std::vector<std::string> steps;
  bool blocking_ran = false;
  auto task = [&]() -> Task<> {
    Error e = co_await Pause(1s);
    steps.push_back(e ? e.message() : "slept");
    e = co_await Pause(10s);
    steps.push_back(e == kTaskCancelled ? "pause cut" : "other");
    e = co_await Blocking([&] { blocking_ran = true; });
    steps.push_back(e == kTaskCancelled ? "blocking skipped" : "other");
    e = co_await Cancelled();
    steps.push_back(e == kTaskCancelled ? "cancelled" : "other");
  };
  TaskHandle h = Spawn(loop, task());
  loop.RunUntilIdle();
  timers.Advance(999ms);
  loop.RunUntilIdle();
  EXPECT_TRUE(steps.empty());
  timers.Advance(1ms);
  loop.RunUntilIdle();
  EXPECT_EQ(steps, (std::vector<std::string>{"slept"}));
  h.Cancel();
  loop.RunUntilIdle();
  EXPECT_TRUE(h.done());
  EXPECT_FALSE(blocking_ran);
  EXPECT_EQ(steps,
            (std::vector<std::string>{"slept", "pause cut", "blocking skipped", "cancelled"}));
  EXPECT_EQ(timers.pending(), 0u);
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(MainLoopTest, WakeFdSignalsQueuedWorkAndRunDueRunsOnlyWhatWasDue) {
  FakeTimers timers;
  MainLoop loop(timers);
  EXPECT_FALSE(Readable(loop.wake_fd()));
  EXPECT_EQ(loop.RunDue(), 0u);

  std::vector<std::string> ran;
  std::thread([&] {
    loop.Post([&] { ran.push_back("a"); });
    loop.Post([&] {
      ran.push_back("b");
      loop.Post([&] { ran.push_back("c"); });  // due at the next call, not this one
    });
  }).join();
  EXPECT_TRUE(Readable(loop.wake_fd()));
  EXPECT_EQ(loop.RunDue(), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Readable(loop.wake_fd()));
  EXPECT_EQ(loop.RunDue(), 1u);
  EXPECT_EQ(ran.back(), "c");
  EXPECT_FALSE(Readable(loop.wake_fd()));

  // A delayed closure wakes the descriptor when its timer fires, a cancelled one never
  // runs, and a task's pause resumes through it.
  loop.PostAfter(5s, [&] { ran.push_back("late"); });
  MainLoop::Handle dropped = loop.PostAfter(5s, [&] { ran.push_back("dropped"); });
  dropped.Cancel();
  auto task = [&]() -> Task<> {
    if (!co_await Pause(1s)) ran.push_back("resumed");
  };
  Spawn(loop, task());
  loop.RunDue();
  timers.Advance(1s);
  EXPECT_TRUE(Readable(loop.wake_fd()));
  loop.RunDue();
  EXPECT_EQ(ran.back(), "resumed");
  EXPECT_FALSE(Readable(loop.wake_fd()));
  timers.Advance(4s);
  EXPECT_TRUE(Readable(loop.wake_fd()));
  loop.RunDue();
  EXPECT_EQ(ran.back(), "late");
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "dropped"), 0);
}

TEST(TaskTest, ACallUnderWayWhenCancelledDeliversAndTheNextWaitReportsIt) {
  MainLoop loop;
  std::promise<void> release;
  auto released = release.get_future().share();
  Result<int> first = Error::New("unset");
  Error second;
  auto task = [&]() -> Task<> {
    auto call = [released] {
      released.wait();
      return 7;
    };
    first = co_await Blocking(call);
    second = co_await Pause(1ms);
  };
  TaskHandle h = Spawn(loop, task());
  loop.RunUntilIdle();  // the call is under way
  h.Cancel();
  release.set_value();
  RunUntilDone(loop, h);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 7);
  EXPECT_EQ(second, kTaskCancelled);
}

// The cancel context reaches a blocking call under way: its wait ends at the cancel.
TEST(TaskTest, TheCancelContextEndsABlockingWaitAtTheCancel) {
  MainLoop loop;
  Error waited;
  bool ended_before = true;
  auto task = [&]() -> Task<> {
    Context ctx = co_await CancelContext();
    ended_before = ctx.done();
    auto call = [ctx] { return Sleep(ctx, std::chrono::seconds(30)); };
    waited = co_await Blocking(call);
  };
  TaskHandle h = Spawn(loop, task());
  loop.RunUntilIdle();  // the call is under way
  h.Cancel();
  RunUntilDone(loop, h);
  EXPECT_FALSE(ended_before);
  EXPECT_EQ(waited, kCanceled);

  // Asked for after the cancel, it has already ended.
  bool ended_after = false;
  auto late = [&]() -> Task<> {
    co_await Pause(1ms);
    ended_after = (co_await CancelContext()).done();
  };
  TaskHandle h2 = Spawn(loop, late());
  h2.Cancel();
  RunUntilDone(loop, h2);
  EXPECT_TRUE(ended_after);
}

TEST(TaskTest, AGuardedTaskStopsOnceItsOwnerIsGone) {
  FakeTimers timers;
  MainLoop loop(timers);
  struct Owner {
    int touched = 0;
  };
  auto gone_first = std::make_shared<Owner>();
  bool started = false;
  auto never = [&]() -> Task<> {
    started = true;
    co_return;
  };
  TaskHandle h1 = Spawn(loop, gone_first, never());
  gone_first.reset();
  loop.RunUntilIdle();
  EXPECT_FALSE(started);
  EXPECT_TRUE(h1.done());

  auto owner = std::make_shared<Owner>();
  Error after_pause;
  auto task = [&](std::weak_ptr<Owner> weak) -> Task<> {
    after_pause = co_await Pause(1s);
    if (after_pause) co_return;
    weak.lock()->touched++;
  };
  TaskHandle h2 = Spawn(loop, owner, task(owner));
  loop.RunUntilIdle();
  owner.reset();
  timers.Advance(1s);
  loop.RunUntilIdle();
  EXPECT_TRUE(h2.done());
  EXPECT_EQ(after_pause, kTaskCancelled);
}

TEST(TaskTest, AwaitedTasksShareTheCancellationAndJoinWaitsForTheEnd) {
  FakeTimers timers;
  MainLoop loop(timers);
  auto child = [](int x) -> Task<Result<int>> {
    if (Error e = co_await Pause(1s)) co_return e;
    co_return x * 2;
  };
  std::vector<std::string> seen;
  auto parent = [&]() -> Task<> {
    Result<int> a = co_await child(21);
    seen.push_back(a.ok() ? std::to_string(*a) : a.error().message());
    Result<int> b = co_await child(1);
    seen.push_back(b.ok() ? std::to_string(*b) : b.error().message());
  };
  TaskHandle p = Spawn(loop, parent());
  bool joined = false;
  auto joiner = [&]() -> Task<> {
    Error e = co_await p.Join();
    joined = !e && p.done();
  };
  Spawn(loop, joiner());
  loop.RunUntilIdle();
  timers.Advance(1s);
  loop.RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"42"}));
  EXPECT_FALSE(joined);
  p.Cancel();
  loop.RunUntilIdle();
  EXPECT_EQ(seen, (std::vector<std::string>{"42", "task cancelled"}));
  EXPECT_TRUE(joined);
}

TEST(TaskTest, TheLoopDestroysSuspendedTasksAndLateCompletionsAreHarmless) {
  auto alive = std::make_shared<int>(0);
  Done<int> keep;
  std::weak_ptr<int> watch = alive;
  {
    MainLoop loop;
    auto task = [](std::shared_ptr<int> held, Done<int>& out) -> Task<> {
      (void)co_await Completion<int>([&out](Done<int> done) { out = std::move(done); });
      (*held)++;
    };
    Spawn(loop, task(std::move(alive), keep));
    loop.RunUntilIdle();
    EXPECT_FALSE(watch.expired());  // held by the suspended frame
  }
  EXPECT_TRUE(watch.expired());
  keep(1);  // the loop is gone; nothing runs
}

}  // namespace
}  // namespace base
