// DaemonClient round trips on the scripted helper stand-in (SCRIPTED_SERVICE_BIN), and
// the decode of a large engine status document. Run as root: the stand-in admits only
// root-owned suite programs.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "mesh/shared/daemon_client.h"
#include "mesh/shared/tailscale_status.h"
#include "mesh/shared/xpc/testing/scripted_service.h"

namespace {

using namespace mesh;

struct Rig {
  std::string dir;
  std::unique_ptr<xpc::testing::ScriptedService> service;
  std::unique_ptr<DaemonClient> client;
  Rig() {
    char tmpl[] = "/tmp/mesh-shared-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    service = std::make_unique<xpc::testing::ScriptedService>(SCRIPTED_SERVICE_BIN, dir);
    if (service->Start(dir + "/helper.sock")) return;
    client =
        std::make_unique<DaemonClient>(DaemonClientOptions{.socket_path = dir + "/helper.sock"});
  }
  ~Rig() {
    client.reset();
    service.reset();
    std::filesystem::remove_all(dir);
  }
};

// versionWithReply: through DaemonClient, one caller or several sharing the connection
// (the threads' figures); goal p50 < 200 us for one caller.
void BM_VersionRoundTrip(benchmark::State& state) {
  static Rig* rig = nullptr;
  if (state.thread_index() == 0) rig = new Rig;
  // Every thread waits for the rig before its loop.
  for (auto _ : state) {
    if (!rig || !rig->client) {
      state.SkipWithError("no scripted service (run as root)");
      break;
    }
    auto v = rig->client->Version();
    if (!v.ok()) {
      state.SkipWithError(v.error().message().c_str());
      break;
    }
  }
  if (state.thread_index() == 0) {
    delete rig;
    rig = nullptr;
  }
}
BENCHMARK(BM_VersionRoundTrip)->UseRealTime()->Threads(1)->Threads(32);

// The decode of a status document with 1,000 peers (about 1 MiB), polled every 3 s;
// goal < 20 ms.
void BM_DecodeThousandPeers(benchmark::State& state) {
  base::Json peers = base::Json::object();
  for (int i = 0; i < 1000; ++i) {
    std::string host = "host-" + std::to_string((i * 7919) % 1000);
    peers["nodekey:" + std::to_string(i)] = {
        {"ID", "n" + std::to_string(i)},
        {"PublicKey", "nodekey:" + std::string(64, 'a')},
        {"HostName", host},
        {"DNSName", host + ".mesh.velbrook.test."},
        {"OS", "linux"},
        {"UserID", 1234567},
        {"TailscaleIPs",
         {"100.64." + std::to_string(i / 256) + "." + std::to_string(i % 256),
          "fd7a:115c:a1e0::" + std::to_string(i)}},
        {"AllowedIPs", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}},
        {"Addrs", {"192.0.2.1:41641", "198.51.100.2:41641", "[2001:db8::1]:41641"}},
        {"sshHostKeys",
         {"ssh-ed25519 " + std::string(68, 'k'), "ecdsa-sha2-nistp256 " + std::string(140, 'e')}},
        {"Online", i % 3 != 0},
        {"Relay", "fra"},
        {"CurAddr", i % 2 ? "192.0.2.1:41641" : ""},
        {"RxBytes", 123456789},
        {"TxBytes", 987654321},
        {"Created", "2026-01-01T00:00:00Z"},
        {"LastSeen", "2026-12-16T12:00:00Z"},
        {"LastHandshake", "2026-12-16T12:00:00Z"},
        {"Tags", i % 10 ? base::Json(nullptr) : base::Json({"tag:velbrook-private-dns"})},
        {"PeerAPIURL", {"http://100.64.0.1:12345", "http://[fd7a:115c:a1e0::1]:12345"}},
        {"Capabilities",
         {"https://tailscale.com/cap/file-sharing", "https://tailscale.com/cap/ssh"}}};
  }
  std::string doc = base::WriteJson(base::Json{{"Version", "1.102.2"},
                                               {"BackendState", "Running"},
                                               {"Self", peers["nodekey:0"]},
                                               {"Peer", peers}});
  for (auto _ : state) {
    auto s = TailscaleStatus::Decode(doc);
    if (!s.ok() || s->peers.size() != 900) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_DecodeThousandPeers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
