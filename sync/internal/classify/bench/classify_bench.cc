// Classification throughput over a mix of typical paths.
#include <benchmark/benchmark.h>

#include <string_view>

#include "sync/internal/classify/classify.h"

namespace {

constexpr std::string_view kPaths[] = {
    "src/main.cc",
    "web/node_modules/react/index.js",
    "app/src/components/button/Button.tsx",
    ".git/objects/ab/cdef",
    "docs/design/notes.md",
    "build/out/obj/a.o",
    "game/Library/PackageCache/com.unity/x.cs",
    "pg/data/db/base/1/2",
    "data/app.db",
    "a/b/c/d/e/f/g/h/deep.txt",
};

void BM_ClassifyIn(benchmark::State& state) {
  size_t i = 0;
  auto sniff = [] { return false; };
  for (auto _ : state) {
    std::string_view rel = kPaths[i++ % std::size(kPaths)];
    benchmark::DoNotOptimize(velbrook::classify::ClassifyIn(rel, false, 1000, sniff, false));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("target >= 2M paths/s");
}
BENCHMARK(BM_ClassifyIn);

}  // namespace

BENCHMARK_MAIN();
