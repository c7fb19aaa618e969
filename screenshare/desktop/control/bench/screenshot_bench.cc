// The desktop-control screenshot on a private 1512×982 X server whose root shows a
// desktop-like picture: capture with the pointer drawn in, area-average scaling to 1372×891, PNG
// and Base64, whole and step by step; and the scaling of a scale-2 display's 3024×1964 pixels.
// Figures only: the median of the whole screenshot is the one to compare with 100 ms.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/encoding.h"
#include "screenshare/desktop/control/executor.h"
#include "screenshare/desktop/control/image.h"
#include "screenshare/desktop/control/x_platform.h"
#include "screenshare/desktop/png.h"
#include "screenshare/desktop/testing/x_server.h"

namespace velbrook::screenshare::control {
namespace {

// A desktop-like picture: flat panels of colour with lines of text-like detail on them.
uint32_t Busy(int x, int y) {
  const uint32_t panel = static_cast<uint32_t>((y / 200) * 7 + (x / 300) * 3);
  const uint32_t background = 0x404040u + (((panel * 53) & 0x7f) << 16 |
                                           ((panel * 97) & 0x7f) << 8 | ((panel * 29) & 0x7f));
  const int px = x % 300, line = y % 18;
  const bool text = px >= 20 && px < 260 && line >= 4 && line < 14;
  const uint32_t glyph = static_cast<uint32_t>((x / 7) * 2654435761u ^ (y / 18) * 40503u);
  const bool ink = text && (glyph >> 7) % 5 != 0 && ((x % 7) + line * 3 + (glyph >> 3)) % 4 == 0;
  return ink ? 0x101010u : background;
}

desktop::Image BusyImage(int width, int height) {
  desktop::Image img{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t p = Busy(x, y);
      uint8_t* o = &img.rgb[(static_cast<size_t>(y) * width + x) * 3];
      o[0] = p >> 16;
      o[1] = (p >> 8) & 0xff;
      o[2] = p & 0xff;
    }
  }
  return img;
}

// Makes the picture the root window's background.
void PaintRoot(desktop::XDisplay& display) {
  display.With([](::Display* d) {
    const int screen = DefaultScreen(d);
    const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    const Window root = RootWindow(d, screen);
    Pixmap pm = XCreatePixmap(d, root, w, h, DefaultDepth(d, screen));
    XImage* img = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0,
                               nullptr, w, h, 32, 0);
    img->data = static_cast<char*>(malloc(static_cast<size_t>(img->bytes_per_line) * h));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) XPutPixel(img, x, y, Busy(x, y));
    }
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XPutImage(d, pm, gc, img, 0, 0, 0, 0, w, h);
    XSetWindowBackgroundPixmap(d, root, pm);
    XClearWindow(d, root);
    XFreeGC(d, gc);
    XDestroyImage(img);
    XFreePixmap(d, pm);
    XSync(d, False);
  });
}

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
  Screen() { PaintRoot(display); }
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
  const desktop::Image captured = BusyImage(3024, 1964);
  Timed(state, [&] { benchmark::DoNotOptimize(ScaleByAreaAverage(captured, 1372, 891)); });
}
BENCHMARK(BM_ScaleFromScale2)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velbrook::screenshare::control

BENCHMARK_MAIN();
