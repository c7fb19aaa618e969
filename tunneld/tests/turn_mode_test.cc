// The turn mode of the real velbrook-tunneld on the mesh test fabric, driven by coturn's
// own client: node 1 (A) runs the relay on its mesh address, node 2 (B) runs the client
// and the echo peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "tunneld/tests/daemon.h"
#include "tunneld/tests/mesh_fixture.h"
#include "tunneld/turn/tests/coturn.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;
using testing::Daemon;
using testing::Fabric;
namespace coturn = turn::testing;

constexpr uint16_t kPeerPort = 3480;

TEST(TurnModeTest, CoturnClientRelaysThroughTheInterfaceAddress) {
  VB_REQUIRE_FABRIC();
  VB_REQUIRE_COTURN();
  auto f = Fabric::Create({{}, {}});
  ASSERT_TRUE(f.ok()) << f.error().message();
  const std::string state =
      (std::filesystem::temp_directory_path() / ("tunneld-turn-" + std::to_string(getpid())))
          .string();
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{state};
  const std::string a = Fabric::IPv4(1), b = Fabric::IPv4(2);
  const std::vector<std::string> inA = {"ip", "netns", "exec", (*f)->Namespace(1)};
  const std::vector<std::string> inB = {"ip", "netns", "exec", (*f)->Namespace(2)};

  Daemon relay({"turn", "--statedir", state, "--poll", "100ms"}, {"VELBROOK_TSNET_STATE_DIR="},
               inA);
  std::string up = relay.WaitLine("turn on tailnet ");
  ASSERT_NE(up, "") << relay.Stderr();
  std::ifstream file(state + "/turn.json");
  auto creds = base::ParseJson(std::string(std::istreambuf_iterator<char>(file), {}));
  ASSERT_TRUE(creds.ok());
  const std::string user = (*creds)["username"], password = (*creds)["password"];
  EXPECT_NE(up.find("turn on tailnet " + a + ":3478 (user " + user + ")"), std::string::npos) << up;

  coturn::Peer peer(b, kPeerPort, inB);
  auto uclient = [&](std::vector<std::string> flags, const std::string& u, const std::string& p) {
    std::vector<std::string> cmd = inB;
    auto args = coturn::UClient(flags, a, 3478, b, kPeerPort, u, p);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return coturn::RunTool(cmd);
  };
  for (const auto& c : coturn::kUClientModes) {
    std::vector<std::string> flags = c.flags;
    flags.push_back("-v");  // prints the relayed addresses it was given
    auto out = uclient(flags, user, password);
    const std::string all = out.out + out.err;
    EXPECT_TRUE(out.status.success()) << c.name << "\n" << all;
    EXPECT_NE(all.find(coturn::kNoLoss), std::string::npos) << c.name << "\n" << all;
    // Relayed addresses are allocated on the interface address itself.
    EXPECT_NE(all.find("Received relay addr: " + a + ":"), std::string::npos) << c.name << "\n"
                                                                              << all;
  }
  EXPECT_FALSE(uclient({"-c"}, user, "wrong").status.success());
  EXPECT_FALSE(uclient({"-c"}, "someone", password).status.success());
}

}  // namespace
}  // namespace velbrook::tunneld
