// Figures of the root actor's mailbox: queued closures run per second, and the round
// trip of a call from another thread.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/actor.h"

namespace {

struct Actor {
  Actor() {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    ctx = c;
    end = cancel;
    mb.Open(ctx);
    thread = std::thread([this] {
      while (auto f = mb.Next()) f();
    });
  }
  ~Actor() {
    end();
    thread.join();
  }
  base::Context ctx = base::Context::Background();
  std::function<void()> end;
  base::Mailbox mb;
  std::thread thread;
};

void BM_EnqueueAndRun(benchmark::State& state) {
  Actor a;
  int64_t ran = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) a.mb.Enqueue([&ran] { ++ran; });
    a.mb.Call([] {});
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_EnqueueAndRun)->UseRealTime();

void BM_CallRoundTrip(benchmark::State& state) {
  Actor a;
  int v = 0;
  for (auto _ : state) {
    a.mb.Call([&v] { ++v; });
  }
  benchmark::DoNotOptimize(v);
}
BENCHMARK(BM_CallRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
