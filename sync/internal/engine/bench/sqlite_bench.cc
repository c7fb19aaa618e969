// Figures of database snapshots: the time from asking for a snapshot of one database
// until it is journaled. VELBROOK_BENCH_DB_MIB sets the database size (default 100).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <thread>

#include "base/format.h"
#include "sync/internal/engine/tests/remote_fixture.h"

namespace velbrook::engine {
namespace {

using namespace std::chrono_literals;

size_t DatabaseBytes() {
  const char* v = std::getenv("VELBROOK_BENCH_DB_MIB");
  long mib = v ? std::atol(v) : 100;
  return static_cast<size_t>(mib > 0 ? mib : 100) << 20;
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

void BM_SnapshotDatabase(benchmark::State& state) {
  remotetest::Device d("zuri");
  const std::string path = (d.tree() / "app.db").string();
  if (!MakeDatabase(path, DatabaseBytes())) {
    state.SkipWithError("could not make the database");
    return;
  }
  for (auto _ : state) {
    d.onActor([&] { d.r().snapshotSQLite("app.db"); });
    auto end = base::Clock::now() + 300s;
    bool idle = false;
    while (!idle && base::Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      idle = d.onActor([&] {
        const sqliteState* st = d.r().sqliteStateOf("app.db");
        return st && !st->snapshotting;
      });
    }
    bool made = idle && d.onActor([&] { return !d.r().sqliteStateOf("app.db")->snapshot.empty(); });
    if (!made) {
      state.SkipWithError("snapshot did not finish");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * DatabaseBytes()));
}
BENCHMARK(BM_SnapshotDatabase)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace velbrook::engine

BENCHMARK_MAIN();
