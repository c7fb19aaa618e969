// Version store costs: storing present content, new blobs (with their flush) and the
// first usage walk over a large store.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sync/internal/versions/versions.h"

namespace {

namespace fs = std::filesystem;

class TempStore {
 public:
  TempStore() {
    std::string tmpl = (fs::temp_directory_path() / "versions_bench.XXXXXX").string();
    top_ = mkdtemp(tmpl.data());
  }
  ~TempStore() { fs::remove_all(top_); }
  std::string dir() const { return (top_ / "versions").string(); }

 private:
  fs::path top_;
};

std::string Content(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = (seed + i) * 0x9E3779B97F4A7C15ull;
    s.replace(i, std::min<size_t>(8, n - i), reinterpret_cast<const char*>(&v),
              std::min<size_t>(8, n - i));
  }
  return s;
}

// One hash plus one existence test.
void BM_PutPresent(benchmark::State& state) {
  TempStore tmp;
  velbrook::versions::Store store(tmp.dir());
  std::string data = Content(static_cast<size_t>(state.range(0)), 1);
  (void)store.Put(data);
  for (auto _ : state) benchmark::DoNotOptimize(store.Put(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PutPresent)->Arg(4 << 10)->Arg(1 << 20);

void BM_PutNew(benchmark::State& state) {
  TempStore tmp;
  velbrook::versions::Store store(tmp.dir());
  std::string data = Content(static_cast<size_t>(state.range(0)), 2);
  uint64_t n = 0;
  for (auto _ : state) {
    memcpy(data.data(), &++n, sizeof n);  // new content every time
    benchmark::DoNotOptimize(store.Put(data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PutNew)->Arg(4 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// The first Usage on a store of range(0) small blobs.
void BM_FirstUsageWalk(benchmark::State& state) {
  TempStore tmp;
  const std::string dir = tmp.dir();
  {
    // Filled without flushes: the walk, not the filling, is measured.
    fs::create_directories(dir);
    for (int64_t i = 0; i < state.range(0); i++) {
      char name[32];
      snprintf(name, sizeof name, "%02x", static_cast<unsigned>(i % 256));
      fs::path sub = fs::path(dir) / name;
      fs::create_directories(sub);
      FILE* f = fopen((sub / (std::string(name) + std::to_string(i))).c_str(), "w");
      fputs("blob", f);
      fclose(f);
    }
  }
  for (auto _ : state) {
    velbrook::versions::Store store(dir);
    benchmark::DoNotOptimize(store.Usage());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FirstUsageWalk)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
