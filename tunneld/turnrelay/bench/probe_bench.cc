// The TURN probe's round trip on loopback (dial, allocate, permission, channel, echo).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "tunneld/turnrelay/tests/loopback_node.h"
#include "tunneld/turnrelay/turnrelay.h"

namespace velbrook::turnrelay {
namespace {

void BM_TurnProbe(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "turnprobe-bench";
  std::filesystem::create_directories(dir);
  testing::LoopbackNode node;
  auto creds = startTURN(node, dir.string(), "127.0.0.1");
  if (!creds.ok()) {
    state.SkipWithError(creds.error().message().c_str());
    return;
  }
  double rtt = 0;
  for (auto _ : state) {
    auto r = runTurnProbe(base::Context::Background(), node, *creds, "127.0.0.1");
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    rtt += (*r)["rtt_ms"].get<double>();
  }
  state.counters["rtt_ms"] = rtt / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TurnProbe)->UseRealTime();

}  // namespace
}  // namespace velbrook::turnrelay

BENCHMARK_MAIN();
