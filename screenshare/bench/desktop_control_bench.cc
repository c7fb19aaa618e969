// POST /desktop-control/screenshot of a running companion that shares a private 1512×982 X
// server showing a desktop-like picture: the whole round trip (route, capture, scaling,
// PNG, Base64, reply) one request at a time, and how far the companion's peak memory grows
// above what it held before the first screenshot, against the size of the Base64 text.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/cmdserver.h"
#include "base/fs.h"
#include "screenshare/desktop/testing/picture.h"
#include "screenshare/desktop/testing/x_server.h"
#include "screenshare/room/testing/line_process.h"
#include "screenshare/testing/companion_process.h"

namespace velbrook::screenshare {
namespace {

using testing::CompanionProcess;

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
double StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream fields(line.substr(field.size() + 1));
      double kib = 0;
      fields >> kib;
      return kib;
    }
  }
  return 0;
}

void BM_ScreenshotRoute(benchmark::State& state) {
  testing::TempDir tmp;
  desktop::testing::PrivateXServer x;
  if (x.display().empty()) return state.SkipWithError("no X server");
  // Held open: the server starts afresh, picture gone, once its last client leaves.
  desktop::XDisplay display(x.display());
  desktop::testing::ShowDesktopLikePicture(display);
  std::ofstream(tmp / "tokens.json")
      << R"({"tok-companion": {"room": "r1", "identity": "velbrook-screen-share-companion"}})";
  room::RoomServerProcess server;
  if (server.Start(tmp / "tokens.json")) return state.SkipWithError("no room server");
  const std::string log = tmp / "companion.log";
  auto companion = CompanionProcess::Start(
      {"--velbrook-log-path", log, "--velbrook-ipc-port", "0", "--velbrook-ipc-secret", "k"},
      tmp.path(), {"DISPLAY=" + x.display()});
  int port = 0;
  if (!companion || !testing::Eventually([&] {
        return (port = testing::ListeningPort(base::ReadFile(log).value_or(""))) != 0;
      })) {
    return state.SkipWithError("companion did not start");
  }
  const std::string started =
      testing::Post(port, "/screen-share/start",
                    R"({"roomUrl":")" + server.url() + R"(","token":"tok-companion"})");
  if (started.find("\"sharing\"") == std::string::npos) {
    return state.SkipWithError("the share did not start");
  }
  const double rss_before = StatusKiB(companion->pid(), "VmRSS");
  std::vector<double> ms;
  size_t base64 = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = testing::Post(port, "/desktop-control/screenshot", "");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    const size_t at = reply.find("\"image\":\"");
    if (at == std::string::npos) return state.SkipWithError("no image in the reply");
    base64 = reply.find('"', at + 9) - (at + 9);
  }
  const double hwm = StatusKiB(companion->pid(), "VmHWM");
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  state.counters["base64_kib"] = base64 / 1024.0;
  state.counters["peak_extra_kib"] = hwm - rss_before;
  state.counters["peak_extra_per_base64"] =
      (hwm - rss_before) * 1024.0 / std::max<size_t>(base64, 1);
}
BENCHMARK(BM_ScreenshotRoute)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velbrook::screenshare

BENCHMARK_MAIN();
