// Figures of the menu-bar app's per-refresh work: the provider read that every status
// refresh makes, the credentials test of each menu opening, one log line, and a status
// refresh through the helper plus the menu's build with 1,000 peers (goal: under 10 ms of
// main-thread time, the CPU column, also when the peers carry no "ID" and every refresh
// publishes them anew). The refresh runs against the scripted helper stand-in
// (SCRIPTED_SERVICE_BIN): run as root, the stand-in admits only root-owned programs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "base/mainloop.h"
#include "base/task.h"
#include "mesh/menubar/app_model.h"
#include "mesh/menubar/cli_bridge.h"
#include "mesh/menubar/log.h"
#include "mesh/menubar/menu.h"
#include "mesh/menubar/provider.h"
#include "mesh/shared/tests/fake_helper_service.h"
#include "mesh/shared/xpc/testing/scripted_service.h"

namespace mesh::menubar {
namespace {

std::string TempFolder() {
  std::string tmpl = "/tmp/vlmb-XXXXXX";
  return ::mkdtemp(tmpl.data()) ? tmpl : "/tmp";
}

// An .env of n settings with the provider key last.
void BM_CurrentProvider(benchmark::State& state) {
  const std::string dir = TempFolder();
  {
    std::ofstream out(dir + "/.env");
    for (int i = 0; i < state.range(0); ++i) out << "SETTING_" << i << "=\"value " << i << "\"\n";
    out << "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(CurrentProvider(dir + "/.env"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CurrentProvider)->Arg(10)->Arg(1000);

void BM_HasCredentials(benchmark::State& state) {
  const std::string dir = TempFolder();
  Folders folders{dir, dir, dir};
  std::filesystem::create_directories(folders.velbrook_dir());
  std::ofstream(folders.velbrook_dir() + "/auth.json")
      << R"({"refresh_token":")" << std::string(2048, 'r') << R"(","access_token":"a"})";
  ZevovCLIAuth auth(folders);
  for (auto _ : state) benchmark::DoNotOptimize(auth.HasCredentials());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HasCredentials);

void BM_LogWrite(benchmark::State& state) {
  const std::string dir = TempFolder();
  Log log(dir);
  for (auto _ : state) log.Write("Connecting to the mesh with the helper\u2026");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogWrite);

// A running status with n peers, each with a DNS name and two addresses.
std::string StatusWithPeers(int n, bool ids) {
  base::Json peers = base::Json::object();
  for (int i = 0; i < n; ++i) {
    base::Json p = {
        {"HostName", "host-" + std::to_string(i)},
        {"DNSName", "host-" + std::to_string(i) + ".t.ts.net."},
        {"OS", "linux"},
        {"Online", i % 3 != 0},
        {"Relay", "fra"},
        {"TailscaleIPs", {"100.64.1." + std::to_string(i % 250), "fd7a::" + std::to_string(i)}}};
    if (ids) p["ID"] = "n" + std::to_string(i);
    peers["key" + std::to_string(i)] = std::move(p);
  }
  base::Json doc = {{"BackendState", "Running"},
                    {"Self",
                     {{"ID", "self"},
                      {"HostName", "mac"},
                      {"DNSName", "mac.t.ts.net."},
                      {"TailscaleIPs", {"100.64.0.1", "fd7a::1"}}}},
                    {"Peer", std::move(peers)}};
  return base::WriteJson(doc);
}

// One refresh to its end on the loop (the status read runs on a worker), then the menu.
void BM_RefreshAndMenu(benchmark::State& state) {
  const std::string dir = TempFolder();
  const bool ids = state.range(1) != 0;
  Folders folders{dir + "/home", dir, dir + "/home/.local/share"};
  std::filesystem::create_directories(folders.velbrook_dir());
  std::ofstream(folders.velbrook_dir() + "/.env")
      << "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane\n";
  {
    xpc::testing::ScriptedService helper(SCRIPTED_SERVICE_BIN, dir);
    base::Json scenario = {
        {"methods",
         {{"statusWithReply:",
           {{"reply", StatusWithPeers(static_cast<int>(state.range(0)), ids)}}}}}};
    if (helper.Start(dir + "/helper.sock", scenario)) {
      state.SkipWithError("no scripted service (run as root)");
    } else {
      base::MainLoop loop;
      ZevovCLIAuth auth(folders, "/bin/false");
      mesh::testing::FakeHelperService service;
      mesh::TailscaleEngine engine(
          service, [] { return false; },
          mesh::DaemonClientOptions{.socket_path = dir + "/helper.sock"});
      Log log(folders.app_support);
      AppModelParts parts{folders, &auth, &engine, &log, nullptr, "http://127.0.0.1:9"};
      parts.poll_period = std::chrono::hours(1);
      auto model = AppModel::Create(loop, std::move(parts));
      MemoryPasteboard board;
      auto none = [] {};
      const MenuActions actions{none, none, none, none, none, [](bool) {}, &board};
      size_t changes = 0, items = 0;
      model->OnChange([&changes] { ++changes; });
      auto refresh = [](base::MainLoop* loop, AppModel* m) -> base::Task<> {
        co_await m->RefreshNetworkStatusFromEngine();
        loop->Quit();
      };
      for (auto _ : state) {
        base::Spawn(loop, refresh(&loop, model.get()));
        loop.Run();
        items += MenuBody(*model, actions).size();
      }
      if (model->peers().size() != static_cast<size_t>(state.range(0))) {
        state.SkipWithError("the refresh did not show the peers");
      }
      state.counters["changes/refresh"] =
          benchmark::Counter(static_cast<double>(changes), benchmark::Counter::kAvgIterations);
      state.counters["top items"] =
          benchmark::Counter(static_cast<double>(items), benchmark::Counter::kAvgIterations);
      model.reset();
      loop.RunUntilIdle();
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RefreshAndMenu)
    ->ArgNames({"peers", "ids"})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace mesh::menubar

BENCHMARK_MAIN();
