// Figures of the menu-bar app's per-refresh work: the provider read that every status
// refresh makes, the credentials test of each menu opening, and one log line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mesh/menubar/cli_bridge.h"
#include "mesh/menubar/log.h"
#include "mesh/menubar/provider.h"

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

}  // namespace
}  // namespace mesh::menubar

BENCHMARK_MAIN();
