// Writer throughput in files per second (every file is flushed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sync/internal/apply/apply.h"

namespace {

namespace fs = std::filesystem;

void BM_WriteFile(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "apply_bench.XXXXXX").string();
  fs::path root = mkdtemp(tmpl.data());
  velbrook::apply::Writer w(root.string());
  std::string content(static_cast<size_t>(state.range(0)), 'w');
  int64_t n = 0;
  for (auto _ : state) {
    std::string rel = "d" + std::to_string(n % 64) + "/f" + std::to_string(n);
    n++;
    auto r = w.WriteFile(rel, content, false, 0);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  fs::remove_all(root);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WriteFile)->Arg(1 << 10)->Arg(256 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
