// GET /status on fresh loopback connections to the companion's command server, over a
// scripted helper service layer and the scripted helper stand-in (SCRIPTED_SERVICE_BIN),
// with the launchd probe's launchctl child (LAUNCHCTL_BIN, no service manager) in every
// snapshot (argument 1); goal p50 < 10 ms. Run as root: the stand-in admits only root-owned
// programs.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "mesh/companion/server.h"
#include "mesh/companion/tests/client.h"
#include "mesh/shared/launchd_probe.h"
#include "mesh/shared/tests/fake_helper_service.h"
#include "mesh/shared/xpc/testing/scripted_service.h"

namespace {

using namespace mesh;

void BM_StatusRoundTrip(benchmark::State& state) {
  char tmpl[] = "/tmp/companion-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("VELBROOK_SERVICEMGR_SOCKET", (dir + "/no-manager.sock").c_str(), 1);
  testing::FakeHelperService service;
  {
    xpc::testing::ScriptedService helper(SCRIPTED_SERVICE_BIN, dir);
    base::Json scenario = {
        {"methods",
         {{"statusWithReply:",
           {{"reply", R"({"BackendState":"Running","Self":{"DNSName":"m.ts.net.",)"
                      R"("TailscaleIPs":["100.64.0.9"]}})"}}}}}};
    if (helper.Start(dir + "/helper.sock", scenario)) {
      state.SkipWithError("no scripted service (run as root)");
    } else {
      companion::CompanionServer server(companion::CompanionLayers{
          .service = service,
          .registrationBroken =
              [probe = state.range(0) != 0] {
                return probe && HelperLaunchdProbe::ProbeLaunchctl(LAUNCHCTL_BIN);
              },
          .client = {.socket_path = dir + "/helper.sock"},
          .log = nullptr,
      });
      if (base::Error e = server.Start(0, "bench-secret")) state.SkipWithError(e.message().c_str());
      const std::string request =
          companion::testing::RequestBytes("GET", "/status", "bench-secret");
      std::vector<double> micros;
      for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto reply = companion::testing::Exchange(server.port(), request);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
        if (!reply.body.contains("backendState")) {
          state.SkipWithError(("no snapshot: " + reply.raw).c_str());
          break;
        }
      }
      std::sort(micros.begin(), micros.end());
      if (!micros.empty()) {
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[micros.size() * 99 / 100];
      }
    }
  }
  std::filesystem::remove_all(dir);
}
// Argument 1: with the probe's child process, as the program runs it; 0: without it.
BENCHMARK(BM_StatusRoundTrip)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
