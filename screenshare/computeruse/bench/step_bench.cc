// One step's local cost: a 1920×1080 frame encoded as PNG and Base64 and sent in the
// follow-up body, with the stand-in answering at once. Reports the median and the peak
// memory growth against the raw frame's size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "screenshare/computeruse/runner.h"
#include "screenshare/computeruse/screenshot.h"
#include "screenshare/computeruse/testing/mock_responses.h"

namespace velbrook::computeruse {
namespace {

using base::Json;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A desktop-like frame: flat areas with text-like noise in bands.
desktop::Image Frame() {
  desktop::Image img{kWidth, kHeight, std::vector<uint8_t>(size_t{kWidth} * kHeight * 3)};
  uint32_t seed = 12345;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &img.rgb[(size_t{static_cast<size_t>(y)} * kWidth + x) * 3];
      const bool text = (y / 16) % 3 == 0 && (x / 200) % 2 == 0;
      seed = seed * 1103515245 + 12345;
      const uint8_t v = text ? static_cast<uint8_t>(seed >> 24) : 0xe8;
      p[0] = v;
      p[1] = v;
      p[2] = text ? v : 0xf0;
    }
  }
  return img;
}

long MaxRSSKiB() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_OneStep(benchmark::State& state) {
  testing::MockResponses server(/*record_bodies=*/false);
  const desktop::Image frame = Frame();
  RunnerConfig config;
  config.model = "bench";
  config.maxSteps = 1;
  config.display = {1, {0, 0, kWidth, kHeight}, kWidth, kHeight};
  config.baseURL = server.baseURL();
  screenshare::input::RecordingSink sink;
  Hooks hooks;
  hooks.screenShareIsActive = [] { return true; };
  hooks.accessibilityTrusted = [] { return true; };
  hooks.screenshotPNG = [&frame] { return EncodePNG(frame); };
  hooks.sink = std::shared_ptr<screenshare::input::EventSink>(&sink, [](auto*) {});
  hooks.log = [](std::string_view) {};
  auto runner = OpenAIComputerUseRunner::Make(std::string("sk"), config, nullptr, hooks);
  if (!runner.ok()) {
    state.SkipWithError("no runner");
    return;
  }
  const Json call = {
      {"id", "r1"},
      {"output", Json::array({Json{
                     {"type", "computer_call"}, {"call_id", "c"}, {"actions", Json::array()}}})}};
  const Json done = {{"id", "r2"}, {"output", Json::array()}};
  const long before = MaxRSSKiB();
  std::vector<double> ms;
  for (auto _ : state) {
    state.PauseTiming();
    server.PushJson(call);
    server.PushJson(done);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    if ((*runner)->run(base::Context::Background(), "bench")) state.SkipWithError("run failed");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["peak_extra_per_frame"] =
      static_cast<double>(MaxRSSKiB() - before) * 1024 / static_cast<double>(frame.rgb.size());
}
BENCHMARK(BM_OneStep)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velbrook::computeruse

BENCHMARK_MAIN();
