#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/channel.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> fired = 0;
  auto reg = child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(Is(child.err(), kCanceled));
  EXPECT_EQ(fired, 1);
  cancel();
  cancel_child();
  EXPECT_EQ(fired, 1);
  // Registering on an ended context runs at once.
  auto late = child.OnDone([&] { fired++; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, DeadlineEndsWaitAndInheritsToChild) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(ctx, 10s);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *ctx.deadline());
  EXPECT_TRUE(Is(Sleep(child, 10s), kDeadlineExceeded));
  EXPECT_TRUE(Is(ctx.err(), kDeadlineExceeded)) << ctx.err();
  auto [past, c2] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.done());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Channel, BlocksEndsOnContextAndDrainsAfterClose) {
  Channel<int> ch(1);
  auto bg = Context::Background();
  ASSERT_FALSE(ch.Send(bg, 1));
  EXPECT_FALSE(ch.TrySend(2));
  auto [ctx, cancel] = WithCancel(bg);
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(Is(ch.Send(ctx, 2), kCanceled));
  t.join();
  ch.Close();
  auto v = ch.Recv(bg);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 1);
  EXPECT_TRUE(Is(ch.Recv(bg).error(), kChannelClosed));
  EXPECT_TRUE(Is(ch.Send(bg, 3), kChannelClosed));
}

TEST(Channel, ManyProducersOneConsumer) {
  Channel<int> ch(4);
  auto bg = Context::Background();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; p++) {
    producers.emplace_back([&] {
      for (int i = 0; i < 1000; i++) ASSERT_FALSE(ch.Send(bg, 1));
    });
  }
  int sum = 0;
  for (int i = 0; i < 4000; i++) sum += *ch.Recv(bg);
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 4000);
}

// Close turns later calls away and returns only once the call under way has ended.
TEST(CallGate, CloseWaitsForTheCallUnderWayAndTurnsLaterOnesAway) {
  CallGate gate;
  std::atomic<bool> inside = false, release = false, ended = false;
  std::thread call([&] {
    CallGate::Pass pass(gate);
    ASSERT_TRUE(pass);
    inside = true;
    while (!release) std::this_thread::yield();
    ended = true;
  });
  while (!inside) std::this_thread::yield();
  std::thread closer([&] {
    gate.Close();
    EXPECT_TRUE(ended);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  closer.join();
  call.join();
  CallGate::Pass late(gate);
  EXPECT_FALSE(late);
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    wg.Add();
    ts.emplace_back([&] {
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 8);
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace base
