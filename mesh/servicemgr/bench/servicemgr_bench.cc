// The service manager with the real CorvaneHelper, on temporary folders: the launchd
// probe's run cost and the first call after a registration (on-demand start of the
// helper to its version reply). Run as root: the bundle must be root-owned and the
// helper admits this program by its identity note and ownership.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/net.h"
#include "base/process.h"
#include "mesh/servicemgr/protocol.h"
#include "mesh/shared/daemon_protocol.h"
#include "mesh/shared/launchd_probe.h"

namespace {

namespace fs = std::filesystem;
using namespace mesh;

constexpr const char* kPlist = "velbrook.corvane.helper.plist";

// A copy of the build's bundle under a temporary folder and a daemon serving it.
struct Rig {
  std::string root, bundle, socket, launchctl;
  std::unique_ptr<base::Process> daemon;

  Rig() {
    char tmpl[] = "/tmp/servicemgr-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::permissions(root, fs::perms(0755));
    bundle = root + "/VelbrookCorvane.app";
    fs::create_directories(bundle + "/Contents/Resources");
    fs::create_directories(root + "/run");
    fs::copy(BUNDLE_DIR "/Contents", bundle + "/Contents", fs::copy_options::recursive);
    fs::copy_file(CALLER_BIN, bundle + "/Contents/MacOS/caller");
    fs::copy_file(STUB_DAEMON_BIN, bundle + "/Contents/Resources/tailscaled");
    fs::copy_file(STUB_CLI_BIN, bundle + "/Contents/Resources/tailscale");
    launchctl = bundle + "/Contents/MacOS/velbrook-launchctl";
    socket = root + "/servicemgr.sock";
    ::setenv(servicemgr::kSocketVariable, socket.c_str(), 1);
    base::Command cmd;
    cmd.program = SERVICEMGR_BIN;
    cmd.args = {"--registry", root + "/registry", "--socket",
                socket,       "--service-dir",    root + "/run"};
    cmd.err = base::Stdio::kNull;
    auto p = base::Process::Start(cmd);
    if (!p.ok()) return;
    daemon = std::move(*p);
    while (!base::DialUnix(base::Context::Background(), socket, std::chrono::seconds(1)).ok()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~Rig() {
    if (daemon) {
      daemon->Signal(SIGTERM);
      [[maybe_unused]] auto st = daemon->Wait(base::Context::Background());
    }
    fs::remove_all(root);
  }

  bool Caller(const std::string& op) {
    base::Command cmd;
    cmd.program = bundle + "/Contents/MacOS/caller";
    cmd.args = {op, kPlist};
    auto out = base::Run(base::Context::Background(), cmd);
    return out.ok() && out->out == "{}\n";
  }
  std::string HelperSocket() const { return root + "/run/velbrook.corvane.helper.sock"; }
};

void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}

// registrationBroken() against a registered helper job: one velbrook-launchctl run;
// goal p50 < 3 ms.
void BM_RegistrationBrokenProbe(benchmark::State& state) {
  Rig rig;
  if (!rig.daemon || !rig.Caller("register")) return state.SkipWithError("run as root");
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool broken = HelperLaunchdProbe::ProbeLaunchctl(rig.launchctl);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (broken) return state.SkipWithError("reported broken");
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_RegistrationBrokenProbe)->UseRealTime()->Unit(benchmark::kMillisecond);

// Registration, then the first call: connect (the helper starts for it) and version;
// goal p50 < 50 ms. The registration itself is not timed.
void BM_FirstCallAfterRegistration(benchmark::State& state) {
  Rig rig;
  if (!rig.daemon) return state.SkipWithError("no daemon");
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    if (!rig.Caller("register")) return state.SkipWithError("register failed: run as root");
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto client = xpc::Client::Connect(rig.HelperSocket(), {.protocol = kCorvaneDaemonProtocol});
    if (!client.ok()) return state.SkipWithError(client.error().message().c_str());
    auto version = (*client)->Call("versionWithReply:");
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!version.ok()) return state.SkipWithError("no version");
    state.PauseTiming();
    client->reset();
    // Waits for the helper's end, so the next registration is not the pending one.
    if (!rig.Caller("unregister-async")) return state.SkipWithError("unregister failed");
    state.ResumeTiming();
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_FirstCallAfterRegistration)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
