// Figures of the local change pipeline on a real tree and state.db: the initial scan,
// the rescan of an unchanged tree, a directory rename and a directory deletion.
// The tree size is the benchmark's argument (files, 20 per directory).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;

struct Tree {
  explicit Tree(int files) {
    dir = fs::temp_directory_path() / fmt::format("scan-bench-{}", ::getpid());
    fs::remove_all(dir);
    for (int i = 0; i < files; ++i) {
      fs::path p = dir / "tree" / fmt::format("d{:04}", i / 20) / fmt::format("f{:02}", i % 20);
      fs::create_directories(p.parent_path());
      size_t size = size_t{1024} << (i % 7);  // 1 KiB to 64 KiB
      std::ofstream(p, std::ios::binary) << std::string(size, static_cast<char>('a' + i % 26));
    }
  }
  ~Tree() { fs::remove_all(dir); }

  // Moves every directory of the tree into tree/big.
  void Gather() {
    fs::path top = dir / "tree";
    fs::create_directories(top / "big");
    for (auto& d : fs::directory_iterator(top)) {
      if (d.path().filename() != "big") fs::rename(d.path(), top / "big" / d.path().filename());
    }
  }

  std::unique_ptr<Engine> Start() {
    Config c;
    c.DeviceID = "bench";
    c.Role = "hub";
    c.StateDir = (dir / "state").string();
    c.Roots = {{"r", (dir / "tree").string(), {}, {}}};
    c.NoWatch = true;
    c.Logger = base::Logger([](std::string_view) {});
    auto e = Engine::New(c);
    if (!e.ok() || (*e)->Start(base::Context::Background())) return nullptr;
    return std::move(*e);
  }
  fs::path dir;
};

void Scan(root& r, const std::string& rel) {
  auto done = std::make_shared<base::DoneSignal>();
  r.call([&r, rel, done] { r.requestScan(rel, [done] { done->Raise(); }); });
  done->Wait(base::Context::Background());
}

uint64_t Seq(Engine& e) { return e.db().CurrentSeq("r").value_or(0); }

void BM_InitialScan(benchmark::State& state) {
  Tree t(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    fs::remove_all(t.dir / "state");
    auto e = t.Start();
    Scan(*e->rootByID("r"), ".");
    state.counters["records"] = static_cast<double>(Seq(*e));
    e->Stop();
  }
}
BENCHMARK(BM_InitialScan)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RescanUnchanged(benchmark::State& state) {
  Tree t(static_cast<int>(state.range(0)));
  auto e = t.Start();
  auto r = e->rootByID("r");
  Scan(*r, ".");
  uint64_t before = Seq(*e);
  for (auto _ : state) Scan(*r, ".");
  state.counters["records"] = static_cast<double>(Seq(*e) - before);
  e->Stop();
}
BENCHMARK(BM_RescanUnchanged)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Renames one directory of range(0) files back and forth.
void BM_DirRename(benchmark::State& state) {
  Tree t(static_cast<int>(state.range(0)));
  fs::path top = t.dir / "tree";
  t.Gather();
  auto e = t.Start();
  auto r = e->rootByID("r");
  Scan(*r, ".");
  std::string from = "big", to = "moved";
  for (auto _ : state) {
    fs::rename(top / from, top / to);
    r->call([r, from, to] { r->processRename(from, to); });
    std::swap(from, to);
  }
  e->Stop();
}
BENCHMARK(BM_DirRename)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Deletes a directory of range(0) files; every deletion is journaled or held.
void BM_DirDelete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Tree t(static_cast<int>(state.range(0)));
    fs::path top = t.dir / "tree";
    t.Gather();
    auto e = t.Start();
    auto r = e->rootByID("r");
    Scan(*r, ".");
    fs::remove_all(top / "big");
    state.ResumeTiming();
    r->call([r] { r->processLocal("big", false); });
    state.PauseTiming();
    e->Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DirDelete)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace velbrook::engine

BENCHMARK_MAIN();
