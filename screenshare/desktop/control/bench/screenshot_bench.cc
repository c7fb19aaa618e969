// The desktop-control screenshot on a private 1512×982 X server whose root shows a
// desktop-like picture: capture with the pointer drawn in, area-average scaling to 1372×891, PNG
// and Base64, whole and step by step; and the scaling of a scale-2 display's 3024×1964 pixels.
// Figures only: the median of the whole screenshot is the one to compare with 100 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/encoding.h"
#include "screenshare/desktop/control/executor.h"
#include "screenshare/desktop/control/image.h"
#include "screenshare/desktop/control/x_platform.h"
#include "screenshare/desktop/png.h"
#include "screenshare/desktop/testing/picture.h"
#include "screenshare/desktop/testing/x_server.h"

namespace velbrook::screenshare::control {
namespace {

void Report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
}

template <typename F>
void Timed(benchmark::State& state, F&& step) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  Report(state, std::move(ms));
}

struct Screen {
  desktop::testing::PrivateXServer x;
  desktop::XDisplay display{x.display()};
  XDesktopPlatform platform{display};
  Screen() { desktop::testing::ShowDesktopLikePicture(display); }
};

void BM_Screenshot(benchmark::State& state) {
  Screen s;
  DesktopControlExecutor executor(s.platform);
  auto first = executor.CaptureScreenshot();
  if (!first.ok()) return state.SkipWithError("no screenshot");
  Timed(state, [&] { benchmark::DoNotOptimize(executor.CaptureScreenshot()); });
  state.counters["width"] = first->width;
  state.counters["height"] = first->height;
  state.counters["base64_kib"] = first->base64_png.size() / 1024.0;
}
BENCHMARK(BM_Screenshot)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_ScreenshotSteps(benchmark::State& state) {
  Screen s;
  auto main = s.platform.MainDisplay();
  if (!main) return state.SkipWithError("no display");
  const desktop::Image captured = *s.platform.CaptureWithCursor(*main);
  const desktop::Image scaled = ScaleByAreaAverage(captured, 1372, 891);
  const std::string png = *desktop::EncodePNG(scaled);
  const int step = static_cast<int>(state.range(0));
  Timed(state, [&] {
    switch (step) {
      case 0:
        benchmark::DoNotOptimize(s.platform.CaptureWithCursor(*main));
        break;
      case 1:
        benchmark::DoNotOptimize(ScaleByAreaAverage(captured, 1372, 891));
        break;
      case 2:
        benchmark::DoNotOptimize(desktop::EncodePNG(scaled));
        break;
      case 3:
        benchmark::DoNotOptimize(base::Base64Encode(png));
        break;
    }
  });
  state.SetLabel(step == 0   ? "capture with cursor"
                 : step == 1 ? "scale 1512x982 to 1372x891"
                 : step == 2 ? "PNG"
                             : "Base64");
}
BENCHMARK(BM_ScreenshotSteps)->DenseRange(0, 3)->Iterations(30)->Unit(benchmark::kMillisecond);

// A display of scale 2: twice the pixels each way go into the same 1372×891.
void BM_ScaleFromScale2(benchmark::State& state) {
  const desktop::Image captured = desktop::testing::DesktopLikeImage(3024, 1964);
  Timed(state, [&] { benchmark::DoNotOptimize(ScaleByAreaAverage(captured, 1372, 891)); });
}
BENCHMARK(BM_ScaleFromScale2)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velbrook::screenshare::control

BENCHMARK_MAIN();
