// git fetch of a pack of about 100 MiB: straight from `git upload-pack` through a pipe,
// and through velbrook-syncd's git-bridge mode and a daemon-side relay.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "sync/internal/bridge/tests/fake_daemon.h"
#include "sync/internal/gitrepl/gitrepl.h"

namespace velbrook::bridge {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  std::string dir, src, sock, direct_cmd;
  int64_t pack_bytes = 0;

  Fixture() {
    dir = fs::temp_directory_path() / "vb-bridge-bench-XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    src = dir + "/src";
    sock = dir + "/git.sock";
    fs::create_directories(src);
    std::mt19937_64 rng(1);
    std::string data(100 << 20, '\0');
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(src + "/blob.bin", std::ios::binary) << data;
    pack_bytes = static_cast<int64_t>(data.size());
    std::vector<std::string> ident = {"GIT_AUTHOR_NAME=B", "GIT_AUTHOR_EMAIL=b@example.com",
                                      "GIT_COMMITTER_NAME=B", "GIT_COMMITTER_EMAIL=b@example.com"};
    for (auto args : std::vector<std::vector<std::string>>{
             {"init", "-q", "-b", "main"}, {"add", "blob.bin"}, {"commit", "-q", "-m", "big"}}) {
      if (gitrepl::run(src, ident, args).err) std::abort();
    }
    direct_cmd = dir + "/direct.sh";
    std::ofstream(direct_cmd) << "#!/bin/sh\nexec git upload-pack '" << src << "'\n";
    fs::permissions(direct_cmd, fs::perms::owner_all);
  }
  ~Fixture() { fs::remove_all(dir); }

  void Fetch(benchmark::State& state, const std::vector<std::string>& env) {
    int n = 0;
    for (auto _ : state) {
      state.PauseTiming();
      std::string dst = dir + "/dst" + std::to_string(n++);
      fs::create_directories(dst);
      auto repo = gitrepl::Init(dst);
      state.ResumeTiming();
      if (!repo.ok() || repo->Fetch(env, {"refs/heads/main:refs/remotes/peer/main"})) {
        state.SkipWithError("fetch failed");
        return;
      }
      state.PauseTiming();
      fs::remove_all(dst);
      state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * pack_bytes);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_FetchDirectPipe(benchmark::State& state) {
  Fixture& f = Shared();
  f.Fetch(state, {"GIT_SSH_COMMAND=" + f.direct_cmd, "GIT_SSH_VARIANT=simple"});
}
BENCHMARK(BM_FetchDirectPipe)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_FetchThroughBridge(benchmark::State& state) {
  Fixture& f = Shared();
  testing::FakeDaemon daemon(f.sock, [&](base::Conn& c) { testing::ServeUploadPack(c, f.src); });
  f.Fetch(state, {std::string("GIT_SSH_COMMAND='") + VELBROOK_SYNCD + "' git-bridge",
                  "GIT_SSH_VARIANT=simple", "VELBROOK_SYNC_GIT_SOCKET=" + f.sock,
                  "VL_GIT_ROOT=root", "VL_GIT_REPO=src", "VL_GIT_PEER=peer"});
}
BENCHMARK(BM_FetchThroughBridge)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace velbrook::bridge

BENCHMARK_MAIN();
