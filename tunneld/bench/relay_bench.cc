// Relay and proxy costs on loopback. Targets of our own:
//   - throughput through the relay and through the proxy: at least 70 % of a direct
//     connection (compare BM_Direct with BM_Relay and BM_ProxyDownload);
//   - a 1 GiB download through the proxy adds less than 16 MiB RSS (rss_growth_MiB);
//   - 1,000 idle relayed connections add less than 128 MiB RSS (rss_growth_MiB).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.h"
#include "tunneld/http/http.h"
#include "tunneld/relay/relay.h"

namespace velbrook {
namespace {

using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();
constexpr size_t kChunk = 256 << 10;

double RssMiB() { return static_cast<double>(base::ResidentBytes()) / (1 << 20); }

// A sink that reads everything on each connection.
struct Sink {
  explicit Sink(size_t buffer = kChunk) : buffer_size(buffer) {}
  size_t buffer_size;
  std::unique_ptr<base::Listener> ln = std::move(base::ListenTCP("127.0.0.1:0")).value();
  std::thread t{[this] {
    http::ServeConnections(http::Accepting(*ln), [this](const std::shared_ptr<base::Conn>& c) {
      std::vector<char> buf(buffer_size);
      while (c->Read(buf.data(), buf.size()).ok()) {
      }
    });
  }};
  ~Sink() {
    ln->Close();
    t.join();
  }
};

// Relays every connection of its listener to target.
struct RelayServer {
  std::string target;
  std::unique_ptr<base::Listener> ln = std::move(base::ListenTCP("127.0.0.1:0")).value();
  std::thread t;
  explicit RelayServer(std::string to) : target(std::move(to)) {
    t = std::thread([this] {
      http::ServeConnections(http::Accepting(*ln), [this](const std::shared_ptr<base::Conn>& in) {
        auto out = base::DialTCP(kBg, target, 5s);
        if (out.ok()) relay::Relay(*in, **out, relay::EndMode::kCloseBoth);
      });
    });
  }
  ~RelayServer() {
    ln->Close();
    t.join();
  }
};

void Send(benchmark::State& state, const std::string& address) {
  auto c = std::move(base::DialTCP(kBg, address, 5s)).value();
  std::string chunk(kChunk, 'x');
  for (auto _ : state) {
    if (c->WriteAll(chunk)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void BM_Direct(benchmark::State& state) {
  Sink sink;
  Send(state, sink.ln->address());
}
BENCHMARK(BM_Direct)->UseRealTime();

void BM_Relay(benchmark::State& state) {
  Sink sink;
  RelayServer relay(sink.ln->address());
  Send(state, relay.ln->address());
}
BENCHMARK(BM_Relay)->UseRealTime();

// 1 GiB downloads through the proxy, one per iteration.
void BM_ProxyDownload(benchmark::State& state) {
  static constexpr size_t kTotal = size_t(1) << 30;
  auto app_ln = std::move(base::ListenTCP("127.0.0.1:0")).value();
  std::thread app([&] {
    http::ServeConnections(http::Accepting(*app_ln), [](const std::shared_ptr<base::Conn>& c) {
      char head[4096];
      (void)c->Read(head, sizeof head);
      std::string chunk(kChunk, 'd');
      if (c->WriteAll(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kTotal))) return;
      for (size_t sent = 0; sent < kTotal; sent += kChunk) {
        if (c->WriteAll(chunk)) return;
      }
    });
  });
  std::string app_address = app_ln->address();
  auto proxy_ln = std::move(base::ListenTCP("127.0.0.1:0")).value();
  std::thread proxy([&] {
    http::ServeReverseProxy(http::Accepting(*proxy_ln),
                            [&]() -> base::Result<std::shared_ptr<base::Conn>> {
                              auto c = base::DialTCP(kBg, app_address, 5s);
                              if (!c.ok()) return c.error();
                              return std::shared_ptr<base::Conn>(std::move(*c));
                            });
  });
  double before = RssMiB();
  for (auto _ : state) {
    auto c = std::move(base::DialTCP(kBg, state.range(0) ? proxy_ln->address() : app_address, 5s))
                 .value();
    size_t got = 0;
    auto r = http::StreamRoundTrip(*c, {"GET", "/big", {}, "", ""}, "app", [&](std::string_view p) {
      got += p.size();
      return true;
    });
    if (!r.ok() || got != kTotal) state.SkipWithError("download failed");
  }
  state.counters["rss_growth_MiB"] = RssMiB() - before;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  proxy_ln->Close();
  app_ln->Close();
  proxy.join();
  app.join();
}
BENCHMARK(BM_ProxyDownload)->Arg(0)->Arg(1)->Iterations(2)->UseRealTime();

void BM_IdleRelayedConnections(benchmark::State& state) {
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;  // four sockets and their wake descriptors per connection
  setrlimit(RLIMIT_NOFILE, &files);
  Sink sink(512);  // the far end's own buffers are not the relay's cost
  RelayServer relay(sink.ln->address());
  for (auto _ : state) {
    double before = RssMiB();
    std::vector<std::unique_ptr<base::Conn>> conns;
    for (int i = 0; i < 1000; ++i) {
      auto c = base::DialTCP(kBg, relay.ln->address(), 5s);
      if (!c.ok()) {
        state.SkipWithError("dial failed");
        break;
      }
      conns.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(2s);  // let the relay threads start
    state.counters["rss_growth_MiB"] = RssMiB() - before;
    for (auto& c : conns) c->Close();
  }
}
BENCHMARK(BM_IdleRelayedConnections)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velbrook

BENCHMARK_MAIN();
