// Remote-control input on a private X server: relative move messages, as the room's data
// handler hands them over (JSON text parsed, then the controller), driven through XTEST.
// Each message reads the pointer and the main display from the server before it moves.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "screenshare/desktop/control/x_platform.h"
#include "screenshare/desktop/input/primitives.h"
#include "screenshare/desktop/testing/x_server.h"
#include "screenshare/remotecontrol/remote_control.h"

namespace velbrook::remotecontrol {
namespace {

void BM_TenThousandMoves(benchmark::State& state) {
  desktop::testing::PrivateXServer x;
  if (x.display().empty()) return state.SkipWithError("no X server");
  desktop::XDisplay display(x.display());
  auto desktop = std::make_shared<screenshare::control::XDesktopPlatform>(display);
  RemoteControlInputController rc(desktop, nullptr);
  rc.handle({{"type", "velbrook.remote_control.set_enabled"}, {"enabled", true}}, "viewer", true);
  if (!rc.lastReportedAccessibility.value_or(false)) return state.SkipWithError("no XTEST");
  // Back and forth, so the pointer never rests against an edge.
  const std::string moves[2] = {
      R"({"type":"velbrook.remote_control.input","action":"move","deltaX":7,"deltaY":5})",
      R"({"type":"velbrook.remote_control.input","action":"move","deltaX":-7,"deltaY":-5})"};
  constexpr int kMessages = 10000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      auto message = base::ParseJson(moves[i % 2]);
      rc.handle(*message, "viewer", true);
    }
    // Every event has reached the server once it answers.
    display.With([](::Display* d) { benchmark::DoNotOptimize(d); });
    (void)desktop->PointerLocation();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    state.counters["seconds_per_10000"] = s;
    state.counters["us_per_message"] = s * 1e6 / kMessages;
  }
}
BENCHMARK(BM_TenThousandMoves)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// What one move asks of the server, each alone.
void BM_OneMovesParts(benchmark::State& state) {
  desktop::testing::PrivateXServer x;
  if (x.display().empty()) return state.SkipWithError("no X server");
  desktop::XDisplay display(x.display());
  screenshare::control::XDesktopPlatform desktop(display);
  const int part = static_cast<int>(state.range(0));
  for (auto _ : state) {
    switch (part) {
      case 0:
        benchmark::DoNotOptimize(desktop.AccessibilityTrusted());
        break;
      case 1:
        benchmark::DoNotOptimize(desktop.MainDisplay());
        break;
      case 2:
        benchmark::DoNotOptimize(desktop.PointerLocation());
        break;
      case 3:
        screenshare::input::MoveMouse(desktop.Events(), {10, 10});
        break;
    }
  }
  state.SetLabel(part == 0   ? "trust"
                 : part == 1 ? "main display"
                 : part == 2 ? "pointer"
                             : "move event");
}
BENCHMARK(BM_OneMovesParts)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velbrook::remotecontrol

BENCHMARK_MAIN();
