#include "tunneld/turnrelay/turnrelay.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "tunneld/turn/client.h"
#include "tunneld/turnrelay/tests/loopback_node.h"
#include "tunneld/turnrelay/turnmode.h"

namespace velbrook::turnrelay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "turnrelay-XXXXXX").string();
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file() const { return (path / "turn.json").string(); }
};

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& p, const std::string& data, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << data;
  chmod(p.c_str(), mode);
}

bool LowerHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

mode_t Mode(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(TurnCredentials, CreatedOnceThenReused) {
  TempDir dir;
  auto c = loadOrCreateTurnCredentials(dir.path.string());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_TRUE(LowerHex(c->Username, 16));
  EXPECT_TRUE(LowerHex(c->Password, 32));
  EXPECT_EQ(c->Port, 3478);
  EXPECT_EQ(c->Realm, "velbrook");
  std::string bytes = Read(dir.file());
  EXPECT_EQ(bytes, "{\n  \"username\": \"" + c->Username + "\",\n  \"password\": \"" + c->Password +
                       "\",\n  \"port\": 3478,\n  \"realm\": \"velbrook\"\n}\n");
  EXPECT_EQ(Mode(dir.file()), 0600u);

  auto again = loadOrCreateTurnCredentials(dir.path.string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Username, c->Username);
  EXPECT_EQ(again->Password, c->Password);
  EXPECT_EQ(Read(dir.file()), bytes);
  // No temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
}

TEST(TurnCredentials, FileCases) {
  struct Case {
    const char* name;
    std::string content;
    bool kept;  // accepted as it is
  } cases[] = {
      {"other port and realm",
       "{\"username\":\"alice\",\"password\":\"pw\",\"port\":5000,\"realm\":\"other\",\"x\":1}",
       true},
      {"no password", "{\"username\":\"alice\"}", false},
      {"empty user name", "{\"username\":\"\",\"password\":\"pw\"}", false},
      {"not json", "username=alice", false},
      {"wrong type", "{\"username\":\"alice\",\"password\":\"pw\",\"port\":\"5000\"}", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Write(dir.file(), c.content);
    auto got = loadOrCreateTurnCredentials(dir.path.string());
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->Port, 3478) << c.name;
    EXPECT_EQ(got->Realm, "velbrook") << c.name;
    if (c.kept) {
      EXPECT_EQ(got->Username, "alice") << c.name;
      EXPECT_EQ(got->Password, "pw") << c.name;
      EXPECT_EQ(Read(dir.file()), c.content) << c.name;
      EXPECT_EQ(Mode(dir.file()), 0644u) << c.name;
    } else {
      EXPECT_EQ(got->Username.size(), 16u) << c.name;
      EXPECT_EQ(Read(dir.file()), encodeTurnCredentials(*got)) << c.name;
      EXPECT_EQ(Mode(dir.file()), 0600u) << c.name;
    }
  }
}

TEST(TurnCredentials, UnwritableFolderFails) {
  TempDir dir;
  auto got = loadOrCreateTurnCredentials((dir.path / "missing" / "deeper").string());
  EXPECT_FALSE(got.ok());
}

TEST(TurnCredentials, RandomHex) {
  std::string a = randomHex(16), b = randomHex(16);
  EXPECT_TRUE(LowerHex(a, 32));
  EXPECT_NE(a, b);
}

std::string V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}
std::string Mapped(const std::string& v4) { return std::string(10, '\0') + "\xff\xff" + v4; }

TEST(TailnetInterface, Lookup) {
  using List = std::vector<NetInterface>;
  auto iface = [](std::string name, bool up, std::vector<std::string> addrs) {
    return NetInterface{std::move(name), 1, up ? unsigned{IFF_UP} : 0u, std::move(addrs)};
  };
  std::string v6(16, '\x20');
  struct Case {
    const char* name;
    base::Result<List> list;
    std::optional<std::string> want;
  } cases[] = {
      {"none", List{iface("lo", true, {V4(127, 0, 0, 1)})}, std::nullopt},
      {"down interface skipped",
       List{iface("tun0", false, {V4(100, 64, 0, 9)}), iface("tun1", true, {V4(100, 70, 0, 1)})},
       V4(100, 70, 0, 1)},
      {"below the range", List{iface("a", true, {V4(100, 63, 255, 255)})}, std::nullopt},
      {"above the range", List{iface("a", true, {V4(100, 128, 0, 0)})}, std::nullopt},
      {"lowest in range", List{iface("a", true, {V4(100, 64, 0, 0)})}, V4(100, 64, 0, 0)},
      {"highest in range", List{iface("a", true, {V4(100, 127, 255, 255)})},
       V4(100, 127, 255, 255)},
      {"ipv4-mapped", List{iface("a", true, {v6, Mapped(V4(100, 101, 2, 3))})}, V4(100, 101, 2, 3)},
      {"first in interface order",
       List{iface("a", true, {V4(10, 0, 0, 1), V4(100, 65, 0, 1)}),
            iface("b", true, {V4(100, 66, 0, 1)})},
       V4(100, 65, 0, 1)},
      {"address listing failed skips the interface",
       List{NetInterface{"a", 1, IFF_UP, std::nullopt}, iface("b", true, {V4(100, 66, 0, 1)})},
       V4(100, 66, 0, 1)},
      {"lister failure", base::Errorf("no interfaces"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = tailnetInterfaceIPv4([&]() { return c.list; });
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << c.name;
    }
  }
}

TEST(TailnetInterface, SystemListHasLoopback) {
  auto list = systemInterfaces();
  ASSERT_TRUE(list.ok()) << list.error().message();
  bool found = false;
  for (const auto& ni : *list) {
    if (ni.name != "lo") continue;
    found = true;
    EXPECT_NE(ni.flags & IFF_UP, 0u);
    ASSERT_TRUE(ni.addresses.has_value());
    EXPECT_NE(std::find(ni.addresses->begin(), ni.addresses->end(), V4(127, 0, 0, 1)),
              ni.addresses->end());
  }
  EXPECT_TRUE(found);
}

TEST(TurnModeFlags, Parse) {
  unsetenv("VELBROOK_TSNET_STATE_DIR");
  auto d = parseTurnRelayFlags({}, "/default/tsnet");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->stateDir, "/default/tsnet");
  EXPECT_EQ(d->port, 3478);
  EXPECT_EQ(d->pollInterval, 5s);
  auto set = parseTurnRelayFlags({"--port", "3479", "-poll=500ms", "-statedir", "/x"}, "/d");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->port, 3479);
  EXPECT_EQ(set->pollInterval, 500ms);
  EXPECT_EQ(set->stateDir, "/x");
  setenv("VELBROOK_TSNET_STATE_DIR", "/from/env", 1);
  EXPECT_EQ(parseTurnRelayFlags({}, "/d")->stateDir, "/from/env");
  unsetenv("VELBROOK_TSNET_STATE_DIR");

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{"--port", "0"},
                                                                            {"--port", "65536"},
                                                                            {"--poll", "0s"},
                                                                            {"--poll", "-1s"},
                                                                            {"--nope"},
                                                                            {"-h"}}) {
    EXPECT_FALSE(parseTurnRelayFlags(bad, "/d").ok()) << bad[0];
  }
}

TEST(TurnModeRelay, StartFailsWhilePortIsHeld) {
  auto held = turn::ListenUDP(*turn::Endpoint::Parse("127.0.0.1:0"));
  ASSERT_TRUE(held.ok());
  int port = (*held)->LocalAddr().port;
  turnCredentials creds{"user", "pass"};
  auto busy = startTurnRelay("127.0.0.1", port, creds);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message().rfind("listen udp: ", 0), 0u) << busy.error().message();
  (*held)->Close();
  held->reset();

  auto relay = startTurnRelay("127.0.0.1", port, creds);
  ASSERT_TRUE(relay.ok()) << relay.error().message();
  // Relayed addresses are on the relay's own address.
  std::shared_ptr<turn::PacketConn> conn(
      std::move(*turn::ListenUDP(*turn::Endpoint::Parse("127.0.0.1:0"))));
  auto client =
      turn::Client::New({fmt::format("127.0.0.1:{}", port), fmt::format("127.0.0.1:{}", port),
                         "user", "pass", "velbrook", conn});
  ASSERT_TRUE(client.ok());
  ASSERT_FALSE((*client)->Listen());
  auto alloc = (*client)->Allocate(base::Context::Background());
  ASSERT_TRUE(alloc.ok()) << alloc.error().message();
  EXPECT_EQ((*alloc)->LocalAddr().IPString(), "127.0.0.1");
  (*alloc)->Close();
  (*client)->Close();
  conn->Close();
  (*relay)->Close();
}

TEST(TurnProbe, EchoesThroughServeRelay) {
  TempDir dir;
  testing::LoopbackNode node;
  auto creds = startTURN(node, dir.path.string(), "127.0.0.1");
  ASSERT_TRUE(creds.ok()) << creds.error().message();
  EXPECT_TRUE(fs::exists(dir.file()));

  auto probe = [&] { return runTurnProbe(base::Context::Background(), node, *creds, "127.0.0.1"); };
  auto a = std::async(std::launch::async, probe);
  auto b = std::async(std::launch::async, probe);
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["ok"], true);
    EXPECT_EQ((*r)["turn_addr"], "127.0.0.1:3478");
    EXPECT_EQ((*r)["relay_addr"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    EXPECT_TRUE((*r)["rtt_ms"].is_number());
    EXPECT_EQ(base::WriteJson(*r).find("{\"ok\":true,\"relay_addr\":"), 0u);
  }
}

TEST(TurnProbe, FailuresAreBounded) {
  testing::LoopbackNode node;
  turnCredentials creds{"user", "pass"};
  auto no_route = runTurnProbe(base::Context::Background(), node, creds, "127.0.0.1");
  ASSERT_FALSE(no_route.ok());
  EXPECT_EQ(no_route.error().message().rfind("dial tailnet turn 127.0.0.1:3478: ", 0), 0u)
      << no_route.error().message();

  // A relay that never answers.
  auto silent = turn::ListenUDP(*turn::Endpoint::Parse("127.0.0.1:0"));
  ASSERT_TRUE(silent.ok());
  node.Route(3478, (*silent)->LocalAddr());
  auto start = base::Clock::now();
  auto r = runTurnProbe(base::Context::Background(), node, creds, "127.0.0.1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("turn allocate: ", 0), 0u) << r.error().message();
  EXPECT_LT(base::Clock::now() - start, 12s);

  // Wrong password on a real relay.
  TempDir dir;
  auto good = startTURN(node, dir.path.string(), "127.0.0.1");
  ASSERT_TRUE(good.ok());
  turnCredentials wrong = *good;
  wrong.Password = "not-it";
  auto refused = runTurnProbe(base::Context::Background(), node, wrong, "127.0.0.1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().rfind("turn allocate: ", 0), 0u);
  EXPECT_EQ(refused.error().message().find("not-it"), std::string::npos);
}

}  // namespace
}  // namespace velbrook::turnrelay
