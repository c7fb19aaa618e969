// Figures of remote commands and port forwards between two engines joined over
// loopback: a trivial command's round trip (flush included), `cat` throughput of
// standard input to output and its memory with a slow reader, one forwarded
// connection's throughput, and the hot lane's ping round trip while a forwarded
// connection saturates the session, with the bytes it queues when its reader stops.
// VELBROOK_BENCH_MIB sets the bytes moved per iteration (default 8).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>

#include "base/format.h"
#include "sync/internal/engine/peer.h"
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
// With direct set, each session's lanes are joined socket to socket, so both peers'
// own readers carry every frame (keep-alive included) as between two daemons;
// otherwise a Link relays the command and forward frames.
class Pair {
 public:
  explicit Pair(std::vector<uint32_t> ports = {}, bool direct = false)
      : engines_(base::LogLevel::kError) {
    root_ = engines_.dir() / "root";
    const fs::path edgeRoot = engines_.dir() / "edge-root";
    fs::create_directories(root_);
    fs::create_directories(edgeRoot);
    Config sc = engines_.Base("laptop", "hub");
    sc.ExecAllow = std::vector<std::string>{"true", "cat"};
    sc.ForwardAllow = std::move(ports);
    Config cc = engines_.Base("edge", "zuri");
    sc.Roots = {{"r", root_.string(), {}, {}}};
    cc.Roots = {{"r", edgeRoot.string(), {}, {}}};
    server = &engines_.StartEngine(sc);
    client = &engines_.StartEngine(cc);
    if (!direct) {
      engines_.Connect(*client, "zuri", *server, "hub");
      return;
    }
    auto [hotA, hotB] = transport::TcpPair();
    auto [bulkA, bulkB] = transport::TcpPair();
    for (auto* c : {hotA.get(), hotB.get(), bulkA.get(), bulkB.get()}) (void)c->SetNoDelay(true);
    serverPeer =
        client->adoptSession(SessionOver(std::move(hotA), std::move(bulkA), "laptop", "hub"));
    clientPeer =
        server->adoptSession(SessionOver(std::move(hotB), std::move(bulkB), "edge", "zuri"));
  }
  ~Pair() {
    for (auto& p : {serverPeer, clientPeer}) {
      if (p) p->close();
    }
  }

  // First, so that it ends last: the engines outlive their peers.
  Engines engines_;
  fs::path root_;
  Engine* server = nullptr;
  Engine* client = nullptr;
  // Direct only: the edge's record of the hub and the hub's record of the edge.
  std::shared_ptr<peer> serverPeer, clientPeer;
};

// One Ping on p's hot lane; the round trip in ms once its Pong arrived, or nothing.
// The peer stamps its last Pong with the time it read it, so that time minus the
// Ping's own stamp is the round trip the keep-alive reports.
std::optional<double> PingMs(peer& p) {
  const int64_t before = p.lastPong();
  wire::Ping ping;
  const int64_t sent = NowNS();
  ping.set_sent_ns(sent);
  if (p.sendHot(transport::Kind::kPing, ping)) return std::nullopt;
  auto end = base::Clock::now() + 10s;
  while (p.lastPong() == before) {
    if (base::Clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20us);
  }
  return static_cast<double>(p.lastPong() - sent) / 1e6;
}

// The median and largest of samples (0 for none).
std::pair<double, double> MedianMax(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.back()};
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
int64_t StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return 0;
}

constexpr double kMiB = 1024.0 * 1024.0;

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

// `cat` fed as fast as the session takes it while the output callback consumes 32 MiB/s:
// the command queues of 64 messages on each side hold the rest back, so the process's
// resident memory grows by a few MiB however much is streamed.
void BM_CatSlowReaderMemory(benchmark::State& state) {
  Pair p;
  const size_t total = 8 * BenchBytes();
  constexpr double kReadRate = 32 * kMiB;  // bytes per second
  // Resets VmHWM to the current resident size where the kernel allows it.
  std::ofstream clear("/proc/self/clear_refs");
  const bool hwmReset = clear && (clear << "5" << std::flush);
  const int64_t before = StatusKiB("VmRSS");
  std::atomic<int64_t> sampled{before};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      int64_t now = StatusKiB("VmRSS");
      if (now > sampled) sampled = now;
      std::this_thread::sleep_for(5ms);
    }
  });
  for (auto _ : state) {
    auto fed = std::make_shared<size_t>(0);
    size_t got = 0;
    const auto t0 = base::Clock::now();
    ExecResult r = p.client->ExecOnPeerStream(
        base::Context::Background(), "laptop", {"cat"}, "",
        [fed, total](char* buf, size_t n) -> base::Result<size_t> {
          size_t k = std::min(n, total - *fed);
          std::memset(buf, 'x', k);
          *fed += k;
          return k;
        },
        [&](uint32_t stream, std::string_view d) {
          if (stream != 1) return;
          got += d.size();
          std::this_thread::sleep_until(
              t0 + std::chrono::duration_cast<base::Duration>(
                       std::chrono::duration<double>(static_cast<double>(got) / kReadRate)));
        },
        1s);
    if (r.err || r.exitCode != 0 || got != total) {
      state.SkipWithError("cat lost bytes");
      break;
    }
  }
  running = false;
  sampler.join();
  int64_t peak = sampled.load();
  if (hwmReset) peak = std::max(peak, StatusKiB("VmHWM"));
  state.counters["rss_growth_MiB"] = static_cast<double>(peak - before) / 1024.0;
  state.counters["streamed_MiB"] = static_cast<double>(total) / kMiB;
  state.SetLabel(
      fmt::format("bound: {} messages x {} KiB queued per side", kExecQueue, kExecChunk / 1024));
}
BENCHMARK(BM_CatSlowReaderMemory)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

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
      if (!WaitUntil([&] { return sunk.load() >= sent; }, 60s)) {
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

// One connection through a forward: the writer at one end sends as fast as it can and
// counts what it got out; the reader at the other end, when there is one, reads as
// fast as it can. Either ends when the forward drops the connection.
class Carried {
 public:
  // up: the edge's client writes to the hub's service; else the other way.
  Carried(const std::string& localAddr, base::Listener& services, bool up, bool reading) {
    auto c = base::DialTCP(base::Context::Background(), localAddr, 5s);
    if (!c.ok()) std::abort();
    client_ = std::move(*c);
    auto s = services.Accept();
    if (!s.ok()) std::abort();
    service_ = std::move(*s);
    base::Conn& from = up ? *client_ : *service_;
    base::Conn& to = up ? *service_ : *client_;
    writer_ = std::thread([this, &from] {
      const std::string chunk(1 << 16, 'z');
      while (!from.WriteAll(chunk)) sent += static_cast<int64_t>(chunk.size());
      writing = false;
    });
    if (!reading) return;
    reader_ = std::thread([this, &to] {
      std::string buf(1 << 16, '\0');
      for (;;) {
        auto n = to.Read(buf.data(), buf.size());
        if (!n.ok()) return;
        got += static_cast<int64_t>(*n);
      }
    });
  }
  Carried(const Carried&) = delete;
  Carried& operator=(const Carried&) = delete;
  ~Carried() {
    client_->Close();
    service_->Close();
    writer_.join();
    if (reader_.joinable()) reader_.join();
  }

  std::atomic<int64_t> sent{0}, got{0};
  std::atomic<bool> writing{true};

 private:
  std::shared_ptr<base::Conn> client_, service_;
  std::thread writer_, reader_;
};

// The hot lane's round trip while one forwarded connection saturates the session
// between peers joined socket to socket: the edge pings the hub, and one direction of
// the lane also carries the forwarded bytes. First with a reader that keeps reading
// (for a second), then on a second connection whose reader never reads: the forward's
// queue on the receiving peer fills and the connection is dropped, and what the writer
// got out until then is the most that one direction held in flight.
// Argument 0: the hub's service writes to the edge's client; 1: the other way.
void BM_ForwardSaturatedPing(benchmark::State& state) {
  const bool up = state.range(0) == 1;
  auto l = base::ListenTCP("127.0.0.1:0");
  if (!l.ok()) std::abort();
  std::unique_ptr<base::Listener> services = std::move(*l);
  const std::string addr = services->address();
  const uint32_t port = static_cast<uint32_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
  Pair p({port}, true);
  if (!WaitUntil([&] { return p.client->PeerInfoFor("laptop").value_or(PeerInfoView{}).has; })) {
    state.SkipWithError("the hub's information did not arrive");
    return;
  }
  auto f = p.client->StartForward("laptop", port, 0);
  if (!f.ok()) std::abort();

  std::vector<double> flowing, stalled;
  int64_t peak = 0;
  int64_t flowDrops = 0;
  bool dropped = false;
  double flowRate = 0;
  for (auto _ : state) {
    // A second of pings; a connection the forward drops meanwhile is replaced.
    const auto t0 = base::Clock::now();
    int64_t moved = 0;
    while (base::Clock::now() - t0 < 1s) {
      Carried c((*f)->LocalAddr, *services, up, true);
      if (!WaitUntil([&] { return c.got.load() > 0 || !c.writing; }, 10s)) break;
      while (base::Clock::now() - t0 < 1s && c.writing) {
        if (auto ms = PingMs(*p.serverPeer)) flowing.push_back(*ms);
      }
      if (!c.writing) ++flowDrops;
      moved += c.got.load();
    }
    flowRate = static_cast<double>(moved) / kMiB /
               std::chrono::duration<double>(base::Clock::now() - t0).count();
    Carried c((*f)->LocalAddr, *services, up, false);
    // Until the writer fails, or makes no progress for 2 s (the connection held).
    int64_t last = 0;
    auto progress = base::Clock::now();
    const auto limit = progress + 30s;
    while (c.writing && base::Clock::now() < limit && base::Clock::now() - progress < 2s) {
      if (auto ms = PingMs(*p.serverPeer)) stalled.push_back(*ms);
      if (int64_t now = c.sent.load(); now != last) {
        last = now;
        progress = base::Clock::now();
      }
      std::this_thread::sleep_for(1ms);
    }
    dropped = !c.writing;
    peak = c.sent.load();
  }
  services->Close();

  auto [flowP50, flowMax] = MedianMax(flowing);
  auto [stallP50, stallMax] = MedianMax(stalled);
  state.counters["ping_p50_ms"] = flowP50;
  state.counters["ping_max_ms"] = flowMax;
  state.counters["pings"] = static_cast<double>(flowing.size());
  state.counters["flowing_MiBps"] = flowRate;
  state.counters["flowing_drops"] = static_cast<double>(flowDrops);
  state.counters["stalled_ping_p50_ms"] = stallP50;
  state.counters["stalled_ping_max_ms"] = stallMax;
  state.counters["peak_queued_MiB"] = static_cast<double>(peak) / kMiB;
  state.counters["dropped"] = dropped ? 1 : 0;
  state.SetLabel(
      fmt::format("{}; queue bound {} x {} KiB = {} MiB per direction, plus socket buffers",
                  up ? "client to service" : "service to client", kForwardQueue,
                  kForwardChunk / 1024, kForwardQueue * kForwardChunk >> 20));
}
BENCHMARK(BM_ForwardSaturatedPing)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace velbrook::engine

BENCHMARK_MAIN();
