// The helper's protocol over the real socket, with the service's paths in a temporary
// folder and the engine stand-in (paths from the build: STUB_DAEMON_BIN, STUB_CLI_BIN).
// Run as root: admission reads this program's own identity note and ownership.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "mesh/helper/daemon_service.h"
#include "mesh/helper/tests/temp_paths.h"
#include "mesh/shared/daemon_protocol.h"

namespace {

namespace fs = std::filesystem;
using namespace mesh;

// A helper service and its socket server in this process, on a temporary folder.
struct Rig {
  std::string root;
  helper::Paths paths;
  std::unique_ptr<helper::DaemonService> service;
  std::unique_ptr<xpc::Server> server;
  std::thread serving;
  std::unique_ptr<xpc::Client> client;

  explicit Rig(const base::Json& scenario) {
    char tmpl[] = "/tmp/mesh-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    paths = helper::testing::PathsUnder(root);
    fs::create_directories(paths.resources);
    fs::copy_file(STUB_DAEMON_BIN, paths.resources + "/tailscaled");
    fs::copy_file(STUB_CLI_BIN, paths.resources + "/tailscale");
    std::ofstream(paths.resources + "/stub-scenario.json") << base::WriteJson(scenario);
    service =
        std::make_unique<helper::DaemonService>(paths, std::nullopt, [](const std::string&) {});
    service->Run();
    xpc::ServerOptions opts;
    opts.socket_path = root + "/helper.sock";
    opts.self = {kHelperIdentifier, kTeam};
    opts.protocol = kCorvaneDaemonProtocol;
    opts.requirement = {kTeam, {kAppIdentifier, kCtlIdentifier}};
    auto s = xpc::Server::Listen(std::move(opts),
                                 [this](xpc::Call c) { service->Handle(std::move(c)); });
    if (!s.ok()) return;
    server = std::move(*s);
    serving = std::thread([this] { server->Serve(); });
    auto c = xpc::Client::Connect(root + "/helper.sock", {.protocol = kCorvaneDaemonProtocol});
    if (c.ok()) client = std::move(*c);
  }
  ~Rig() {
    client.reset();
    if (server) {
      server->Close();
      serving.join();
    }
    service.reset();
    base::Command kill;
    kill.program = "/usr/bin/pkill";
    kill.args = {"-KILL", "-f", "tailscaled.*--socket=" + paths.socket};
    [[maybe_unused]] auto k = base::Run(base::Context::Background(), kill);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    fs::remove_all(root);
  }
};

// versionWithReply: while the queue holds a connect (the daemon never listens, so each
// connect waits its 5 s for the socket); goal p50 < 1 ms, p99 < 5 ms.
void BM_VersionWhileConnectQueued(benchmark::State& state) {
  // Declared before the rig: the rig's client fails the last connect as it goes.
  std::atomic<bool> stop = false;
  std::function<void()> connect;
  Rig rig(base::Json{{"daemon", {{"no_socket", true}}}});
  if (!rig.client) return state.SkipWithError("cannot connect: run as root");
  connect = [&] {
    if (stop) return;
    rig.client->CallAsync(kCorvaneDaemonProtocol[0], {"u", "k", "h"}, [&](auto) { connect(); });
  };
  connect();
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = rig.client->Call("versionWithReply:");
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  stop = true;
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_VersionWhileConnectQueued)->UseRealTime();

// statusWithReply: returning a 1 MiB document from the tool; goal p50 < 25 ms.
void BM_StatusOneMiB(benchmark::State& state) {
  std::string big = "{\"Peer\":\"" + std::string(1u << 20, 'p') + "\"}\n";
  Rig rig(base::Json{{"cli", {{"status", {{"stdout", big}}}}}});
  if (!rig.client) return state.SkipWithError("cannot connect: run as root");
  [[maybe_unused]] auto up = rig.client->Call(kCorvaneDaemonProtocol[0], {"u", "k", "h"});
  for (auto _ : state) {
    auto r = rig.client->Call("statusWithReply:");
    if (!r.ok() || !*r || (*r)->size() != big.size()) return state.SkipWithError("short status");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * big.size()));
}
BENCHMARK(BM_StatusOneMiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
