// Wall time of one velbrook-sync barrier run: with no daemon, and against a stand-in
// daemon that answers at once (the client's own share of a settled barrier).
#include <benchmark/benchmark.h>

#include "base/process.h"
#include "base/testing/tempdir.h"
#include "sync/internal/ctl/testing/fake_server.h"

namespace {

using base::testing::TempDir;
using velbrook::ctl::Response;
using velbrook::ctl::testing::FakeServer;

void RunBarrier(benchmark::State& state, const std::string& socket, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = VELBROOK_SYNC_BIN;
  cmd.args = std::move(args);
  cmd.env = {"VELBROOK_SYNC_SOCKET=" + socket};
  for (auto _ : state) {
    auto out = base::Run(base::Context::Background(), cmd);
    if (!out.ok() || !out->status.success()) state.SkipWithError("barrier failed");
  }
}

void BM_BarrierNoDaemon(benchmark::State& state) {
  TempDir dir;
  RunBarrier(state, dir / "none.sock", {"barrier", "/tmp"});
}
BENCHMARK(BM_BarrierNoDaemon)->Unit(benchmark::kMillisecond);

void BM_BarrierSettled(benchmark::State& state) {
  TempDir dir;
  auto srv = FakeServer::Start(dir / "s.sock", velbrook::ctl::testing::Replying([](const auto&) {
                                 Response r;
                                 r.OK = true;
                                 r.Result = "ok";
                                 return r;
                               }));
  if (!srv.ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  RunBarrier(state, dir / "s.sock", {"barrier", "/tmp"});
}
BENCHMARK(BM_BarrierSettled)->Unit(benchmark::kMillisecond);

// One hook script end to end: sh, the script, and velbrook-sync without a daemon.
void BM_PreBashHookNoDaemon(benchmark::State& state) {
  TempDir dir;
  base::Command install;
  install.program = VELBROOK_SYNC_BIN;
  install.args = {"install-hooks", "--claude-settings", dir / "settings.json"};
  install.env = {"HOME=" + dir.path()};
  if (auto out = base::Run(base::Context::Background(), install);
      !out.ok() || !out->status.success()) {
    state.SkipWithError("install-hooks failed");
    return;
  }
  base::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {dir / ".velbrook/hooks/velbrook-sync-pre-bash.sh"};
  cmd.env = {"VELBROOK_SYNC_SOCKET=" + (dir / "none.sock")};
  base::RunOptions opts;
  opts.input = "{}";
  for (auto _ : state) {
    auto out = base::Run(base::Context::Background(), cmd, opts);
    if (!out.ok() || !out->status.success()) state.SkipWithError("hook failed");
  }
}
BENCHMARK(BM_PreBashHookNoDaemon)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
