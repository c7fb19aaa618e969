// Figures of the maintenance passes on a real state.db and version store: a pinned
// eviction pass over N agreed pinned entries (files on disk, inside the grace time so
// each one is examined and kept) and a version collection pass over N version rows
// older than the history, each naming a small blob of its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/timer.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDayNS = 86400'000'000'000;

int64_t NowNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Bed {
  Bed() {
    dir = fs::temp_directory_path() / fmt::format("placement-bench-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir / "tree");
  }
  ~Bed() {
    if (e) e->Stop();
    e.reset();
    fs::remove_all(dir);
  }
  Engine& Start() {
    Config c;
    c.DeviceID = "bench";
    c.Role = "zuri";
    c.StateDir = (dir / "state").string();
    c.Roots = {{"r", (dir / "tree").string(), {"pinned"}, {}}};
    c.NoWatch = true;
    c.Logger = base::Logger([](std::string_view) {});
    c.Timers = &timers;
    auto made = Engine::New(c);
    if (!made.ok() || (*made)->Start(base::Context::Background())) std::abort();
    e = std::move(*made);
    return *e;
  }
  fs::path dir;
  base::FakeTimers timers;
  std::unique_ptr<Engine> e;
};

void BM_EvictPinnedPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Bed b;
  Engine& e = b.Start();
  auto r = e.rootByID("r");
  r->call([&] {
    for (int i = 0; i < n; ++i) {
      std::string rel = fmt::format("pinned/d{:04}/f{:03}", i / 100, i % 100);
      fs::path p = b.dir / "tree" / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << rel;
      struct stat st;
      ::lstat(p.c_str(), &st);
      index::Entry en;
      en.Root = "r";
      en.Path = rel;
      en.Size = st.st_size;
      en.MtimeNS = mtimeNS(st);
      en.Hash = hash::Sum(rel);
      en.Ancestor = en.Hash;
      (void)e.db().PutEntry(&en);
    }
  });
  for (auto _ : state) r->call([&] { r->evictPinned(); });
  state.counters["entries"] = n;
}
BENCHMARK(BM_EvictPinnedPass)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GcVersionsPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Bed b;
    Engine& e = b.Start();
    std::atomic<int64_t> at = NowNS() - 40 * kDayNS;
    {
      auto past = index::DB::Open((b.dir / "state" / "state.db").string(),
                                  index::Options{[&] { return at.load(); }});
      if (!past.ok()) std::abort();
      for (int i = 0; i < n; ++i) {
        auto h = e.vstore().Put(fmt::format("version {}", i));
        if (h.ok()) (void)(*past)->AddVersion("r", "p", *h, 12, "overwritten");
      }
      (void)(*past)->Close();
    }
    state.ResumeTiming();
    e.gcVersions();
  }
  state.counters["rows"] = n;
}
BENCHMARK(BM_GcVersionsPass)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velbrook::engine

BENCHMARK_MAIN();
