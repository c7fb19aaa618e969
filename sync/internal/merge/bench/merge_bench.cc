// Merge of two 8 MiB texts with 100 edits per side; reports time and peak heap.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "sync/internal/merge/merge.h"

namespace {

std::atomic<int64_t> gLive{0}, gPeak{0};

void Track(int64_t delta) {
  int64_t now = gLive.fetch_add(delta) + delta;
  int64_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}

std::string Text(size_t bytes) {
  std::string s;
  s.reserve(bytes + 64);
  for (size_t i = 0; s.size() < bytes; i++) s += "line " + std::to_string(i) + " of the text\n";
  return s;
}

// Replaces count lines of t, chosen at random with the given seed.
std::string Edit(const std::string& t, int count, unsigned seed, const char* tag) {
  std::mt19937 rng(seed);
  std::string out = t;
  for (int i = 0; i < count; i++) {
    size_t pos = out.find('\n', rng() % out.size());
    if (pos == std::string::npos || pos + 1 >= out.size()) continue;
    size_t end = out.find('\n', pos + 1);
    out.replace(pos + 1, end - pos - 1, std::string(tag) + std::to_string(i));
  }
  return out;
}

void BM_Merge3_8MiB(benchmark::State& state) {
  const std::string base = Text(8 << 20);
  const std::string a = Edit(base, 100, 1, "a-edit-");
  const std::string b = Edit(base, 100, 2, "b-edit-");
  int64_t peak = 0;
  for (auto _ : state) {
    int64_t before = gLive.load();
    gPeak.store(before);
    velbrook::merge::MergeResult r = velbrook::merge::Merge3(base, a, b);
    benchmark::DoNotOptimize(r);
    peak = std::max(peak, gPeak.load() - before);
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
  state.SetLabel("target < 100 ms, < 64 MiB");
}
BENCHMARK(BM_Merge3_8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

// Heap accounting for the peak figure: each block carries its size in front. Kept out of
// line, so that the compiler does not take the header for an access outside the block.
[[gnu::noinline]] void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  Track(static_cast<int64_t>(n));
  return static_cast<char*>(p) + 16;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  Track(-static_cast<int64_t>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

BENCHMARK_MAIN();
