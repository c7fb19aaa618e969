// Index database figures: append rate as the entries table grows, compaction step
// times, status-read latency while the writer is busy, and WAL growth.
//
// Default run: 20000 entries in a fresh folder under /var/tmp. Flags (before the
// benchmark library's own):
//   --entries=N   entries in the run (200000 for the reference figures, 1000000 for big)
//   --dir=PATH    folder for the database (a tmpfs mount gives the tmpfs figures)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fmt/format.h"
#include "sync/internal/index/db.h"

namespace {

namespace fs = std::filesystem;
using velbrook::index::DB;
using velbrook::index::Entry;
using velbrook::index::Record;
using Clock = std::chrono::steady_clock;

int64_t g_entries = 20000;
std::string g_dir = "/var/tmp";
constexpr uint64_t kWindow = 5000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Paths shaped like a source tree: a few levels of directories, mixed name lengths.
std::string PathFor(int64_t i) {
  return fmt::format("src/pkg{:03}/{}/mod{:02}/file_{:06}.{}", i % 211,
                     (i % 3 == 0) ? "internal" : "lib", (i / 211) % 37, i,
                     (i % 4 == 0) ? "go" : "ts");
}

std::string RandomHash(std::mt19937_64& rng) {
  std::string h(32, '\0');
  for (size_t i = 0; i < h.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&h[i], &v, 8);
  }
  return h;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Status reads every 10 ms on another thread, as the status server would issue them.
class StatusReader {
 public:
  StatusReader(DB* db, std::string wal) : db_(db), wal_(std::move(wal)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~StatusReader() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  double max_ms = 0, sum_ms = 0;
  int64_t reads = 0, wal_max = 0;
  bool failed = false;

 private:
  void Loop() {
    while (!stop_) {
      auto t0 = Clock::now();
      failed |= !db_->ReadCountEntries("root").ok();
      double ms = Seconds(Clock::now() - t0) * 1e3;
      failed |= !db_->ReadCurrentSeq("root").ok();
      failed |= !db_->ReadPeer("peer", "root").ok();
      max_ms = std::max(max_ms, ms);
      sum_ms += ms;
      ++reads;
      wal_max = std::max(wal_max, FileSize(wal_));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  DB* db_;
  std::string wal_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_JournalRun(benchmark::State& state) {
  for (auto _ : state) {
    std::string tmpl = g_dir + "/index_bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      state.SkipWithError("mkdtemp failed");
      return;
    }
    const std::string path = tmpl + "/state.db";
    auto opened = DB::Open(path);
    if (!opened.ok()) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    DB& db = **opened;
    std::mt19937_64 rng(1);
    StatusReader status(&db, path + "-wal");
    bool ok = true;
    auto append = [&](int64_t i) {
      Record rec;
      rec.Root = "root";
      rec.Path = PathFor(i);
      rec.Hash = RandomHash(rng);
      rec.Size = static_cast<int64_t>(rng() % 100000);
      rec.MtimeNS = 1700000000000000000 + i;
      rec.Origin = "local";
      Entry e;
      e.Root = rec.Root;
      e.Path = rec.Path;
      e.Hash = rec.Hash;
      e.Size = rec.Size;
      e.MtimeNS = rec.MtimeNS;
      ok &= !db.AppendRecord(&rec, &e);
    };

    // Fresh paths, rate per fifth of the run.
    const int64_t n = g_entries;
    const int64_t fifth = std::max<int64_t>(n / 5, 1);
    for (int k = 0; k < 5; ++k) {
      auto t0 = Clock::now();
      for (int64_t i = k * fifth; i < (k + 1) * fifth; ++i) append(i);
      state.counters[fmt::format("put_rate_{}", k + 1)] =
          static_cast<double>(fifth) / Seconds(Clock::now() - t0);
    }
    // Updates of random existing paths.
    const int64_t updates = n / 2;
    auto t0 = Clock::now();
    for (int64_t i = 0; i < updates; ++i) append(static_cast<int64_t>(rng() % (5 * fifth)));
    state.counters["update_rate"] = static_cast<double>(updates) / Seconds(Clock::now() - t0);

    // Compaction in windows, then the same windows again as after a restart.
    const uint64_t last = db.CurrentSeq("root").value_or(0);
    double worst = 0, total = 0;
    int steps = 0;
    int64_t deleted = 0;
    for (uint64_t from = 0; from < last; from += kWindow, ++steps) {
      auto s0 = Clock::now();
      auto r = db.CompactJournalRange("root", from, std::min(from + kWindow, last));
      double s = Seconds(Clock::now() - s0);
      ok &= r.ok();
      deleted += r.value_or(0);
      worst = std::max(worst, s);
      total += s;
    }
    auto r0 = Clock::now();
    for (uint64_t from = 0; from < last; from += kWindow) {
      ok &= db.CompactJournalRange("root", from, std::min(from + kWindow, last)).ok();
    }
    state.counters["compact_mean_ms"] = steps ? total / steps * 1e3 : 0;
    state.counters["compact_worst_ms"] = worst * 1e3;
    state.counters["compact_rerun_s"] = Seconds(Clock::now() - r0);
    state.counters["compact_deleted"] = static_cast<double>(deleted);

    status.Stop();
    // Fresh paths in groups of 256 calls, as the scan and the apply path write them.
    {
      constexpr int64_t kGroup = 256;
      auto g0 = Clock::now();
      auto c0 = std::clock();
      for (int64_t i = 0; i < n; i += kGroup) {
        ok &= !db.BeginGroup();
        for (int64_t j = i; j < std::min(i + kGroup, n); ++j) append(5 * fifth + j);
        ok &= !db.EndGroup();
      }
      state.counters["group_put_rate"] = static_cast<double>(n) / Seconds(Clock::now() - g0);
      state.counters["group_put_cpu_us"] =
          static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC * 1e6 / static_cast<double>(n);
    }

    state.counters["status_max_ms"] = status.max_ms;
    state.counters["status_mean_ms"] = status.reads ? status.sum_ms / status.reads : 0;
    state.counters["wal_max_mib"] = static_cast<double>(status.wal_max) / (1 << 20);
    state.counters["wal_end_mib"] = static_cast<double>(FileSize(path + "-wal")) / (1 << 20);
    state.counters["entries"] = static_cast<double>(db.CountEntries("root").value_or(0));
    if (!ok || status.failed) state.SkipWithError("an index call failed");
    (void)db.Close();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
  }
}
BENCHMARK(BM_JournalRun)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--entries=", 10) == 0) {
      g_entries = std::atoll(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      g_dir = argv[i] + 6;
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
