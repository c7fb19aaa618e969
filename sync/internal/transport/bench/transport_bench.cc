// Figures for peer sessions on loopback: hot-lane round trips, bulk throughput,
// batched against single sends, and message encoding.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "sync/internal/transport/session.h"

namespace velbrook::transport {
namespace {

using namespace std::chrono_literals;

// A session between two ends in this process; the far end is served by a thread.
struct Loopback {
  std::unique_ptr<Listener> listener;
  Session near, far;

  Loopback() {
    Authenticator auth;
    auth.self = Identity{"bench-hub", "bench", "hub", "", "bench-secret"};
    listener = std::move(*Listen("127.0.0.1:0", "127.0.0.1:0", auth));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread serve([&, ctx = ctx] { listener->Serve(ctx); });
    auth.self.device_id = "bench-edge";
    auto [hot, bulk] = listener->Addrs();
    auto s = Dial(base::Context::Background(), hot, bulk, auth, 5s);
    if (!s.ok()) std::abort();
    near = std::move(*s);
    auto [wait, cancel_wait] = base::WithTimeout(base::Context::Background(), 5s);
    far = std::move(*listener->Sessions().Recv(wait));
    cancel_wait();
    cancel();
    serve.join();
  }
};

wire::Change SampleChange(uint64_t seq) {
  wire::Change c;
  c.set_root_id("root-0123456789");
  c.set_seq(seq);
  c.set_path("src/components/widgets/button_" + std::to_string(seq) + ".tsx");
  c.set_size(4096);
  c.set_mtime_ns(1734300000000000000);
  c.set_hash(std::string(32, '\x5a'));
  c.set_ancestor(std::string(32, '\x3c'));
  c.set_origin("local");
  c.set_changed_ns(1734300000000000001);
  return c;
}

void BM_HotPingPong(benchmark::State& state) {
  Loopback lo;
  std::thread echo([&] {
    wire::Pong pong;
    for (;;) {
      auto f = lo.far.hot->Recv();
      if (!f.ok()) return;
      if (lo.far.hot->Send(Kind::kPong, pong)) return;
    }
  });
  wire::Ping ping;
  std::vector<double> rtts;
  for (auto _ : state) {
    auto start = base::Clock::now();
    if (lo.near.hot->Send(Kind::kPing, ping)) state.SkipWithError("send");
    if (!lo.near.hot->Recv().ok()) state.SkipWithError("recv");
    rtts.push_back(std::chrono::duration<double, std::micro>(base::Clock::now() - start).count());
  }
  lo.near.hot->Close();
  echo.join();
  std::nth_element(rtts.begin(), rtts.begin() + rtts.size() / 2, rtts.end());
  state.counters["median_us"] = rtts[rtts.size() / 2];
}
BENCHMARK(BM_HotPingPong);

// Each iteration moves 64 frames of 1 MiB and waits for the far end to confirm.
void BM_BulkContentData1MiB(benchmark::State& state) {
  constexpr int kFrames = 64;
  Loopback lo;
  std::thread sink([&] {
    int n = 0;
    wire::ContentData cd;
    for (;;) {
      auto f = lo.far.bulk->Recv();
      if (!f.ok() || !cd.ParseFromString(f->payload)) return;
      if (++n % kFrames == 0 && lo.far.hot->Send(Kind::kPong, wire::Pong())) return;
    }
  });
  wire::ContentData cd;
  cd.set_id(1);
  cd.set_hash(std::string(32, 'h'));
  cd.set_data(std::string(1 << 20, 'd'));
  for (auto _ : state) {
    for (int i = 0; i < kFrames; i++) {
      if (lo.near.bulk->Send(Kind::kContentData, cd)) state.SkipWithError("send");
    }
    if (!lo.near.hot->Recv().ok()) state.SkipWithError("confirm");
  }
  state.SetBytesProcessed(state.iterations() * kFrames * (int64_t{1} << 20));
  lo.near.bulk->Close();
  sink.join();
}
BENCHMARK(BM_BulkContentData1MiB)->UseRealTime();

// 256 Changes per iteration, as one batch or as single frames.
void SendChanges(benchmark::State& state, bool batch) {
  Loopback lo;
  std::atomic<int64_t> received = 0;
  std::thread drain([&] {
    while (lo.far.hot->Recv().ok()) received++;
  });
  std::vector<wire::Change> changes;
  std::vector<Frame> frames;
  for (uint64_t i = 0; i < 256; i++) changes.push_back(SampleChange(i + 1));
  for (const auto& c : changes) frames.push_back({Kind::kChange, &c});
  for (auto _ : state) {
    if (batch) {
      if (lo.near.hot->SendBatch(frames)) state.SkipWithError("batch");
    } else {
      for (const auto& c : changes) {
        if (lo.near.hot->Send(Kind::kChange, c)) state.SkipWithError("send");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * 256);
  lo.near.hot->Close();
  drain.join();
}
void BM_SendBatch256Changes(benchmark::State& state) { SendChanges(state, true); }
void BM_Send256Changes(benchmark::State& state) { SendChanges(state, false); }
BENCHMARK(BM_SendBatch256Changes)->UseRealTime();
BENCHMARK(BM_Send256Changes)->UseRealTime();

void BM_EncodeDecode256Changes(benchmark::State& state) {
  std::vector<wire::Change> changes;
  for (uint64_t i = 0; i < 256; i++) changes.push_back(SampleChange(i + 1));
  std::vector<std::string> encoded(changes.size());
  wire::Change back;
  for (auto _ : state) {
    for (size_t i = 0; i < changes.size(); i++) changes[i].SerializeToString(&encoded[i]);
    for (const auto& e : encoded) benchmark::DoNotOptimize(back.ParseFromString(e));
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_EncodeDecode256Changes);

void BM_EncodeDecodeContent1MiB(benchmark::State& state) {
  wire::ContentData cd;
  cd.set_id(1);
  cd.set_data(std::string(1 << 20, 'd'));
  std::string encoded;
  wire::ContentData back;
  for (auto _ : state) {
    cd.SerializeToString(&encoded);
    benchmark::DoNotOptimize(back.ParseFromString(encoded));
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 20));
}
BENCHMARK(BM_EncodeDecodeContent1MiB);

}  // namespace
}  // namespace velbrook::transport

BENCHMARK_MAIN();
