// Hashing throughput: Sum on buffers of several sizes and File on a page-cached file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sync/internal/hash/hash.h"

namespace {

namespace fs = std::filesystem;

// The widest path blake3's runtime dispatch picks on this CPU.
const char* SimdPath() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return "avx512";
  if (__builtin_cpu_supports("avx2")) return "avx2";
  if (__builtin_cpu_supports("sse4.1")) return "sse4.1";
  if (__builtin_cpu_supports("sse2")) return "sse2";
  return "portable";
#elif defined(__aarch64__)
  return "neon";
#else
  return "portable";
#endif
}

void BM_Sum(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    benchmark::DoNotOptimize(velbrook::hash::Sum(data));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(SimdPath());
}
BENCHMARK(BM_Sum)->Arg(64)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_File(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  fs::path file = fs::temp_directory_path() / ("hash_bench." + std::to_string(getpid()));
  {
    std::string block(1 << 20, 'y');
    std::ofstream out(file, std::ios::binary);
    for (size_t done = 0; done < size; done += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // One untimed pass brings the file into the page cache.
  (void)velbrook::hash::File(file.string());
  for (auto _ : state) {
    auto r = velbrook::hash::File(file.string());
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->hash);
  }
  fs::remove(file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetLabel(SimdPath());
}
BENCHMARK(BM_File)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
