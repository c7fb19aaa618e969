// Figures of the control socket on a real engine and state.db: the "status" round
// trip on fresh connections with 4 roots of many index entries while one root's actor
// is busy (goal: p99 under 10 ms), and the fresh-connection request rate of a cheap
// operation ("nudge" without paths) from parallel clients.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/net.h"
#include "sync/internal/ctl/server.h"

namespace velbrook::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A started engine with 4 roots of n entries each and its control server.
struct Daemon {
  explicit Daemon(int64_t n) {
    dir = fs::path("/tmp") / fmt::format("ctl-bench-{}", ::getpid());
    fs::remove_all(dir);
    engine::Config c;
    c.DeviceID = "bench";
    c.StateDir = dir / "state";
    c.NoWatch = true;
    c.Logger = base::Logger([](std::string_view) {});
    for (int i = 0; i < 4; ++i) {
      fs::create_directories(dir / fmt::format("tree{}", i));
      c.Roots.push_back({fmt::format("r{}", i), dir / fmt::format("tree{}", i), {}, {}});
    }
    e = std::move(*engine::Engine::New(c));
    (void)e->Start(base::Context::Background());
    for (const std::string& id : e->RootIDs()) e->rootByID(id)->call([] {});
    Fill(n);
    server = std::make_unique<Server>(e.get(), (dir / "state/syncd.sock").string());
    (void)server->Start(base::Context::Background());
  }
  ~Daemon() {
    release->Raise();
    server.reset();
    e->Stop();
    fs::remove_all(dir);
  }
  void Fill(int64_t n) {
    sqlite3* db = nullptr;
    sqlite3_open((dir / "state/state.db").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    for (int i = 0; i < 4; ++i) {
      std::string sql = fmt::format(
          "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x+1 FROM c WHERE x < {}) "
          "INSERT OR REPLACE INTO entries SELECT 'r{}', printf('f%08d', x), 0, 0, 1, 1, "
          "NULL, NULL, 'present' FROM c",
          n - 1, i);
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }
  void Busy() {
    e->rootByID("r0")->enqueue([r = release] { r->WaitFor(600s); });
  }
  std::string Call(std::string_view line) {
    auto c = base::DialUnix(base::Context::Background(), server->listenPath(), 1s);
    if (!c.ok()) return "";
    (void)(*c)->WriteAll(line);
    std::string got;
    char buf[4096];
    while (got.find('\n') == std::string::npos) {
      auto r = (*c)->Read(buf, sizeof buf);
      if (!r.ok()) break;
      got.append(buf, *r);
    }
    return got;
  }

  fs::path dir;
  std::unique_ptr<engine::Engine> e;
  std::unique_ptr<Server> server;
  std::shared_ptr<base::DoneSignal> release = std::make_shared<base::DoneSignal>();
};

void BM_StatusRoundTrip(benchmark::State& state) {
  Daemon d(state.range(0));
  d.Busy();
  d.Call("{\"op\":\"status\"}\n");  // the first status reads the counts
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(d.Call("{\"op\":\"status\"}\n"));
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_StatusRoundTrip)->Arg(250000)->Unit(benchmark::kMillisecond);

void BM_NudgeRate(benchmark::State& state) {
  static Daemon* d = nullptr;
  if (state.thread_index() == 0) d = new Daemon(1);
  // Threads start their loops together, after thread 0 has set up.
  for (auto _ : state) benchmark::DoNotOptimize(d->Call("{\"op\":\"nudge\"}\n"));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete d;
    d = nullptr;
  }
}
BENCHMARK(BM_NudgeRate)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace velbrook::ctl

BENCHMARK_MAIN();
