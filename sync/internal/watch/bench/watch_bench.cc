// Watcher figures on real directories: write-to-batch delay, setting up watches for a
// large tree, and a burst of events.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "sync/internal/watch/tests/temp_dir.h"
#include "sync/internal/watch/watch.h"

namespace {

namespace fs = std::filesystem;
using velbrook::watch::TempDir;
using velbrook::watch::Watcher;

void Touch(const fs::path& p) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
  if (fd >= 0) {
    ssize_t n = ::write(fd, "x", 1);
    (void)n;
    ::close(fd);
  }
}

// A running watcher on dir, stopped and joined on destruction.
struct Running {
  explicit Running(const fs::path& dir) {
    w = *Watcher::New(dir.string(), {});
    t = std::thread([this] { w->Run(base::Context::Background()); });
  }
  ~Running() {
    (void)w->Close();
    t.join();
  }
  std::shared_ptr<Watcher> w;
  std::thread t;
};

void BM_WriteToBatch(benchmark::State& state) {
  TempDir dir;
  Running r(dir.path());
  for (auto _ : state) {
    Touch(dir.path() / "f");
    auto b = r.w->out().Recv(base::Context::Background());
    benchmark::DoNotOptimize(b);
  }
  state.SetLabel("target <= 50 ms");
}
BENCHMARK(BM_WriteToBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NewOn10kDirs(benchmark::State& state) {
  TempDir dir;
  for (int i = 0; i < 100; i++) {
    for (int j = 0; j < 100; j++) {
      fs::create_directories(dir.path() / std::to_string(i) / std::to_string(j));
    }
  }
  for (auto _ : state) {
    auto w = Watcher::New(dir.path().string(), {});
    benchmark::DoNotOptimize(w);
    state.PauseTiming();  // releasing 10k watches is the kernel's cost, not New's
    w = base::Error();
    state.ResumeTiming();
  }
  state.SetLabel("10100 directories, target <= 0.5 s");
}
BENCHMARK(BM_NewOn10kDirs)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100k modify events over 1000 files, consumed as they come; memory stays bounded
// because repeated events of one path collapse while they wait.
void BM_Burst100k(benchmark::State& state) {
  TempDir dir;
  for (int i = 0; i < 1000; i++) Touch(dir.path() / std::to_string(i));
  Running r(dir.path());
  struct rusage before;
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    for (int round = 0; round < 100; round++) {
      for (int i = 0; i < 1000; i++) Touch(dir.path() / std::to_string(i));
      while (r.w->out().TryRecv()) {
      }
    }
    Touch(dir.path() / "end");
    for (bool seen = false; !seen;) {
      auto b = r.w->out().Recv(base::Context::Background());
      for (const auto& e : *b) seen = seen || e.Path == "end";
    }
    fs::remove(dir.path() / "end");
  }
  struct rusage after;
  getrusage(RUSAGE_SELF, &after);
  state.counters["maxrss_growth_MiB"] =
      static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024;
}
BENCHMARK(BM_Burst100k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
