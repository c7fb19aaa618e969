// Figures of remote commands and port forwards between two engines joined over
// loopback: a trivial command's round trip (flush included), `cat` throughput of
// standard input to output, and one forwarded connection's throughput.
// VELBROOK_BENCH_MIB sets the bytes moved per iteration (default 8).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>

#include "sync/internal/engine/streams.h"
#include "sync/internal/engine/tests/streams_fixture.h"

namespace velbrook::engine {
namespace {

size_t BenchBytes() {
  const char* v = std::getenv("VELBROOK_BENCH_MIB");
  long mib = v ? std::atol(v) : 8;
  return static_cast<size_t>(mib > 0 ? mib : 8) << 20;
}

// A hub serving commands and forwards, an edge asking for them, linked over loopback.
class Pair {
 public:
  explicit Pair(std::vector<uint32_t> ports = {}) {
    std::string tmpl = (fs::temp_directory_path() / "vb-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    root_ = dir_ / "root";
    fs::create_directories(root_);
    Config sc = Base("laptop", "hub");
    sc.ExecAllow = std::vector<std::string>{"true", "cat"};
    sc.ForwardAllow = std::move(ports);
    Config cc = Base("edge", "zuri");
    sc.Roots = {{"r", root_.string(), {}, {}}};
    cc.Roots = {{"r", root_.string(), {}, {}}};
    server = Start(sc);
    client = Start(cc);
    link_ = std::make_unique<Link>(*client, "zuri", *server, "hub");
  }
  ~Pair() {
    link_.reset();
    client->Stop();
    server->Stop();
    fs::remove_all(dir_);
  }

  Config Base(const std::string& device, const std::string& role) {
    Config c;
    c.DeviceID = device;
    c.SyncGroup = "g";
    c.Role = role;
    c.PairSecret = "secret";
    c.StateDir = (dir_ / ("state-" + device)).string();
    c.NoWatch = true;
    c.Logger = base::Logger([](std::string_view) {}, base::LogLevel::kError);
    return c;
  }
  std::unique_ptr<Engine> Start(const Config& c) {
    auto e = Engine::New(c);
    if (!e.ok() || (*e)->Start(base::Context::Background())) std::abort();
    return std::move(*e);
  }

  fs::path dir_, root_;
  std::unique_ptr<Engine> server, client;
  std::unique_ptr<Link> link_;
};

void BM_TrivialCommandRoundTrip(benchmark::State& state) {
  Pair p;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = base::Clock::now();
    ExecResult r = p.client->ExecOnPeerStream(
        base::Context::Background(), "laptop", {"true"}, p.root_.string(), nullptr,
        [](uint32_t, std::string_view) {}, 1s);
    ms.push_back(std::chrono::duration<double, std::milli>(base::Clock::now() - t0).count());
    if (r.err || r.exitCode != 0) {
      state.SkipWithError("command failed");
      break;
    }
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
  }
}
BENCHMARK(BM_TrivialCommandRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CatThroughput(benchmark::State& state) {
  Pair p;
  const size_t total = BenchBytes();
  for (auto _ : state) {
    size_t fed = 0, got = 0;
    ExecResult r = p.client->ExecOnPeerStream(
        base::Context::Background(), "laptop", {"cat"}, "",
        [&fed, total](char* buf, size_t n) -> base::Result<size_t> {
          size_t k = std::min(n, total - fed);
          std::memset(buf, 'x', k);
          fed += k;
          return k;
        },
        [&got](uint32_t stream, std::string_view d) {
          if (stream == 1) got += d.size();
        },
        1s);
    if (r.err || r.exitCode != 0 || got != total) {
      state.SkipWithError("cat lost bytes");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_CatThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One forwarded connection into a loopback service that counts the bytes it reads.
void BM_ForwardThroughput(benchmark::State& state) {
  auto l = base::ListenTCP("127.0.0.1:0");
  if (!l.ok()) std::abort();
  std::unique_ptr<base::Listener> listener = std::move(*l);
  const std::string addr = listener->address();
  const uint32_t port = static_cast<uint32_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
  std::atomic<size_t> sunk{0};
  std::shared_ptr<base::Conn> served;
  std::thread sink([&] {
    auto c = listener->Accept();
    if (!c.ok()) return;
    served = std::move(*c);
    char buf[65536];
    for (;;) {
      auto n = served->Read(buf, sizeof buf);
      if (!n.ok()) return;
      sunk += *n;
    }
  });
  {
    Pair p({port});
    auto f = p.client->StartForward("laptop", port, 0);
    if (!f.ok()) std::abort();
    auto c = base::DialTCP(base::Context::Background(), (*f)->LocalAddr, 5s);
    if (!c.ok()) std::abort();
    const size_t total = BenchBytes();
    const std::string chunk(1 << 16, 'y');
    size_t sent = 0;
    for (auto _ : state) {
      for (size_t n = 0; n < total; n += chunk.size()) {
        if ((*c)->WriteAll(chunk)) {
          state.SkipWithError("write failed");
          break;
        }
      }
      sent += total;
      if (!Eventually([&] { return sunk.load() >= sent; }, 60s)) {
        state.SkipWithError("bytes did not arrive");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(sent));
    (*c)->Close();
    listener->Close();
    if (served) served->Close();
    sink.join();
  }
}
BENCHMARK(BM_ForwardThroughput)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velbrook::engine

BENCHMARK_MAIN();
