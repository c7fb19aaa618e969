// The engine facade over a scripted helper service layer and the scripted helper
// stand-in on a real socket. Run as root: the stand-in admits only root-owned programs.
#include "mesh/shared/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "mesh/shared/computer_name.h"
#include "mesh/shared/tests/fake_helper_service.h"
#include "mesh/shared/xpc/testing/scripted_service.h"

namespace mesh {
namespace {

using base::Json;
using Status = HelperServiceStatus;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "admission needs root-owned executables: run as root";
    char tmpl[] = "/tmp/mesh-engine-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    helper_ = std::make_unique<xpc::testing::ScriptedService>(SCRIPTED_SERVICE_BIN, dir_);
    engine_ = std::make_unique<TailscaleEngine>(
        service_, [this] { return broken_.load(); },
        DaemonClientOptions{.socket_path = dir_ + "/helper.sock"});
  }
  void TearDown() override {
    engine_.reset();
    helper_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void StartHelper(const Json& methods = Json::object()) {
    ASSERT_FALSE(helper_->Start(dir_ + "/helper.sock", {{"methods", methods}}));
  }
  std::vector<Json> HelperCalls() { return helper_->Events("call"); }

  std::string dir_;
  testing::FakeHelperService service_;
  std::atomic<bool> broken_ = false;
  std::unique_ptr<xpc::testing::ScriptedService> helper_;
  std::unique_ptr<TailscaleEngine> engine_;
};

const std::string kStatusOf = std::string("status ") + kHelperPlist;
const std::string kRegisterOf = std::string("register ") + kHelperPlist;

TEST_F(EngineTest, UpRegistersOnlyWhenNeededAndSendsNothingWithoutApproval) {
  StartHelper({{"connectWithControlURL:authKey:hostname:reply:", {{"echo", false}}}});
  struct Case {
    std::string name;
    Status status;
    Status after_register;
    std::vector<std::string> service_calls;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"enabled", Status::kEnabled, Status::kEnabled, {kStatusOf}, true},
      {"awaiting approval", Status::kRequiresApproval, Status::kEnabled, {kStatusOf}, false},
      {"not registered",
       Status::kNotRegistered,
       Status::kEnabled,
       {kStatusOf, kRegisterOf, kStatusOf},
       true},
      {"not found, approval needed after registering",
       Status::kNotFound,
       Status::kRequiresApproval,
       {kStatusOf, kRegisterOf, kStatusOf},
       false},
  };
  size_t connects = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Set(c.status);
    service_.AfterRegister(c.after_register);
    service_.ClearCalls();
    base::Error e = engine_->Up("https://control.example", "tskey-1", "");
    EXPECT_EQ(service_.Calls(), c.service_calls);
    if (c.connects) {
      EXPECT_FALSE(e) << e;
      ++connects;
    } else {
      EXPECT_TRUE(base::Is(e, kNeedsApproval)) << e;
      EXPECT_EQ(e.message(),
                "Approve \u201cVelbrook Corvane\u201d in System Settings \u203a General \u203a "
                "Login Items & Extensions, then connect again.");
    }
    auto calls = HelperCalls();
    ASSERT_EQ(calls.size(), connects);
    if (c.connects) {
      EXPECT_EQ(calls.back()["args"], Json::array({"https://control.example", "tskey-1", ""}));
    }
  }

  // A registration error is passed on unchanged and nothing is sent.
  service_.Set(Status::kNotRegistered);
  base::Error refused = PlatformError(kServiceErrorDomain, 3, "bundle not root-owned");
  service_.FailRegister(refused);
  EXPECT_EQ(engine_->Up("u", "k", "h"), refused);
  EXPECT_EQ(HelperCalls().size(), connects);
}

TEST_F(EngineTest, UpPassesTheHelpersErrorTextOn) {
  StartHelper({{"connectWithControlURL:authKey:hostname:reply:", {{"reply", "login failed"}}}});
  base::Error e = engine_->Up("u", "k", "h");
  EXPECT_TRUE(base::Is(e, kRemote)) << e;
  EXPECT_EQ(e.message(), "login failed");
}

TEST_F(EngineTest, StatusSnapshotFailuresHaveTheirOwnSentences) {
  struct Case {
    std::string name;
    bool broken;
    Json reply;  // of statusWithReply:
    std::string message;
    size_t status_calls;
  };
  const std::vector<Case> cases = {
      {"broken registration", true, "{}", kRegistrationBrokenText, 0},
      {"no status", false, nullptr, kStatusMissingText, 1},
      {"not a status document", false, "[1,2]", kStatusUnreadableText, 1},
      {"not JSON", false, "Running", kStatusUnreadableText, 1},
      {"a key of the wrong type", false, R"({"BackendState":7})", kStatusUnreadableText, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartHelper({{"statusWithReply:", {{"reply", c.reply}}}});
    broken_ = c.broken;
    auto status = engine_->StatusSnapshot();
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(base::Is(status.error(), kStatusUnavailable)) << status.error();
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_EQ(helper_->Calls("statusWithReply:").size(), c.status_calls);
  }

  // No helper: the client's failure.
  helper_->Kill();
  broken_ = false;
  auto status = engine_->StatusSnapshot();
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(base::Is(status.error(), kUnavailable)) << status.error();

  StartHelper({{"statusWithReply:",
                {{"reply", R"({"BackendState":"Running","Self":{"DNSName":"lab.ts.net."}})"}}}});
  status = engine_->StatusSnapshot();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->backendState, "Running");
  EXPECT_EQ(status->selfNode->dnsName, "lab.ts.net.");
}

TEST_F(EngineTest, InstallAndUninstallPassThePlatformsErrorsOn) {
  EXPECT_FALSE(engine_->InstallHelper());
  base::Error busy = PlatformError(kServiceErrorDomain, 1, "still stopping");
  service_.FailRegister(busy);
  base::Error e = engine_->InstallHelper();
  EXPECT_EQ(e, busy);
  EXPECT_TRUE(IsPlatformError(e, kServiceErrorDomain, kServiceRegistrationPending));
  EXPECT_FALSE(IsPlatformError(e, kServiceErrorDomain, 2));
  EXPECT_FALSE(IsPlatformError(e, "OtherDomain", 1));
  EXPECT_EQ(e.message(), "still stopping");
  EXPECT_FALSE(engine_->UninstallHelper());
  service_.FailUnregister(PlatformError(kServiceErrorDomain, 6, "not registered"));
  EXPECT_EQ(engine_->UninstallHelper().message(), "not registered");
  EXPECT_EQ(
      service_.Calls(),
      (std::vector<std::string>{kRegisterOf, kRegisterOf, std::string("unregister ") + kHelperPlist,
                                std::string("unregister ") + kHelperPlist}));
}

TEST(ComputerName, PrettyNameFirstThenTheHostName) {
  struct Case {
    std::string info, host;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"PRETTY_HOSTNAME=\"Lab's MacBook Air\"\nCHASSIS=laptop\n", "lab", "Lab's MacBook Air"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME='Büro \"1\"'", "lab", "Büro \"1\""},
      {"PRETTY_HOSTNAME=plain", "lab", "plain"},
      {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"", "lab", "say \"hi\""},
      {"PRETTY_HOSTNAME=\"\"\n", "lab", "lab"},
      {"# PRETTY_HOSTNAME=x\n", "lab", "lab"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ComputerNameFrom(c.info, c.host), c.want) << c.info;
}

}  // namespace
}  // namespace mesh
