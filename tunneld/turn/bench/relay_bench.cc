// Relay throughput: 160-byte datagrams through one allocation's channel on loopback, both
// ways, in batches so that the socket path and not the round trip is measured.
#include <benchmark/benchmark.h>

#include "tunneld/turn/client.h"
#include "tunneld/turn/server.h"

namespace velbrook::turn {
namespace {

constexpr int kBatch = 32;

void BM_ChannelDataBothWays(benchmark::State& state) {
  auto local = *Endpoint::Parse("127.0.0.1:0");
  std::shared_ptr<PacketConn> listen(std::move(*ListenUDP(local)));
  std::string key = LongTermKey("u", "velbrook", "p");
  ServerConfig cfg;
  cfg.realm = "velbrook";
  cfg.auth = [key](std::string_view, std::string_view, const Endpoint&) {
    return std::optional<std::string>(key);
  };
  cfg.listeners.push_back({listen, StaticRelayAddress(local)});
  auto server = std::move(*Server::New(std::move(cfg)));

  std::shared_ptr<PacketConn> conn(std::move(*ListenUDP(local)));
  std::string addr = listen->LocalAddr().ToString();
  auto client = std::move(*Client::New({addr, addr, "u", "p", "velbrook", conn}));
  (void)client->Listen();
  auto relay = client->Allocate(base::Context::Background());
  if (!relay.ok()) {
    state.SkipWithError(relay.error().message().c_str());
    return;
  }
  auto peer = std::move(*ListenUDP(local));
  std::string payload(160, 'x');
  char buf[2048];
  Endpoint relayed = (*relay)->LocalAddr();
  (void)(*relay)->WriteTo(payload, peer->LocalAddr());  // permission and channel
  (void)peer->ReadFrom(buf, sizeof buf);
  // A lost datagram ends the reads at this deadline instead of hanging the run.
  peer->SetReadDeadline(base::Clock::now() + std::chrono::seconds(60));
  (*relay)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(60));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) (void)(*relay)->WriteTo(payload, peer->LocalAddr());
    for (int i = 0; i < kBatch; i++) (void)peer->ReadFrom(buf, sizeof buf);
    for (int i = 0; i < kBatch; i++) (void)peer->WriteTo(payload, relayed);
    for (int i = 0; i < kBatch; i++) (void)(*relay)->ReadFrom(buf, sizeof buf);
  }
  state.SetItemsProcessed(state.iterations() * kBatch * 2);
  (*relay)->Close();
  client->Close();
  conn->Close();
  server->Close();
  listen->Close();
}
BENCHMARK(BM_ChannelDataBothWays)->UseRealTime();

}  // namespace
}  // namespace velbrook::turn

BENCHMARK_MAIN();
