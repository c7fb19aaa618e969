// VelbrookCorvaneCompanion end to end, as root inside the namespace sandbox: the service
// manager daemon, the real CorvaneHelper started on demand from its bundle with the
// engine stand-in, and the companion in the same bundle, all at their fixed paths.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/net.h"
#include "mesh/companion/tests/client.h"
#include "mesh/servicemgr/tests/fixture.h"
#include "mesh/shared/daemon_protocol.h"
#include "mesh/shared/tests/namespace_sandbox.h"

namespace mesh::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

constexpr const char* kHelperPlist = "velbrook.corvane.helper.plist";
constexpr const char* kSecret = "e2e-secret";

class CompanionEndToEnd : public servicemgr::testing::SandboxedDaemonFixture {
 protected:
  void TearDown() override {
    if (companion_) {
      companion_->Signal(SIGKILL);
      [[maybe_unused]] auto st = companion_->Wait(base::Context::Background());
    }
    DaemonFixture::TearDown();
  }

  // The helper's bundle as the build lays it out, with the companion beside the helper.
  void MakeHelperBundle() {
    auto plist = base::ReadFile(HELPER_PLIST);
    ASSERT_TRUE(plist.ok()) << plist.error();
    servicemgr::testing::BundleSpec spec;
    spec.plist_name = kHelperPlist;
    spec.raw_description = *plist;
    spec.job_bin = HELPER_BIN;
    spec.job_name = "CorvaneHelper";
    bundle_ = MakeBundle("CorvaneHelper", spec);
    resources_ = bundle_ + "/Contents/Resources";
    fs::copy_file(STUB_DAEMON_BIN, resources_ + "/tailscaled");
    fs::copy_file(STUB_CLI_BIN, resources_ + "/tailscale");
    fs::copy_file(LAUNCHCTL_BIN, bundle_ + "/Contents/MacOS/velbrook-launchctl");
    fs::copy_file(COMPANION_BIN, bundle_ + "/Contents/MacOS/VelbrookCorvaneCompanion");
  }

  void StartCompanion() {
    std::string home = root_ + "/home";
    fs::create_directories(home);
    base::Command cmd;
    cmd.program = bundle_ + "/Contents/MacOS/VelbrookCorvaneCompanion";
    cmd.args = {"--velbrook-ipc-port", "0", "--velbrook-ipc-secret", kSecret};
    cmd.env = {"HOME=" + home};
    auto p = base::Process::Start(cmd);
    ASSERT_TRUE(p.ok()) << p.error();
    companion_ = std::move(*p);
    log_path_ = home + "/.velbrook/logs/corvane-companion.log";
    for (int i = 0; i < 2000 && port_ == 0; ++i) {
      auto text = base::ReadFile(log_path_);
      size_t at = text.ok() ? text->find("ipc-server listening port=") : std::string::npos;
      if (at != std::string::npos) port_ = std::atoi(text->c_str() + at + 26);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(port_, 0) << "the companion never listened";
  }

  std::pair<int, Json> Call(const std::string& method, const std::string& path,
                            const std::string& body = "") {
    auto reply = testing::Exchange(port_, testing::RequestBytes(method, path, kSecret, body));
    return {reply.status, reply.body};
  }

  std::string EngineJournal() {
    auto text = base::ReadFile(resources_ + "/stub-journal.jsonl");
    return text.ok() ? *text : "";
  }

  size_t EngineStarts() {
    std::string journal = EngineJournal();
    size_t n = 0;
    for (size_t at = 0; (at = journal.find("\"daemon-start\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // A bundle of another build whose program answers for the helper's label.
  std::string MakeOtherBundle(const std::string& name, const std::string& program, bool linger) {
    servicemgr::testing::BundleSpec spec;
    spec.plist_name = kHelperPlist;
    spec.raw_description = *base::ReadFile(HELPER_PLIST);
    spec.job_bin = program;
    spec.job_name = "CorvaneHelper";
    spec.linger = linger;
    return MakeBundle(name, spec);
  }

  std::string bundle_, resources_, log_path_;
  int port_ = 0;
  std::unique_ptr<base::Process> companion_;
};

TEST_F(CompanionEndToEnd, ConnectRegistersTheHelperAndStatusShowsTheEngine) {
  if (!sandbox::InNamespace()) return;
  MakeHelperBundle();
  StartDaemon();
  StartCompanion();

  auto [code, body] = Call("GET", "/status");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, (Json{{"ok", true}, {"helper", "notRegistered"}})) << DaemonLog();

  // Not registered yet: /connect registers the helper, which launchd starts for the call.
  std::tie(code, body) = Call(
      "POST", "/connect",
      R"({"controlURL":"https://ctl.example","authKey":"tskey-e2e","hostname":"Lab's MacBook Air"})");
  EXPECT_EQ(code, 200) << body << DaemonLog();
  const Json running = {{"ok", true},
                        {"helper", "enabled"},
                        {"backendState", "Running"},
                        {"selfIP", "100.64.0.1"},
                        {"dnsName", "studio.mesh.velbrook.test."}};
  EXPECT_EQ(body, running);
  EXPECT_NE(EngineJournal().find("--hostname=lab-s-macbook-air"), std::string::npos)
      << EngineJournal();
  std::tie(code, body) = Call("GET", "/status");
  EXPECT_EQ(body, running);

  // The helper of this build is left alone.
  std::tie(code, body) = Call("POST", "/replace-helper");
  EXPECT_EQ(code, 200);
  Json kept = running;
  kept["helperReplaced"] = false;
  EXPECT_EQ(body, kept);

  // Disconnected and removed; the next status finds no helper.
  std::tie(code, body) = Call("POST", "/disconnect");
  EXPECT_EQ(code, 200) << body;
  std::tie(code, body) = Call("POST", "/unregister");
  EXPECT_EQ(code, 200) << body;
  EXPECT_EQ(body, (Json{{"ok", true}, {"helper", "notRegistered"}}));

  auto log = base::ReadFile(log_path_);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->find(kSecret), std::string::npos);
  EXPECT_EQ(log->find("tskey-e2e"), std::string::npos);
}

TEST_F(CompanionEndToEnd, AHelperOfAnotherVersionIsReplacedAndItsEngineAdopted) {
  if (!sandbox::InNamespace()) return;
  MakeHelperBundle();
  StartDaemon();
  StartCompanion();
  auto [code, body] = Call("POST", "/connect",
                           R"({"controlURL":"https://ctl.example","authKey":"k","hostname":"m"})");
  ASSERT_EQ(code, 200) << body << DaemonLog();
  ASSERT_EQ(EngineStarts(), 1u);

  // An old build's helper takes the label over; the engine keeps running.
  EXPECT_EQ(Caller(bundle_, "unregister-async", kHelperPlist), Json::object());
  std::string old = MakeOtherBundle("OldCorvane", SCRIPTED_SERVICE_BIN, false);
  std::ofstream(old + "/Contents/Resources/scripted-scenario.json")
      << R"j({"methods":{"versionWithReply:":{"reply":"corvane-helper 0.20 (tailscaled 1.100.0)"}}})j";
  ASSERT_TRUE(RegisterOnceGone(old, kHelperPlist));
  std::tie(code, body) = Call("GET", "/status");
  EXPECT_EQ(body, (Json{{"ok", true}, {"helper", "enabled"}})) << "the old one has no status";

  std::tie(code, body) = Call("POST", "/replace-helper");
  EXPECT_EQ(code, 200) << body << DaemonLog();
  EXPECT_EQ(body, (Json{{"ok", true},
                        {"helper", "enabled"},
                        {"backendState", "Running"},
                        {"selfIP", "100.64.0.1"},
                        {"dnsName", "studio.mesh.velbrook.test."},
                        {"helperReplaced", true}}));
  auto asked = base::ReadFile(old + "/Contents/Resources/scripted-journal.jsonl");
  EXPECT_NE(asked.ok() ? asked->find("versionWithReply:") : std::string::npos, std::string::npos);
  EXPECT_EQ(EngineStarts(), 1u) << "the new helper adopts the running engine";
  // The new helper answers the expected version: nothing more to replace.
  std::tie(code, body) = Call("POST", "/replace-helper");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body["helperReplaced"], false) << body;
}

TEST_F(CompanionEndToEnd, AHelperSlowToExitGivesAPendingReplyAndStatusStillAnswers) {
  if (!sandbox::InNamespace()) return;
  MakeHelperBundle();
  StartDaemon();
  StartCompanion();
  // A job that outlives SIGTERM by 3 s and does not speak the helper's protocol.
  std::string lingering = MakeOtherBundle("Lingering", STUB_JOB_BIN, true);
  EXPECT_EQ(Caller(lingering, "register", kHelperPlist), Json::object());
  ASSERT_EQ(ReadLineFrom(mesh::kHelperService), "stub");

  std::atomic<bool> replied = false;
  std::pair<int, Json> repair;
  std::thread repairing([&] {
    repair = Call("POST", "/repair-helper");
    replied = true;
  });
  // While the removal waits for the old job's end, a status request answers.
  for (int i = 0; i < 1000 && DaemonLog().find("job unregistered") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  auto [code, body] = Call("GET", "/status");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, (Json{{"ok", true}, {"helper", "notRegistered"}}));
  EXPECT_FALSE(replied) << "the replacement still waits";
  repairing.join();
  EXPECT_EQ(repair.first, 202) << repair.second;
  EXPECT_EQ(repair.second,
            (Json{{"ok", true}, {"helper", "notRegistered"}, {"helperReplacementPending", true}}));

  // Once the old job is gone, a fresh request registers and starts the helper.
  for (int i = 0; i < 100; ++i) {
    std::tie(code, body) = Call("POST", "/repair-helper");
    if (code == 200) break;
    EXPECT_EQ(code, 502) << body;  // the registration is still the pending one
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(code, 200) << body << DaemonLog();
  EXPECT_EQ(body["helper"], "enabled");
  EXPECT_EQ(body["helperReplaced"], true);
}

}  // namespace
}  // namespace mesh::companion
