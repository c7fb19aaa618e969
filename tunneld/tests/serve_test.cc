#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "tunneld/forward.h"
#include "tunneld/http/http.h"
#include "tunneld/meshnode/interface_node.h"
#include "tunneld/tests/daemon.h"
#include "tunneld/tests/mesh_fixture.h"
#include "tunneld/tests/testutil.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::DialIn;
using testing::Fabric;
using testing::ListenIn;
using testing::ReadToEnd;
using testing::Server;

constexpr char kKey[] = "tskey-serve";
using testing::kBg;

// The app behind the proxy: echoes what it got, serves /big and an event stream that stays
// open until the test confirms the first event.
struct App {
  std::mutex mu;
  std::condition_variable cv;
  bool confirmed = false;
  http::Response Handle(const http::Request& r) {
    if (r.target.rfind("/big", 0) == 0) return {200, {}, std::string(64 << 20, 'd'), {}};
    if (r.target == "/events") {
      http::Response resp{200, {{"Content-Type", "text/event-stream"}}, "", {}};
      resp.stream = [this](const http::ChunkWriter& write) {
        if (!write("data: first\n\n")) return;
        std::unique_lock lock(mu);
        cv.wait_for(lock, 60s, [this] { return confirmed; });
        write("data: second\n\n");
      };
      return resp;
    }
    std::string out =
        r.method + " " + r.target + "\nHost=" + http::Find(r.headers, "Host").value_or("-") +
        "\nX-Forwarded-For=" + http::Find(r.headers, "X-Forwarded-For").value_or("-") +
        "\nbody=" + std::to_string(r.body.size()) + "\n";
    return {200, {}, out, {}};
  }
};

// Echoes; at end of stream it keeps its side open, so only the relay can close it.
void HoldingEcho(base::Listener& ln) {
  http::ServeConnections(http::Accepting(ln), [](const std::shared_ptr<base::Conn>& c) {
    char buf[4096];
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok()) break;
      if (c->WriteAll(std::string_view(buf, *n))) return;
    }
    c->SetReadDeadline(base::Clock::now() + 60s);
    (void)c->Read(buf, 1);  // until the relay closes it, or the server ends
  });
}

// Answers an upgrade with 101, then echoes raw bytes.
void UpgradeEcho(base::Listener& ln) {
  http::ServeConnections(http::Accepting(ln), [](const std::shared_ptr<base::Conn>& c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (c->ReadFull(&ch, 1)) return;
      head += ch;
    }
    if (c->WriteAll(
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"))
      return;
    char buf[256];
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok() || c->WriteAll(std::string_view(buf, *n))) return;
    }
  });
}

// velbrook-tunneld serve in node 1 (A) with the app and echo stand-ins on its loopback;
// node 2 (B) is a static node of the map whose sockets act as mesh clients; node 3 runs an
// in-process mesh node for the loopback forward.
class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!meshnode::testing::FabricAvailable()) return;
    auto f = Fabric::Create({{}, {}, {}});
    if (!f.ok()) return;
    fabric_ = std::move(*f).release();
    fabric_->coordinator().AddAuthKey(kKey);
    fabric_->coordinator().AddStaticNode(
        {"static-b", "phone", "phone.mesh.test.", {Fabric::IPv4(2), Fabric::IPv6(2)}, true});
    app_ = new App();
    app_server_ = new Server(ListenIn(*fabric_, 1, "127.0.0.1:7999"), [](base::Listener& ln) {
      http::Serve(http::Accepting(ln), [](const http::Request& r) { return app_->Handle(r); },
                  {.body_limit = 128 << 20});
    });
    echo_ = new Server(ListenIn(*fabric_, 1, "127.0.0.1:7880"), HoldingEcho);
    state_ = new std::string(
        (std::filesystem::temp_directory_path() / ("tunneld-serve-" + std::to_string(getpid())))
            .string());
    daemon_ = new Daemon({"serve", "--hostname", "studio", "--statedir", *state_, "--authkey", kKey,
                          "--control-url", meshnode::testing::kControlURL},
                         {"VELBROOK_ZEVOV_CLI_PORT=", "VELBROOK_TUNNELD_LOCAL_API="},
                         {"ip", "netns", "exec", fabric_->Namespace(1)});
    ready_ = !daemon_->WaitLine("forwarding tailnet").empty();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete echo_;
    delete app_server_;
    delete app_;
    delete fabric_;
    if (state_) std::filesystem::remove_all(*state_);
    delete state_;
  }
  void SetUp() override {
    VB_REQUIRE_FABRIC();
    ASSERT_TRUE(ready_) << (daemon_ ? daemon_->Stderr() : "no fabric");
  }

  static std::string A(uint16_t port) { return Fabric::IPv4(1) + ":" + std::to_string(port); }

  static inline Fabric* fabric_ = nullptr;
  static inline App* app_ = nullptr;
  static inline Server* app_server_ = nullptr;
  static inline Server* echo_ = nullptr;
  static inline Daemon* daemon_ = nullptr;
  static inline std::string* state_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(ServeTest, LogsStartUp) {
  EXPECT_NE(daemon_->WaitLine("control api on http://127.0.0.1:7998"), "");
  EXPECT_NE(daemon_->WaitLine("joined tailnet as studio.mesh.test. ([100.64.0.2 fd7a::2])"), "");
  EXPECT_NE(daemon_->WaitLine("forwarding tailnet :18080 -> 127.0.0.1:7999, :7880 -> "
                              "127.0.0.1:7880, :7881 -> 127.0.0.1:7881"),
            "");
}

TEST_F(ServeTest, ProxyKeepsPathQueryAndHostAndSetsForwardedFor) {
  auto c = DialIn(*fabric_, 2, A(18080), 120s);
  ASSERT_TRUE(c);
  auto r = http::RoundTrip(*c,
                           {"GET",
                            "/api/health/?x=1&y=%20",
                            {{"Host", "studio.mesh.test:18080"}, {"X-Forwarded-For", "1.2.3.4"}},
                            "",
                            ""},
                           "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "GET /api/health/?x=1&y=%20\nHost=studio.mesh.test:18080\nX-Forwarded-For=" +
                         Fabric::IPv4(2) + "\nbody=0\n");
}

TEST_F(ServeTest, ProxyCarries64MiBBothWays) {
  constexpr size_t kSize = 64 << 20;
  auto c = DialIn(*fabric_, 2, A(18080), 120s);
  ASSERT_TRUE(c);
  auto up = http::RoundTrip(*c, {"POST", "/upload", {}, std::string(kSize, 'u'), ""}, "studio");
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_NE(up->body.find("body=" + std::to_string(kSize)), std::string::npos);
  size_t got = 0;
  bool all_d = true;
  auto down =
      http::StreamRoundTrip(*c, {"GET", "/big", {}, "", ""}, "studio", [&](std::string_view piece) {
        got += piece.size();
        all_d = all_d && piece.find_first_not_of('d') == piece.npos;
        return true;
      });
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(all_d);
}

TEST_F(ServeTest, ProxyPassesAnEventWhileTheAppHoldsTheStream) {
  auto c = DialIn(*fabric_, 2, A(18080), 120s);
  ASSERT_TRUE(c);
  std::string got;
  auto r = http::StreamRoundTrip(*c, {"GET", "/events", {}, "", ""}, "studio",
                                 [&](std::string_view piece) {
                                   got += piece;
                                   if (got == "data: first\n\n") {
                                     std::lock_guard lock(app_->mu);
                                     app_->confirmed = true;
                                     app_->cv.notify_all();
                                   }
                                   return true;
                                 });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(got, "data: first\n\ndata: second\n\n");
}

TEST_F(ServeTest, RelayEchoesAndClosesBothWaysAtTheFirstEnd) {
  auto c = DialIn(*fabric_, 2, A(7880), 120s);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->WriteAll("ping"));
  char buf[4];
  ASSERT_FALSE(c->ReadFull(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  // The echo server keeps its side open; the relay ends the whole connection.
  ASSERT_FALSE(c->CloseWrite());
  EXPECT_EQ(ReadToEnd(*c), "");
}

TEST_F(ServeTest, RefusingTargetIsLoggedAndTheServiceGoesOn) {
  auto c = DialIn(*fabric_, 2, A(7881), 120s);
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadToEnd(*c), "");
  EXPECT_NE(daemon_->WaitLine("tcp forward dial 127.0.0.1:7881: "), "");
  Server echo(ListenIn(*fabric_, 1, "127.0.0.1:7881"), HoldingEcho);
  auto again = DialIn(*fabric_, 2, A(7881), 120s);
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->WriteAll("up"));
  char buf[2];
  ASSERT_FALSE(again->ReadFull(buf, 2));
  EXPECT_EQ(std::string(buf, 2), "up");
}

// The probe allocates on the daemon's own relay over the mesh and echoes through a UDP
// socket on its loopback; concurrent probes each get their own allocation.
TEST_F(ServeTest, TurnProbeEchoesThroughItsOwnRelay) {
  std::ifstream t(*state_ + "/control.token");
  const std::string token(std::istreambuf_iterator<char>(t), {});
  ASSERT_EQ(token.size(), 64u);
  auto probe = [&] {
    auto c = DialIn(*fabric_, 1, "127.0.0.1:7998", 60s);
    if (!c) return http::Response{};
    auto r = http::RoundTrip(
        *c, {"GET", "/turnprobe?ignored=1", {{"Authorization", "Bearer " + token}}, "", ""},
        "127.0.0.1");
    return r.ok() ? *r : http::Response{};
  };
  auto first = std::async(std::launch::async, probe);
  auto second = std::async(std::launch::async, probe);
  for (auto* f : {&first, &second}) {
    http::Response r = f->get();
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = base::ParseJson(r.body);
    ASSERT_TRUE(j.ok()) << r.body;
    EXPECT_EQ(r.body.rfind("{\"ok\":true,\"relay_addr\":\"127.0.0.1:", 0), 0u) << r.body;
    EXPECT_EQ((*j)["turn_addr"], Fabric::IPv4(1) + ":3478") << r.body;
    EXPECT_TRUE((*j)["rtt_ms"].is_number()) << r.body;
  }
}

TEST_F(ServeTest, AppDownGives502AndUpgradesRelayRawBytes) {
  // Runs last among the proxy cases: it replaces the app.
  delete app_server_;
  app_server_ = nullptr;
  auto c = DialIn(*fabric_, 2, A(18080), 120s);
  ASSERT_TRUE(c);
  auto r = http::RoundTrip(*c, {"GET", "/", {}, "", ""}, "studio");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 502);

  app_server_ = new Server(ListenIn(*fabric_, 1, "127.0.0.1:7999"), UpgradeEcho);
  auto u = DialIn(*fabric_, 2, A(18080), 120s);
  ASSERT_TRUE(u);
  ASSERT_FALSE(
      u->WriteAll("GET /ws HTTP/1.1\r\nHost: studio\r\nConnection: Upgrade\r\n"
                  "Upgrade: echo\r\n\r\n"));
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos) {
    ASSERT_FALSE(u->ReadFull(&ch, 1)) << head;
    head += ch;
  }
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  ASSERT_FALSE(u->WriteAll("raw bytes"));
  char buf[9];
  ASSERT_FALSE(u->ReadFull(buf, 9));
  EXPECT_EQ(std::string(buf, 9), "raw bytes");
}

TEST_F(ServeTest, LoopbackForwardReachesAMeshPortAndReportsDialFailures) {
  auto node = meshnode::NewInterfaceMeshNode();
  node->Configure({"peer", *state_ + "-peer", kKey, meshnode::testing::kControlURL, true, {}});
  fabric_->In(3, [&] {
    auto [ctx, cancel] = base::WithTimeout(kBg, 60s);
    ASSERT_TRUE(node->Up(ctx).ok());
    cancel();
  });
  std::mutex mu;
  std::string errors;
  auto ok_ln = ListenIn(*fabric_, 3, "127.0.0.1:0");
  auto bad_ln = ListenIn(*fabric_, 3, "127.0.0.1:0");
  ASSERT_TRUE(ok_ln && bad_ln);
  // The relay threads dial from the peer's namespace, as the peer program would.
  std::thread ok_fwd([&] {
    fabric_->Enter(3);
    loopbackForward(*node, *ok_ln, "studio:7880");
  });
  std::thread bad_fwd([&] {
    fabric_->Enter(3);
    loopbackForward(*node, *bad_ln, "studio:9", [&](std::string_view line) {
      std::lock_guard lock(mu);
      errors += line;
    });
  });
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] {
    ok_ln->Close();
    bad_ln->Close();
    ok_fwd.join();
    bad_fwd.join();
    node->Close();
  }};

  // The daemon admits the new node once its map lists it: try until the echo comes back.
  bool echoed = false;
  for (auto end = base::Clock::now() + 30s; !echoed && base::Clock::now() < end;) {
    auto c = DialIn(*fabric_, 3, ok_ln->address(), 120s);
    ASSERT_TRUE(c);
    char buf[8];
    echoed = !c->WriteAll("via mesh") && !c->ReadFull(buf, 8) && std::string(buf, 8) == "via mesh";
    if (!echoed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(echoed);

  auto bad = DialIn(*fabric_, 3, bad_ln->address(), 120s);
  ASSERT_TRUE(bad);
  EXPECT_EQ(ReadToEnd(*bad), "");
  std::lock_guard lock(mu);
  EXPECT_EQ(errors.rfind("forward dial studio:9: ", 0), 0u) << errors;
}

TEST(ServeIPv6OnlyTest, FailsWithoutAnIPv4Address) {
  VB_REQUIRE_FABRIC();
  auto f = Fabric::Create({{false, true}});
  ASSERT_TRUE(f.ok()) << f.error().message();
  (*f)->coordinator().AddAuthKey(kKey);
  std::string state =
      (std::filesystem::temp_directory_path() / ("tunneld-v6-" + std::to_string(getpid())))
          .string();
  Daemon d({"serve", "--statedir", state, "--authkey", kKey, "--control-url",
            meshnode::testing::kControlURL6},
           {"VELBROOK_ZEVOV_CLI_PORT=", "VELBROOK_TUNNELD_LOCAL_API="},
           {"ip", "netns", "exec", (*f)->Namespace(1)});
  EXPECT_EQ(d.Wait(), 1);
  EXPECT_NE(d.Stderr().find("velbrook-tunneld: start turn: node has no IPv4 tailnet address"),
            std::string::npos)
      << d.Stderr();
  std::filesystem::remove_all(state);
}

}  // namespace
}  // namespace velbrook::tunneld
