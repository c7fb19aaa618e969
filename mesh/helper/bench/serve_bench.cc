// The serve configuration's rendering and hashing in memory (resolver injected), and the
// snapshot and apply through curl against the engine stand-in's local API in this
// process.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "mesh/helper/serve_configuration.h"
#include "mesh/helper/tests/stub_api.h"

namespace {

namespace fs = std::filesystem;
using mesh::helper::ServeConfigurationManager;

constexpr const char* kNode = "mac.team.net.example";

std::string Rules(int n) {
  std::string rules = "[";
  for (int i = 0; i < n; ++i) {
    rules += std::string(i ? "," : "") + R"({"kind":"published-https-hostname","hostname":"s)" +
             std::to_string(i) + R"(.abcdefghijkl.team.vpn.example","proxy_port":50000})";
  }
  return rules + "]";
}

// Every name resolves to the node's one address.
std::set<std::string> OneAddress(const std::string&) { return {"100.64.0.1"}; }

// render + configHash + plan document; goal: 1000 rules under 20 ms.
void BM_Plan(benchmark::State& state) {
  ServeConfigurationManager m{.socket_path = "", .dns_addresses = OneAddress};
  const std::string rules = Rules(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto plan = m.PlanJSON(rules, kNode);
    if (!plan.ok()) return state.SkipWithError(plan.error().message().c_str());
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_Plan)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Sorted JSON + SHA-256 of a 1 MiB configuration read back from the engine; goal under
// 20 ms.
void BM_HashOneMiB(benchmark::State& state) {
  base::Json web = base::Json::object();
  size_t bytes = 0;
  for (int i = 0; bytes < (1u << 20); ++i) {
    std::string key = "svc" + std::to_string(i) + ".abcdefghijkl.team.vpn.example:80";
    web[key] = {{"Handlers", {{"/", {{"Proxy", "http://127.0.0.1:50000"}}}}}};
    bytes += key.size() + 60;
  }
  base::Json config = {{"TCP", {{"80", {{"HTTP", true}}}}}, {"Web", std::move(web)}};
  const size_t size = mesh::helper::SortedJson(config)->size();
  for (auto _ : state) {
    auto hash = mesh::helper::ConfigHash(config);
    benchmark::DoNotOptimize(hash);
  }
  state.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_HashOneMiB)->Unit(benchmark::kMillisecond);

// The stand-in's local API on a temporary socket.
struct Engine {
  std::string root;
  std::unique_ptr<stub::LocalApi> api;
  std::thread serving;
  ServeConfigurationManager manager;

  Engine() {
    char tmpl[] = "/tmp/mesh-serve-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    auto a = stub::LocalApi::Listen(root + "/tailscaled.sock", root);
    if (!a.ok()) return;
    api = std::move(*a);
    serving = std::thread([this] { api->Serve(); });
    manager = {.socket_path = root + "/tailscaled.sock", .dns_addresses = OneAddress};
  }
  ~Engine() {
    if (api) {
      api->Close();
      serving.join();
    }
    fs::remove_all(root);
  }
  base::Error Apply(const std::string& rules) {
    auto now = manager.Snapshot();
    if (!now.ok()) return now.error();
    fs::remove(root + "/stub-journal.jsonl");
    return manager.Apply(rules, kNode, now->etag, now->hash).error();
  }
};

// Snapshot plus apply (four curl runs); spawn-bound.
void BM_SnapshotAndApply(benchmark::State& state) {
  Engine engine;
  if (!engine.api) return state.SkipWithError("cannot listen");
  const std::string rules = Rules(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (base::Error e = engine.Apply(rules)) return state.SkipWithError(e.message().c_str());
  }
}
BENCHMARK(BM_SnapshotAndApply)->Arg(1)->Arg(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// The largest number of published rules whose apply still starts curl.
void BM_LargestApply(benchmark::State& state) {
  Engine engine;
  if (!engine.api) return state.SkipWithError("cannot listen");
  int largest = 0;
  for (auto _ : state) {
    int good = 1, bad = 4096;
    while (bad - good > 1) {
      int mid = (good + bad) / 2;
      (engine.Apply(Rules(mid)) ? bad : good) = mid;
    }
    largest = good;
  }
  state.counters["rules"] = largest;
}
BENCHMARK(BM_LargestApply)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
