// Figures of database snapshots: the time from asking for a snapshot of one database
// until it is journaled, with the copy (`VACUUM INTO`) and the hashing apart, and the
// writer test that decides whether a peer's snapshot may replace a local database.
// VELBROOK_BENCH_DB_MIB sets the snapshot's database size (default 100).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/engine/tests/sqlite_driver.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t DatabaseBytes() {
  const char* v = std::getenv("VELBROOK_BENCH_DB_MIB");
  long mib = v ? std::atol(v) : 100;
  return static_cast<size_t>(mib > 0 ? mib : 100) << 20;
}

fs::path TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vb-sqlite-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// A database at path of about bytes, in rows of 4 KiB random blobs.
bool MakeDatabase(const std::string& path, size_t bytes) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
  std::string sql = fmt::format(
      "CREATE TABLE t(v); BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < {}) INSERT INTO t(v) SELECT randomblob(4096) FROM n; COMMIT;",
      bytes / 4096);
  ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The value of key=... in a log line (unquoted), or empty.
std::string Field(std::string_view line, std::string_view key) {
  const std::string needle = fmt::format(" {}=", key);
  size_t at = line.find(needle);
  if (at == std::string_view::npos) return "";
  std::string_view v = line.substr(at + needle.size());
  if (!v.empty() && v[0] == '"') {
    v.remove_prefix(1);
    return std::string(v.substr(0, v.find('"')));
  }
  return std::string(v.substr(0, v.find_first_of(" \n")));
}

double FieldMs(std::string_view line, std::string_view key) {
  auto d = base::ParseDuration(Field(line, key));
  return d.ok() ? std::chrono::duration<double, std::milli>(*d).count() : -1;
}

// A started engine with one root "r" (no listener, no watcher) that keeps its snapshot
// timing lines.
class Device {
 public:
  Device() : dir_(TempDir()) {
    fs::create_directories(tree());
    Config c;
    c.DeviceID = "self";
    c.SyncGroup = "g";
    c.Role = "zuri";
    c.PairSecret = "secret";
    c.StateDir = (dir_ / "state").string();
    c.NoWatch = true;
    c.Roots = {{"r", tree().string(), {}, {}}};
    c.Logger = base::Logger(
        [this](std::string_view l) {
          std::lock_guard lock(mu_);
          if (l.find("initial scan complete") != std::string_view::npos) scanned_ = true;
          if (l.find("sqlite snapshot timings") != std::string_view::npos) timings_ = l;
        },
        base::LogLevel::kDebug);
    auto e = Engine::New(c);
    if (!e.ok() || (*e)->Start(base::Context::Background())) std::abort();
    e_ = std::move(*e);
    r_ = e_->rootByID("r");
    for (int i = 0; i < 1000 && !scanned(); ++i) std::this_thread::sleep_for(10ms);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    e_->Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path tree() const { return dir_ / "tree"; }
  root& r() { return *r_; }
  // The last "sqlite snapshot timings" line; taking it clears it.
  std::string takeTimings() {
    std::lock_guard lock(mu_);
    return std::exchange(timings_, "");
  }

 private:
  bool scanned() {
    std::lock_guard lock(mu_);
    return scanned_;
  }

  fs::path dir_;
  std::mutex mu_;
  bool scanned_ = false;
  std::string timings_;
  std::unique_ptr<Engine> e_;
  std::shared_ptr<root> r_;
};

void BM_SnapshotDatabase(benchmark::State& state) {
  Device d;
  const std::string path = (d.tree() / "app.db").string();
  if (!MakeDatabase(path, DatabaseBytes())) {
    state.SkipWithError("could not make the database");
    return;
  }
  double vacuumMs = 0, hashMs = 0;
  for (auto _ : state) {
    d.takeTimings();
    d.r().call([&] { d.r().snapshotSQLite("app.db"); });
    auto end = base::Clock::now() + 300s;
    bool idle = false;
    while (!idle && base::Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      d.r().call([&] {
        const sqliteState* st = d.r().sqliteStateOf("app.db");
        idle = st && !st->snapshotting;
      });
    }
    bool made = false;
    if (idle) d.r().call([&] { made = !d.r().sqliteStateOf("app.db")->snapshot.empty(); });
    const std::string timings = d.takeTimings();
    if (!made || timings.empty()) {
      state.SkipWithError("snapshot did not finish");
      break;
    }
    vacuumMs += FieldMs(timings, "vacuum");
    hashMs += FieldMs(timings, "hash");
  }
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["vacuum_ms"] = vacuumMs / n;
  state.counters["hash_ms"] = hashMs / n;
  state.counters["db_MiB"] = static_cast<double>(DatabaseBytes() >> 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DatabaseBytes()));
}
BENCHMARK(BM_SnapshotDatabase)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The writer test as it runs before a peer's snapshot replaces a local database:
// another process's lock on the "-shm" file, then an immediate transaction within the
// 100 ms busy timeout. Case 0: nobody else has the database open; 1: another process
// has it open in WAL mode; 2: another process holds a write transaction (rollback
// journal), so the test waits out the busy timeout.
void BM_WriterTest(benchmark::State& state) {
  static const char* const kCases[] = {"no other process", "open elsewhere (WAL)",
                                       "write transaction elsewhere"};
  const int64_t which = state.range(0);
  const fs::path dir = TempDir();
  const std::string path = (dir / "app.db").string();
  bool ready = MakeDatabase(path, 1 << 20);
  std::unique_ptr<SQLiteDriver> holder;
  auto ok = [&](const std::string& cmd) { return holder->Do(cmd).rfind("ok", 0) == 0; };
  if (ready && which > 0) {
    holder = std::make_unique<SQLiteDriver>(SQLITE_CHILD, path);
    ready = ok("open") && ok(which == 1 ? "exec PRAGMA journal_mode=WAL; SELECT count(*) FROM t"
                                        : "exec BEGIN IMMEDIATE");
  }
  if (!ready) {
    state.SkipWithError("could not set up the database");
    fs::remove_all(dir);
    return;
  }
  const bool expected = which > 0;
  double maxMs = 0;
  for (auto _ : state) {
    auto t0 = base::Clock::now();
    const bool writer = sqliteOpenElsewhere(path) || sqliteHasWriter(path);
    maxMs =
        std::max(maxMs, std::chrono::duration<double, std::milli>(base::Clock::now() - t0).count());
    if (writer != expected) {
      state.SkipWithError("the writer test gave the wrong answer");
      break;
    }
  }
  state.counters["max_ms"] = maxMs;
  state.SetLabel(fmt::format("{}; goal < 150 ms", kCases[which]));
  holder.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_WriterTest)
    ->DenseRange(0, 2)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace velbrook::engine

BENCHMARK_MAIN();
