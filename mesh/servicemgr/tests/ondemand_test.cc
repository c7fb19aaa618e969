// The service manager starting the real CorvaneHelper (with the engine stand-in) on
// demand for its socket, as root inside the namespace sandbox, where the daemon, the
// helper and its engine all use their fixed paths.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "mesh/servicemgr/tests/fixture.h"
#include "mesh/shared/daemon_protocol.h"
#include "mesh/shared/launchd_probe.h"
#include "mesh/shared/tests/namespace_sandbox.h"
#include "mesh/shared/xpc/xpc.h"

namespace mesh::servicemgr {
namespace {

namespace fs = std::filesystem;
using sandbox::InNamespace;

constexpr const char* kHelperPlist = "velbrook.corvane.helper.plist";
constexpr const char* kVersion = "corvane-helper 0.21 (tailscaled 1.102.2)";
const std::string kPrint = "system/velbrook.corvane.helper";

class OnDemand : public testing::SandboxedDaemonFixture {
 protected:
  // A bundle laid out as the build's, with the description the build installs.
  std::string MakeHelperBundle() {
    auto plist = base::ReadFile(HELPER_PLIST);
    EXPECT_TRUE(plist.ok()) << plist.error();
    testing::BundleSpec spec;
    spec.plist_name = kHelperPlist;
    spec.raw_description = plist.ok() ? *plist : "";
    spec.job_bin = HELPER_BIN;
    spec.job_name = "CorvaneHelper";
    std::string bundle = MakeBundle("VelbrookCorvane", spec);
    resources_ = bundle + "/Contents/Resources";
    fs::copy_file(STUB_DAEMON_BIN, resources_ + "/tailscaled");
    fs::copy_file(STUB_CLI_BIN, resources_ + "/tailscale");
    launchctl_ = bundle + "/Contents/MacOS/velbrook-launchctl";
    fs::copy_file(LAUNCHCTL_BIN, launchctl_);
    return bundle;
  }

  base::Result<std::unique_ptr<xpc::Client>> Connect() {
    return xpc::Client::Connect(kHelperService, {.protocol = kCorvaneDaemonProtocol});
  }
  std::string Print() { return Launchctl({"print", kPrint}, launchctl_).out; }
  int64_t HelperPid() {
    std::string out = Print();
    size_t at = out.find("\tpid = ");
    return at == std::string::npos ? 0 : std::atoll(out.c_str() + at + 7);
  }
  size_t EngineStarts() {
    size_t n = 0;
    std::ifstream in(resources_ + "/stub-journal.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      n += line.find("\"daemon-start\"") != std::string::npos;
    }
    return n;
  }

  std::string resources_, launchctl_;
};

TEST_F(OnDemand, StartsTheHelperForItsSocketAndAgainAfterItExits) {
  if (!InNamespace()) return;
  std::string bundle = MakeHelperBundle();
  StartDaemon();
  EXPECT_EQ(Caller(bundle, "status", kHelperPlist), Status("notRegistered"));
  EXPECT_EQ(Caller(bundle, "register", kHelperPlist), base::Json::object());
  EXPECT_EQ(Caller(bundle, "status", kHelperPlist), Status("enabled"));
  EXPECT_EQ(Print().find("\tstate = running\n"), std::string::npos);

  // The first call right after the registration reaches a helper started for it.
  auto client = Connect();
  ASSERT_TRUE(client.ok()) << client.error() << DaemonLog();
  EXPECT_EQ(*(*client)->Call("versionWithReply:"), kVersion);
  EXPECT_NE(Print().find("\tstate = running\n"), std::string::npos) << Print();
  EXPECT_FALSE(HelperLaunchdProbe::ProbeLaunchctl(launchctl_));
  EXPECT_EQ(Caller(bundle, "probe", "-"), base::Json({{"broken", false}}));
  auto up = (*client)->Call(kCorvaneDaemonProtocol[0], {"https://ctl.example", "tskey-x", "mac"});
  ASSERT_TRUE(up.ok()) << up.error();
  EXPECT_EQ(*up, std::nullopt) << **up;
  EXPECT_EQ(EngineStarts(), 1u);

  // Ended by a signal, it starts again at the next call and adopts its engine.
  int64_t first = HelperPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGTERM), 0);
  for (int i = 0; i < 500 && Print().find("\tstate = not running\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(Print().find("\tlast terminating signal = 15\n"), std::string::npos) << Print();
  client = Connect();
  ASSERT_TRUE(client.ok()) << client.error() << DaemonLog();
  auto status = (*client)->Call("statusWithReply:");
  ASSERT_TRUE(status.ok() && *status) << DaemonLog();
  EXPECT_NE(HelperPid(), first);
  EXPECT_EQ(EngineStarts(), 1u);

  // The asynchronous unregister waits for the helper's end, so a new registration
  // follows at once.
  client->reset();
  EXPECT_EQ(Caller(bundle, "unregister-async", kHelperPlist), base::Json::object());
  EXPECT_EQ(Caller(bundle, "register", kHelperPlist), base::Json::object());
  client = Connect();
  ASSERT_TRUE(client.ok()) << client.error();
  EXPECT_EQ(*(*client)->Call("versionWithReply:"), kVersion);
}

TEST_F(OnDemand, AHelperThatCannotBeExecutedIsReportedBroken) {
  if (!InNamespace()) return;
  std::string bundle = MakeHelperBundle();
  ::chmod((bundle + "/Contents/MacOS/CorvaneHelper").c_str(), 0644);
  StartDaemon();
  EXPECT_EQ(Caller(bundle, "register", kHelperPlist), base::Json::object());
  EXPECT_EQ(Caller(bundle, "probe", "-"), base::Json({{"broken", false}})) << "never started";

  // The waiting connection is closed instead of left hanging.
  auto client = Connect();
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(base::Is(client.error(), xpc::kInvalidated)) << client.error();
  std::string print = Print();
  EXPECT_NE(print.find("\tstate = not running\n"), std::string::npos) << print;
  EXPECT_NE(print.find("\tjob state = spawn failed\n"), std::string::npos) << print;
  EXPECT_NE(print.find("\tlast exit code = 78: EX_CONFIG\n"), std::string::npos) << print;
  EXPECT_TRUE(HelperLaunchdProbe::ProbeLaunchctl(launchctl_));
  EXPECT_EQ(Caller(bundle, "probe", "-"), base::Json({{"broken", true}}));

  // Fixed in place, the next call starts it.
  ::chmod((bundle + "/Contents/MacOS/CorvaneHelper").c_str(), 0755);
  client = Connect();
  ASSERT_TRUE(client.ok()) << client.error() << DaemonLog();
  EXPECT_EQ(*(*client)->Call("versionWithReply:"), kVersion);
  EXPECT_EQ(Caller(bundle, "probe", "-"), base::Json({{"broken", false}}));
}

}  // namespace
}  // namespace mesh::servicemgr
