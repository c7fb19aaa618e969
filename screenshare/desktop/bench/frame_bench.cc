// One video frame of the share: capture of the private server's screen, scaling to fit
// 1920×1080 and JPEG encoding, each alone and together (the share sends 10 a second).
#include <benchmark/benchmark.h>

#include "screenshare/desktop/display.h"
#include "screenshare/desktop/frames.h"
#include "screenshare/desktop/testing/x_server.h"

namespace velbrook::desktop {
namespace {

void BM_CaptureScaleEncode(benchmark::State& state) {
  testing::PrivateXServer x;
  XDisplay d(x.display());
  auto m = d.main();
  if (!m) return state.SkipWithError("no display");
  x.Run("xsetroot", {"-solid", "#336699"});
  // As the share's frame loop does it: buffers kept from frame to frame.
  Image img, scaled;
  for (auto _ : state) {
    if (d.captureInto(m->bounds, img)) return state.SkipWithError("no capture");
    auto jpeg = EncodeJpeg(ScaleToFitInto(img, 1920, 1080, scaled) ? scaled : img);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_CaptureScaleEncode)->Unit(benchmark::kMillisecond);

void BM_Capture(benchmark::State& state) {
  testing::PrivateXServer x;
  XDisplay d(x.display());
  auto m = d.main();
  if (!m) return state.SkipWithError("no display");
  auto first = d.capture(m->bounds);
  if (!first.ok()) return state.SkipWithError("no capture");
  for (auto _ : state) benchmark::DoNotOptimize(d.capture(m->bounds));
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond);

// A 4K screen: the scaling does the most work.
void BM_ScaleEncode4K(benchmark::State& state) {
  Image img{3840, 2160, std::vector<uint8_t>(3840u * 2160 * 3)};
  for (size_t i = 0; i < img.rgb.size(); ++i) img.rgb[i] = static_cast<uint8_t>(i * 7);
  Image scaled;
  for (auto _ : state) {
    ScaleToFitInto(img, 1920, 1080, scaled);
    benchmark::DoNotOptimize(EncodeJpeg(scaled));
  }
}
BENCHMARK(BM_ScaleEncode4K)->Unit(benchmark::kMillisecond);

// A full 1920×1080 frame, encoded only.
void BM_Encode1080p(benchmark::State& state) {
  Image img{1920, 1080, std::vector<uint8_t>(1920u * 1080 * 3)};
  for (size_t i = 0; i < img.rgb.size(); ++i) img.rgb[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(EncodeJpeg(img));
}
BENCHMARK(BM_Encode1080p)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velbrook::desktop

BENCHMARK_MAIN();
