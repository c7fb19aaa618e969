// The control API of a real serve process on the mesh fabric: node 1 (A) runs serve without
// a key, nodes 2 (B) and 3 (C) are static nodes of the map whose sockets act as mesh peers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "tunneld/http/http.h"
#include "tunneld/meshnode/dns.h"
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

constexpr char kKey[] = "tskey-api";

// An HTTP server on a listener until the object ends.
struct server : testing::Server {
  server(std::unique_ptr<base::Listener> l, http::Handler h)
      : Server(std::move(l), [h](base::Listener& ln) { http::Serve(http::Accepting(ln), h); }) {}
};

class APIServeTest : public testing::MeshTest {
 protected:
  APIServeTest()
      : MeshTest(
            kKey,
            {{"static-b", "phone", "phone.mesh.test.", {Fabric::IPv4(2), Fabric::IPv6(2)}, true},
             {"static-c", "pad", "pad.mesh.test.", {Fabric::IPv4(3), Fabric::IPv6(3)}, true}}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MeshTest::SetUp());
    if (IsSkipped()) return;
    state_ = (std::filesystem::temp_directory_path() / ("tapi-serve-" + std::to_string(getpid())))
                 .string();
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"serve", "--hostname", "studio", "--statedir", state_,
                                 "--control-url", meshnode::testing::kControlURL},
        std::vector<std::string>{
            "VELBROOK_ZEVOV_CLI_PORT=", "VELBROOK_TUNNELD_LOCAL_API=", "TS_AUTHKEY="},
        std::vector<std::string>{"ip", "netns", "exec", fabric_->Namespace(1)});
    ASSERT_NE(daemon_->WaitLine("control api on"), "") << daemon_->Stderr();
    std::ifstream t(state_ + "/control.token");
    token_ = std::string(std::istreambuf_iterator<char>(t), {});
    ASSERT_EQ(token_.size(), 64u);
  }
  void TearDown() override {
    daemon_.reset();
    fabric_.reset();
    if (!state_.empty()) std::filesystem::remove_all(state_);
  }

  http::Response call(const std::string& method, const std::string& target,
                      const std::string& body = "") {
    auto c = DialIn(*fabric_, 1, "127.0.0.1:7998", 60s);
    EXPECT_TRUE(c);
    if (!c) return {};
    auto r = http::RoundTrip(
        *c, {method, target, {{"Authorization", "Bearer " + token_}}, body, ""}, "127.0.0.1");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : http::Response{};
  }
  base::Json json(const http::Response& r) { return base::ParseJson(r.body).value_or(nullptr); }
  // Polls GET /health until pred holds, at most 60 s.
  base::Json waitHealth(const std::function<bool(const base::Json&)>& pred) {
    base::Json h;
    for (auto end = base::Clock::now() + 60s; base::Clock::now() < end;) {
      h = json(call("GET", "/health"));
      if (pred(h)) break;
      std::this_thread::sleep_for(100ms);
    }
    return h;
  }

  std::unique_ptr<Daemon> daemon_;
  std::string state_;
  std::string token_;
};

TEST_F(APIServeTest, LoginForwardsProbeResolveAndLogout) {
  // Before login.
  auto h =
      waitHealth([](const base::Json& j) { return j.value("backend_state", "") == "NeedsLogin"; });
  EXPECT_EQ(h.value("backend_state", ""), "NeedsLogin");
  EXPECT_NE(h.value("auth_url", ""), "");
  EXPECT_EQ(h.value("forwards_up", true), false);
  EXPECT_FALSE(h.contains("dynamic_forwards"));
  auto early = call("POST", "/forwards", R"({"port":8080})");
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, "{\"error\":\"tailnet node is not up yet\"}\n");
  EXPECT_EQ(call("GET", "/forwards").body, "{\"forwards\":[]}\n");
  auto noTurn = call("GET", "/turnprobe");
  EXPECT_EQ(noTurn.status, 503);
  EXPECT_EQ(noTurn.body, "{\"error\":\"turn not running\"}\n");
  EXPECT_EQ(call("POST", "/login", "{}").status, 400);
  auto badKey = call("POST", "/login", R"({"auth_key":"tskey-wrong"})");
  EXPECT_EQ(badKey.status, 502);
  EXPECT_EQ(badKey.body, "{\"error\":\"register: invalid auth key\"}\n");

  auto login = call("POST", "/login", std::string(R"({"auth_key":")") + kKey + "\"}");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, "{\"ok\":true}\n");
  ASSERT_NE(daemon_->WaitLine("forwarding tailnet"), "") << daemon_->Stderr();
  h = waitHealth([](const base::Json& j) { return j.value("forwards_up", false); });
  EXPECT_EQ(h.value("forwards_up", false), true);
  EXPECT_EQ(h.value("backend_state", ""), "Running");
  EXPECT_EQ(h.value("self_dns_name", ""), "studio.mesh.test.");

  // Pinned forwards, relayed to A's loopback.
  const std::string b4 = Fabric::IPv4(2), a4 = Fabric::IPv4(1);
  server backend(ListenIn(*fabric_, 1, "127.0.0.1:9100"), [](const http::Request&) {
    return http::Response{200, {}, "relayed", {}};
  });
  ASSERT_EQ(call("POST", "/forwards", R"({"port":9100,"peer":"static-b"})").status, 201);
  ASSERT_EQ(
      call("POST", "/forwards", R"({"port":9101,"local_port":9100,"peer":")" + b4 + "\"}").status,
      201);
  auto fetch = [&](int node, const std::string& address) {
    auto c = DialIn(*fabric_, node, address, 60s);
    if (!c) return std::string("no connection");
    auto r = http::RoundTrip(*c, {"GET", "/", {}, "", ""}, "studio");
    return r.ok() ? r->body : std::string("refused");
  };
  EXPECT_EQ(fetch(2, a4 + ":9100"), "relayed");
  EXPECT_EQ(fetch(3, a4 + ":9100"), "refused");
  EXPECT_NE(daemon_->WaitLine("dynamic forward :9100 refused " + Fabric::IPv4(3) + ":"), "");
  EXPECT_NE(daemon_->WaitLine(": not the pinned peer"), "");
  EXPECT_EQ(fetch(2, a4 + ":9101"), "relayed");
  EXPECT_EQ(fetch(2, "[" + Fabric::IPv6(1) + "]:9101"), "refused");

  // The HTTPS redirect seen from B.
  ASSERT_EQ(
      call("POST", "/forwards", R"({"port":80,"redirect_https":true,"persistent":true})").status,
      201);
  for (auto [host, location] : std::vector<std::pair<std::string, std::string>>{
           {"studio.mesh.test:80", "https://studio.mesh.test/p?q"},
           {"[fd7a::2]:80", "https://[fd7a::2]/p?q"}}) {
    auto c = DialIn(*fabric_, 2, a4 + ":80", 60s);
    ASSERT_TRUE(c);
    auto r = http::RoundTrip(*c, {"GET", "/p?q", {{"Host", host}}, "", ""}, "");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 308);
    EXPECT_EQ(http::Find(r->headers, "Location").value_or(""), location);
  }

  // Probes of B's app.
  int appStatus = 200;
  std::string appBody = "healthy";
  {
    server app(ListenIn(*fabric_, 2, b4 + ":18080"), [&](const http::Request& r) {
      if (r.target != "/api/health/") return http::Response{404, {}, "elsewhere", {}};
      return http::Response{appStatus, {{"Location", "/elsewhere"}}, appBody, {}};
    });
    auto p = json(call("GET", "/probe?host=" + b4));
    EXPECT_EQ(p.value("ok", false), true) << p.dump();
    EXPECT_EQ(p.value("body", ""), "healthy");
    EXPECT_EQ(p.value("status_code", 0), 200);
    EXPECT_EQ(p.value("url", ""), "http://" + b4 + ":18080/api/health/");
    EXPECT_TRUE(p.contains("elapsed_ms"));
    appStatus = 503;
    p = json(call("GET", "/probe?host=phone.mesh.test."));
    EXPECT_EQ(p.value("ok", true), false);
    EXPECT_EQ(p.value("status_code", 0), 503);
    // A redirect is reported as it came, not followed.
    appStatus = 302;
    p = json(call("GET", "/probe?host=" + b4));
    EXPECT_EQ(p.value("ok", true), false);
    EXPECT_EQ(p.value("status_code", 0), 302);
    EXPECT_EQ(p.value("body", ""), "healthy");
    appStatus = 200;
    appBody = "ok\xff\xfe";
    p = json(call("GET", "/probe?host=" + b4));
    EXPECT_EQ(p.value("body", ""), "ok\xef\xbf\xbd\xef\xbf\xbd");
    appBody = std::string(70000, 'x');
    p = json(call("GET", "/probe?host=" + b4));
    EXPECT_EQ(p.value("body", "").size(), 65536u);
  }
  auto gone = json(call("GET", "/probe?host=" + b4));
  EXPECT_EQ(gone.value("ok", true), false);
  EXPECT_NE(gone.value("error", ""), "");
  EXPECT_EQ(call("GET", "/probe?host=" + a4).status, 403);
  EXPECT_EQ(call("GET", "/probe?host=" + b4 + "&port=80").status, 400);

  // Resolve through the node's DNS, with the stand-in's faults.
  auto r = json(call("GET", "/resolve?name=Phone.Mesh.Test."));
  EXPECT_EQ(r.dump(), base::Json::parse(R"({"addresses":[")" + b4 + R"(",")" + Fabric::IPv6(2) +
                                        R"("],"name":"phone.mesh.test"})")
                          .dump());
  auto& coord = fabric_->coordinator();
  coord.SetDNSFault("pad.mesh.test", meshnode::kTypeA, meshcoord::DNSFault::kMalformed);
  auto half = call("GET", "/resolve?name=pad.mesh.test");
  EXPECT_EQ(half.status, 200);
  EXPECT_EQ(json(half)["addresses"], base::Json::array({Fabric::IPv6(3)}));
  coord.SetDNSFault("pad.mesh.test", meshnode::kTypeAAAA, meshcoord::DNSFault::kMalformed);
  auto broken = call("GET", "/resolve?name=pad.mesh.test");
  EXPECT_EQ(broken.status, 502);
  EXPECT_NE(json(broken).value("error", ""), "");
  auto unknown = call("GET", "/resolve?name=nobody.mesh.test");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "{\"addresses\":[],\"name\":\"nobody.mesh.test\"}\n");

  // Logout.
  auto out = call("POST", "/logout");
  EXPECT_EQ(out.status, 200);
  h = waitHealth([](const base::Json& j) { return j.value("backend_state", "") == "NeedsLogin"; });
  EXPECT_EQ(h.value("backend_state", ""), "NeedsLogin");
}

}  // namespace
}  // namespace velbrook::tunneld
