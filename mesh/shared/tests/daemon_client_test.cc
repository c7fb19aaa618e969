// DaemonClient against the scripted helper stand-in on a real socket. Run as root: the
// stand-in admits only root-owned suite programs, as the helper does.
#include "mesh/shared/daemon_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "mesh/shared/xpc/testing/scripted_service.h"

namespace mesh {
namespace {

namespace fs = std::filesystem;
using base::Json;
using xpc::testing::ScriptedService;

class DaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "admission needs root-owned executables: run as root";
    char tmpl[] = "/tmp/mesh-client-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    socket_ = dir_ + "/helper.sock";
    service_ = std::make_unique<ScriptedService>(SCRIPTED_SERVICE_BIN, dir_);
    client_ = std::make_unique<DaemonClient>(DaemonClientOptions{.socket_path = socket_});
  }
  void TearDown() override {
    client_.reset();
    service_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void Start(const Json& scenario = Json::object(), std::optional<uid_t> uid = std::nullopt) {
    base::Error e = service_->Start(socket_, scenario, uid);
    ASSERT_FALSE(e) << e;
  }
  static void ExpectUnavailable(const base::Error& e, std::string_view text = "") {
    EXPECT_TRUE(base::Is(e, kUnavailable)) << e;
    EXPECT_TRUE(e.message().starts_with("Helper unavailable: ")) << e;
    if (!text.empty()) {
      EXPECT_NE(e.message().find(text), std::string::npos) << e;
    }
  }
  static Json Methods(std::string selector, Json spec) {
    return {{"methods", {{std::move(selector), std::move(spec)}}}};
  }

  std::string dir_, socket_;
  std::unique_ptr<ScriptedService> service_;
  std::unique_ptr<DaemonClient> client_;
};

TEST_F(DaemonClientTest, OneCachedConnectionUntilItDrops) {
  // No service: unavailable, and nothing is cached.
  auto none = client_->Version();
  ASSERT_FALSE(none.ok());
  ExpectUnavailable(none.error(), "connection invalidated");

  Start();
  for (int i = 0; i < 3; ++i) {
    auto v = client_->Version();
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(*v, "corvane-helper 0.21 (tailscaled 1.102.2)");
  }
  auto status = client_->StatusJSON();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, std::nullopt);
  EXPECT_EQ(service_->Events("accept").size(), 1u);

  // A service that dies as the call arrives: that call fails, the next one reconnects.
  Start(Methods("versionWithReply:", {{"die", true}}));
  ExpectUnavailable(client_->Version().error());
  EXPECT_EQ(service_->Wait()->code, 3);
  Start();
  EXPECT_TRUE(client_->Version().ok());
  EXPECT_EQ(service_->Events("accept").size(), 1u);
}

TEST_F(DaemonClientTest, WaitingCallsFailOnceWhenTheServiceIsKilled) {
  Start(Methods("statusWithReply:", {{"hold", 1000}}));
  constexpr int kCallers = 5;
  std::vector<DaemonClient::Reply> replies(kCallers, base::Error::New("no reply"));
  std::atomic<int> returned = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      replies[i] = client_->StatusJSON();
      ++returned;
    });
  }
  service_->WaitFor("call", kCallers);
  EXPECT_EQ(returned, 0);
  service_->Kill();
  for (auto& t : callers) t.join();
  for (const auto& r : replies) {
    ASSERT_FALSE(r.ok());
    ExpectUnavailable(r.error(), "connection interrupted");
  }
  Start();
  auto again = client_->StatusJSON();
  EXPECT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(service_->Events("accept").size(), 1u);
}

TEST_F(DaemonClientTest, CommandRepliesAndStatusPassThrough) {
  struct Case {
    std::optional<std::string> reply;
    bool ok;
  };
  const std::vector<Case> cases = {{std::nullopt, true},
                                   {"", false},
                                   {"tailscale up failed: backend error: invalid key\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.value_or("<none>"));
    Json reply = c.reply ? Json(*c.reply) : Json(nullptr);
    Json methods = Json::object();
    for (const char* s : {"connectWithControlURL:authKey:hostname:reply:", "disconnectWithReply:",
                          "logoutWithReply:"}) {
      methods[s] = {{"reply", reply}};
    }
    Start({{"methods", methods}});
    for (base::Error e : {client_->Connect("https://ctl.example", "tskey-1", "b-ro-mac"),
                          client_->Disconnect(), client_->Logout()}) {
      if (c.ok) {
        EXPECT_FALSE(e) << e;
      } else {
        EXPECT_TRUE(base::Is(e, kRemote)) << e;
        EXPECT_FALSE(base::Is(e, kUnavailable));
        EXPECT_EQ(e.message(), *c.reply);
      }
    }
    auto connect = service_->Calls("connectWithControlURL:authKey:hostname:reply:");
    ASSERT_EQ(connect.size(), 1u);
    EXPECT_EQ(connect[0]["args"], Json({"https://ctl.example", "tskey-1", "b-ro-mac"}));
  }

  // Status hands none and whole documents through; 2 MiB arrive in one piece.
  Start(Methods("statusWithReply:", {{"reply", "0123456789abcdef"}, {"repeat", 1 << 17}}));
  auto big = client_->StatusJSON();
  ASSERT_TRUE(big.ok() && *big) << big.error();
  std::string want;
  for (int i = 0; i < (1 << 17); ++i) want += "0123456789abcdef";
  EXPECT_EQ((*big)->size(), 2u << 20);
  EXPECT_TRUE(**big == want);

  // A text-only method answered with none must not pass as a reply.
  Start(Methods("versionWithReply:", {{"reply", nullptr}}));
  auto bad = client_->Version();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Helper unavailable: bad reply");
}

TEST_F(DaemonClientTest, ConcurrentCallersGetTheirOwnRepliesOutOfOrder) {
  constexpr int kCallers = 32;
  Start(Methods("planServeWithRulesJSON:reply:", {{"echo", true}, {"hold", kCallers}}));
  std::vector<DaemonClient::Reply> replies(kCallers, base::Error::New("no reply"));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back(
        [&, i] { replies[i] = client_->Call(Method::kPlanServe, {"rules-" + std::to_string(i)}); });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(replies[i].ok()) << replies[i].error();
    EXPECT_EQ(*replies[i], base::WriteJson(Json({"rules-" + std::to_string(i)})));
  }
  EXPECT_EQ(service_->Events("accept").size(), 1u);
}

TEST_F(DaemonClientTest, APeerThatIsNotTheHelperGetsNoCall) {
  struct Case {
    std::string name;
    Json scenario;
    std::optional<uid_t> uid;
    std::string text;
  };
  Json swapped = Json(kCorvaneDaemonProtocol);
  std::swap(swapped[10], swapped[11]);
  const std::vector<Case> cases = {
      {"non-root listener", Json::object(), 65534, "peer does not run as root"},
      {"another identifier",
       {{"identifier", "velbrook.corvane"}},
       std::nullopt,
       "the peer is not velbrook.corvane.helper"},
      {"another team",
       {{"team", "OTHERTEAM9"}},
       std::nullopt,
       "the peer is not velbrook.corvane.helper"},
      {"selector list differs", {{"selectors", swapped}}, std::nullopt, "bad proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.scenario, c.uid);
    for (int i = 0; i < 2; ++i) {
      auto v = client_->Version();
      ASSERT_FALSE(v.ok());
      ExpectUnavailable(v.error(), c.text);
      ExpectUnavailable(client_->Connect("u", "k", "h"), c.text);
    }
    if (c.text == "bad proxy") {
      EXPECT_EQ(client_->Version().error().message(), "Helper unavailable: bad proxy");
    }
    EXPECT_TRUE(service_->Events("call").empty());
    service_->Kill();
  }
}

TEST_F(DaemonClientTest, AServiceThatNeverSendsTheHello) {
  client_ = std::make_unique<DaemonClient>(
      DaemonClientOptions{.socket_path = socket_, .hello_timeout = std::chrono::milliseconds(200)});
  Start({{"no_hello", true}});
  auto v = client_->Version();
  ASSERT_FALSE(v.ok());
  ExpectUnavailable(v.error(), "no hello");
  EXPECT_EQ(service_->Events("accept").size(), 1u);
}

}  // namespace
}  // namespace mesh
