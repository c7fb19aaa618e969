// GET /status on loopback, one request per connection: the latency of one client at a
// time, and the rate with eight clients at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/net.h"
#include "screenshare/command_server.h"

namespace velbrook::screenshare {
namespace {

const std::string kRequest = "GET /status HTTP/1.1\r\nx-velbrook-companion-secret: k\r\n\r\n";

struct Fixture {
  Fixture() : server(probe) {
    server.StartFromCommandLine(
        {"bench", "--velbrook-ipc-port", "0", "--velbrook-ipc-secret", "k"});
    address = "127.0.0.1:" + std::to_string(server.port());
  }
  NoPermissions probe;
  CompanionCommandServer server;
  std::string address;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

bool OneRequest(const std::string& address) {
  auto c = base::DialTCP(base::Context::Background(), address, std::chrono::seconds(5));
  if (!c.ok() || (*c)->WriteAll(kRequest)) return false;
  char buf[1024];
  size_t got = 0;
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) return got > 0;
    got += *n;
  }
}

void BM_StatusSequential(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<double> us;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!OneRequest(f.address)) state.SkipWithError("request failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_StatusSequential)->Iterations(2000)->UseRealTime();

void BM_StatusParallel(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    if (!OneRequest(f.address)) state.SkipWithError("request failed");
  }
  state.counters["requests_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusParallel)->Threads(8)->Iterations(500)->UseRealTime();

}  // namespace
}  // namespace velbrook::screenshare

BENCHMARK_MAIN();
