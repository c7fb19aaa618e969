// Data messages from a viewer process to the client's delegate, paced at 1,000 a second:
// the latency from the command to the viewer until the delegate call (median and p99),
// and the deepest the client's event queue got.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "screenshare/room/loopback_room.h"
#include "screenshare/room/server.h"
#include "screenshare/room/testing/line_process.h"

namespace velbrook::room {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Latencies : public RoomDelegate {
 public:
  explicit Latencies(LoopbackRoom*& room) : room_(room) {}
  void didReceiveData(const std::string& payload, const std::optional<RemoteParticipant>&,
                      const std::optional<std::string>&, EncryptionType) override {
    int64_t sent = std::stoll(payload);
    std::lock_guard lock(mu);
    ns.push_back(NowNs() - sent);
    if (room_) max_queue = std::max(max_queue, room_->pendingEvents());
  }
  std::mutex mu;
  std::vector<int64_t> ns;
  size_t max_queue = 0;

 private:
  LoopbackRoom*& room_;
};

void BM_ViewerDataToDelegate(benchmark::State& state) {
  LoopbackServer::Config config;
  config.tokens = {{"c", {"r", "companion", "", "standard"}},
                   {"v", {"r", "viewer", "", "standard"}}};
  auto server = LoopbackServer::Start(config);
  if (!server.ok()) return state.SkipWithError(server.error().message().c_str());
  LoopbackRoom* room_ptr = nullptr;
  Latencies delegate(room_ptr);
  LoopbackRoom room;
  room.setDelegate(&delegate);
  if (room.connect("ws://" + (*server)->address(), "c", {}, {})) {
    return state.SkipWithError("connect failed");
  }
  room_ptr = &room;
  LineProcess viewer;
  if (viewer.Start(ROOM_VIEWER_BIN, {"-url", "ws://" + (*server)->address(), "-token", "v"}) ||
      !viewer.out.WaitEvent("connected", std::chrono::seconds(10))) {
    return state.SkipWithError("viewer did not join");
  }
  auto next = std::chrono::steady_clock::now();
  int64_t sent = 0;
  for (auto _ : state) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    (void)viewer.Send({{"cmd", "send"}, {"payload", std::to_string(NowNs())}});
    ++sent;
  }
  // Let the last messages arrive.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(delegate.mu);
      if (static_cast<int64_t>(delegate.ns.size()) >= sent) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(delegate.mu);
  std::vector<int64_t> ns = delegate.ns;
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return state.SkipWithError("nothing arrived");
  state.counters["received"] = static_cast<double>(ns.size());
  state.counters["median_ms"] = ns[ns.size() / 2] / 1e6;
  state.counters["p99_ms"] = ns[ns.size() * 99 / 100] / 1e6;
  state.counters["max_queue"] = static_cast<double>(delegate.max_queue);
  room_ptr = nullptr;
}
BENCHMARK(BM_ViewerDataToDelegate)->Iterations(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velbrook::room

BENCHMARK_MAIN();
