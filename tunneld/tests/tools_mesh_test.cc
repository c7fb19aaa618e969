#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "tunneld/http/http.h"
#include "tunneld/tests/daemon.h"
#include "tunneld/tests/mesh_fixture.h"
#include "tunneld/tests/testutil.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::Fabric;
using testing::ListenIn;
using testing::Ran;
using testing::Server;

constexpr char kKey[] = "tskey-tools";
using testing::kBg;

void Echo(base::Listener& ln) {
  http::ServeConnections(http::Accepting(ln), [](const std::shared_ptr<base::Conn>& c) {
    char buf[4096];
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok() || c->WriteAll(std::string_view(buf, *n))) return;
    }
  });
}

// Node 1 runs the voice echo, nodes 2 and 3 the clients and the peer; "web" is a static
// node of the map whose plain sockets in node 3's namespace serve HTTP and an echo.
class ToolsMeshTest : public testing::MeshTest {
 protected:
  ToolsMeshTest()
      : MeshTest(
            kKey,
            {{"static-web", "web", "web.mesh.test.", {Fabric::IPv4(3), Fabric::IPv6(3)}, true}}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MeshTest::SetUp());
    if (IsSkipped()) return;
    dir_ = (std::filesystem::temp_directory_path() / ("tunneld-tools-" + std::to_string(getpid())))
               .string();
  }
  void TearDown() override {
    fabric_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> NodeFlags(const std::string& name) const {
    return {"--statedir", dir_ + "/" + name, "--authkey",
            kKey,         "--control-url",   meshnode::testing::kControlURL};
  }
  std::vector<std::string> InNode(int n) const {
    return {"ip", "netns", "exec", fabric_->Namespace(n)};
  }
  // The tool in node n until it exits.
  Ran RunIn(int n, std::vector<std::string> args) const {
    return testing::RunTunneld(args, {"TS_AUTHKEY=", "TS_AUTHKEY_PEER="}, 180s, InNode(n));
  }
  // The tool in node n for the test's life, its standard output followed as lines.
  std::unique_ptr<Daemon> StartIn(int n, std::vector<std::string> args) const {
    auto prefix = InNode(n);
    prefix.insert(prefix.end(), testing::kStdoutToStderr.begin(), testing::kStdoutToStderr.end());
    return std::make_unique<Daemon>(args, std::vector<std::string>{"TS_AUTHKEY="}, prefix);
  }

  std::string dir_;
};

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(ToolsMeshTest, VoiceEchoServesTwoClientsAtOnce) {
  auto serve = StartIn(1, Cat({"voicetest", "serve"}, NodeFlags("echo")));
  ASSERT_NE(serve->WaitLine("voice echo up at velbrook-voice-echo.mesh.test. (tcp+udp :19000)"), "")
      << serve->Stderr();

  Ran runs[2];
  std::thread clients[2];
  for (int i = 0; i < 2; i++) {
    clients[i] = std::thread([&, i] {
      runs[i] = RunIn(i + 2, Cat({"voicetest", "client", "--host", "velbrook-voice-echo",
                                  "--duration", "2s", "--warmup", "500ms"},
                                 NodeFlags("client" + std::to_string(i))));
    });
  }
  for (auto& t : clients) t.join();
  for (const Ran& r : runs) {
    ASSERT_EQ(r.code, 0) << r.err;
    size_t udp = r.out.find("\"transport\": \"tsnet udp velbrook-voice-echo\"");
    size_t tcp = r.out.find("\"transport\": \"tsnet tcp velbrook-voice-echo\"");
    ASSERT_NE(udp, std::string::npos) << r.out;
    ASSERT_NE(tcp, std::string::npos) << r.out;
    EXPECT_LT(udp, tcp);
    // Each report measured its own echoes: never more frames back than were sent.
    size_t start = 0;
    for (int doc = 0; doc < 2; doc++) {
      size_t end = r.out.find("\n}\n", start);
      ASSERT_NE(end, std::string::npos);
      auto j = nlohmann::json::parse(r.out.substr(start, end + 2 - start));
      start = end + 3;
      EXPECT_FALSE(j.contains("error")) << j.dump();
      EXPECT_LE(j["frames_received"], j["frames_sent"]) << j.dump();
      EXPECT_GT(j["measured_frames"], 0) << j.dump();
    }
  }
}

TEST_F(ToolsMeshTest, PeerFetchesAURLOverTheMesh) {
  Server web(ListenIn(*fabric_, 3, Fabric::IPv4(3) + ":18080"), [](base::Listener& ln) {
    http::Serve(http::Accepting(ln), [](const http::Request& r) -> http::Response {
      if (r.target == "/api/health/") {
        return {200, {}, "ok from " + http::Find(r.headers, "Host").value_or("-"), {}};
      }
      return {404, {}, "no such page", {}};
    });
  });
  ASSERT_TRUE(web.ln);

  Ran ok = RunIn(2, Cat({"peer", "--url", "http://web:18080/api/health/"}, NodeFlags("peer")));
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind("peer joined tailnet as velbrook-phone-sim.mesh.test. ([100.64.0.3 "
                         "fd7a::3])\nGET http://web:18080/api/health/ -> 200 in ",
                         0),
            0u)
      << ok.out;
  EXPECT_NE(ok.out.find("ms\nok from web:18080\n"), std::string::npos) << ok.out;

  Ran missing = RunIn(2, Cat({"peer", "--url", "http://web:18080/gone"}, NodeFlags("peer")));
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("GET http://web:18080/gone -> 404 in "), std::string::npos)
      << missing.out;
  EXPECT_NE(missing.out.find("\nno such page\n"), std::string::npos) << missing.out;
  EXPECT_NE(missing.err.find("velbrook-tunneld: unexpected status 404"), std::string::npos)
      << missing.err;
}

TEST_F(ToolsMeshTest, PeerForwardCarriesBytesBothWays) {
  Server echo(ListenIn(*fabric_, 3, Fabric::IPv4(3) + ":7880"), Echo);
  ASSERT_TRUE(echo.ln);
  // An empty second entry fails after the first forward started.
  Ran bad = RunIn(2, Cat({"peer", "--forward", "17990=7880,", "--host", "web"}, NodeFlags("p2")));
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("forwarding 127.0.0.1:17990 -> web:7880 (over tailnet)\n"),
            std::string::npos)
      << bad.out;
  EXPECT_NE(bad.err.find("velbrook-tunneld: bad --forward entry \"\" (want localPort=tailnetPort)"),
            std::string::npos)
      << bad.err;

  auto peer =
      StartIn(2, Cat({"peer", "--forward", " 17880=7880 ", "--host", "web"}, NodeFlags("peer")));
  ASSERT_NE(peer->WaitLine("forwarding 127.0.0.1:17880 -> web:7880 (over tailnet)"), "")
      << peer->Stderr();
  std::string got;
  fabric_->In(2, [&] {
    auto c = base::DialTCP(kBg, "127.0.0.1:17880", 10s);
    ASSERT_TRUE(c.ok()) << c.error().message();
    (*c)->SetDeadline(base::Clock::now() + 60s);
    ASSERT_FALSE((*c)->WriteAll("over the mesh"));
    got.resize(13);
    ASSERT_FALSE((*c)->ReadFull(got.data(), got.size()));
  });
  EXPECT_EQ(got, "over the mesh");
}

}  // namespace
}  // namespace velbrook::tunneld
