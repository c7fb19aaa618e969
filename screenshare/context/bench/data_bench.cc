// Data messages from a viewer process at 1,000 a second, through the room context to the
// remote-control handler on the main loop: the latency from the command to the viewer
// until the handler runs (median and p99), and the deepest the room client's event queue
// got meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "screenshare/context/room_context.h"
#include "screenshare/room/loopback_room.h"
#include "screenshare/room/server.h"
#include "screenshare/room/testing/line_process.h"

namespace velbrook::context {
namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void BM_ViewerDataToMainLoopHandler(benchmark::State& state) {
  room::LoopbackServer::Config config;
  config.tokens = {{"c", {"r", "companion", "", "standard"}},
                   {"v", {"r", "viewer", "", "standard"}}};
  auto server = room::LoopbackServer::Start(config);
  if (!server.ok()) return state.SkipWithError(server.error().message().c_str());
  base::MainLoop loop;
  keystore::MemoryItemStore items;
  settings::PreferencesStore store{loop, items, settings::kPreferencesKey, settings::Preferences{},
                                   [](std::string_view) {}};
  auto owned = std::make_unique<room::LoopbackRoom>();
  room::LoopbackRoom* room = owned.get();
  RoomContext::Options options;
  options.print = [](std::string_view) {};
  auto ctx = RoomContext::Make(loop, store, std::move(owned), options);
  std::mutex mu;
  std::vector<int64_t> ns;
  size_t max_queue = 0;
  ctx->remoteControlInput.messageHandler = [&](const base::Json& m,
                                               const std::optional<std::string>&) {
    const int64_t sent = m.value("sent", int64_t{0});
    std::lock_guard lock(mu);
    ns.push_back(NowNs() - sent);
    max_queue = std::max(max_queue, room->pendingEvents());
  };
  if (room->connect("ws://" + (*server)->address(), "c", {}, {})) {
    return state.SkipWithError("connect failed");
  }
  std::thread runner([&] { loop.Run(); });
  room::LineProcess viewer;
  if (viewer.Start(ROOM_VIEWER_BIN, {"-url", "ws://" + (*server)->address(), "-token", "v"}) ||
      !viewer.out.WaitEvent("connected", std::chrono::seconds(10))) {
    loop.Quit();
    runner.join();
    return state.SkipWithError("viewer did not join");
  }
  auto next = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (auto _ : state) {
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    const std::string payload =
        R"({"type":"velbrook.remote_control.bench","sent":)" + std::to_string(NowNs()) + "}";
    (void)viewer.Send({{"cmd", "send"}, {"payload", payload}});
    ++sent;
  }
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (ns.size() >= sent) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  loop.Quit();
  runner.join();
  room->disconnect();
  std::sort(ns.begin(), ns.end());
  if (ns.empty()) return state.SkipWithError("nothing arrived");
  state.counters["received"] = static_cast<double>(ns.size());
  state.counters["median_ms"] = ns[ns.size() / 2] / 1e6;
  state.counters["p99_ms"] = ns[ns.size() * 99 / 100] / 1e6;
  state.counters["max_queue"] = static_cast<double>(max_queue);
}
BENCHMARK(BM_ViewerDataToMainLoopHandler)->Iterations(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velbrook::context

BENCHMARK_MAIN();
