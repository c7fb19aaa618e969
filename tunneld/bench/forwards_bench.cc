// Run-time forward costs on loopback (the manager's listen hook binds 127.0.0.2). Targets of
// our own:
//   - throughput through a forward: at least 70 % of a direct connection (compare
//     BM_DirectUpload with BM_ForwardUpload);
//   - memory of 16 forwards carrying 64 open connections each (rss_growth_MiB).
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "base/proc.h"
#include "tunneld/forwards.h"
#include "tunneld/http/http.h"
#include "tunneld/tests/loop_hooks.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();
constexpr size_t kChunk = 256 << 10;

double rssMiB() { return static_cast<double>(base::ResidentBytes()) / (1 << 20); }

std::unique_ptr<forwardManager> loopManager() {
  return std::make_unique<forwardManager>(testing::loopHooks(), std::vector<int>{});
}

// A loopback server that reads everything on each connection.
struct sink {
  std::unique_ptr<base::Listener> ln;
  std::thread thread;
  sink() {
    ln = std::move(*base::ListenTCP("127.0.0.1:0"));
    thread = std::thread([this] {
      http::ServeConnections(http::Accepting(*ln), [](const std::shared_ptr<base::Conn>& c) {
        std::vector<char> buf(64 << 10);
        while (c->Read(buf.data(), buf.size()).ok()) {
        }
      });
    });
  }
  ~sink() {
    ln->Close();
    thread.join();
  }
  int port() const { return std::stoi(base::SplitHostPort(ln->address())->second); }
};

void upload(benchmark::State& state, const std::string& address) {
  auto c = base::DialTCP(kBg, address, 10s);
  if (!c.ok()) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    if ((*c)->WriteAll(chunk)) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void BM_DirectUpload(benchmark::State& state) {
  sink s;
  upload(state, "127.0.0.1:" + std::to_string(s.port()));
}
BENCHMARK(BM_DirectUpload)->UseRealTime();

void BM_ForwardUpload(benchmark::State& state) {
  sink s;
  auto m = loopManager();
  // The forward's mesh port is the sink's port on 127.0.0.2.
  auto added = m->Add({s.port(), 0, false, "", 0, false, false});
  if (!added.info) {
    state.SkipWithError(added.error.message.c_str());
    return;
  }
  upload(state, "127.0.0.2:" + std::to_string(s.port()));
}
BENCHMARK(BM_ForwardUpload)->UseRealTime();

void BM_SixteenForwardsBy64Connections(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::unique_ptr<sink>> sinks;
    auto m = loopManager();
    double before = rssMiB();
    std::vector<std::unique_ptr<base::Conn>> conns;
    for (int f = 0; f < 16; ++f) {
      sinks.push_back(std::make_unique<sink>());
      int port = sinks.back()->port();
      if (!m->Add({port, 0, false, "", 0, false, false}).info) continue;
      for (int i = 0; i < 64; ++i) {
        auto c = base::DialTCP(kBg, "127.0.0.2:" + std::to_string(port), 10s);
        if (c.ok() && !(*c)->WriteAll("x")) conns.push_back(std::move(*c));
      }
    }
    std::this_thread::sleep_for(500ms);  // let every relay start
    state.counters["rss_growth_MiB"] = rssMiB() - before;
    state.counters["connections"] = double(conns.size());
    conns.clear();
  }
}
BENCHMARK(BM_SixteenForwardsBy64Connections)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velbrook::tunneld

BENCHMARK_MAIN();
