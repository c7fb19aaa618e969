// The real CorvaneHelper with the engine stand-in, each case inside a mount and pid
// namespace of its own with tmpfs on /run, /var/lib and /var/log: the fixed paths are
// real and pkill/pgrep see only the case's processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "mesh/helper/daemon_service.h"
#include "mesh/shared/daemon_protocol.h"

namespace mesh::helper {
namespace {

namespace fs = std::filesystem;
using Reply = base::Result<std::optional<std::string>>;

constexpr const char* kInside = "VELBROOK_MESH_TEST_NAMESPACE";

// Runs the current case again inside a fresh namespace and reports its outcome; true only
// in that inner run, which does the work.
bool InNamespace() {
  if (std::getenv(kInside) != nullptr) return true;
  if (::geteuid() != 0) {
    ADD_FAILURE() << "unreachable";  // the fixture skips first
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  base::Command cmd;
  cmd.program = "/usr/bin/unshare";
  cmd.args = {"--mount",
              "--pid",
              "--fork",
              "--mount-proc",
              "/bin/sh",
              "-c",
              "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib && "
              "mount -t tmpfs tmpfs /var/log && exec \"$0\" --gtest_filter=\"$1\"",
              "/proc/self/exe",
              filter};
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  cmd.args[7] = std::string(self, static_cast<size_t>(n));
  cmd.env = {std::string(kInside) + "=1"};
  auto out = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(out.ok()) << out.error();
  if (out.ok()) {
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
  }
  return false;
}

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the helper as root in a namespace: run as root";
    if (std::getenv(kInside) == nullptr) return;
    char tmpl[] = "/tmp/mesh-helper-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    std::string contents = root_ + "/CorvaneHelper.app/Contents";
    fs::create_directories(contents + "/MacOS");
    fs::create_directories(contents + "/Resources");
    helper_ = contents + "/MacOS/CorvaneHelper";
    resources_ = contents + "/Resources";
    fs::copy_file(HELPER_BIN, helper_);
    fs::copy_file(STUB_DAEMON_BIN, resources_ + "/tailscaled");
    fs::copy_file(STUB_CLI_BIN, resources_ + "/tailscale");
  }
  void TearDown() override {
    helpers_.clear();
    if (!root_.empty()) fs::remove_all(root_);
  }

  void Scenario(const base::Json& doc) {
    std::ofstream(resources_ + "/stub-scenario.json") << base::WriteJson(doc);
  }
  std::vector<base::Json> Journal(const std::string& event) {
    std::vector<base::Json> out;
    std::ifstream in(resources_ + "/stub-journal.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto doc = base::ParseJson(line);
      if (doc.ok() && (*doc)["event"] == event) out.push_back(*doc);
    }
    return out;
  }
  std::string HelperLog() {
    auto text = base::ReadFile(root_ + "/helper-stderr.log");
    return text.ok() ? *text : "";
  }

  // Starts a helper and connects to it once its socket answers.
  void StartHelper() {
    base::Command cmd;
    cmd.program = helper_;
    int fd = ::open((root_ + "/helper-stderr.log").c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    cmd.err = base::Stdio::kFd;
    cmd.err_fd = fd;
    auto p = base::Process::Start(cmd);
    ::close(fd);
    ASSERT_TRUE(p.ok()) << p.error();
    helpers_.push_back(std::move(*p));
    client_.reset();
    for (;;) {
      auto c = xpc::Client::Connect(kHelperService, {.protocol = kCorvaneDaemonProtocol});
      if (c.ok()) {
        client_ = std::move(*c);
        return;
      }
      ASSERT_TRUE(base::Is(c.error(), xpc::kInvalidated)) << c.error();
      auto ended = helpers_.back()->TryWait();
      ASSERT_TRUE(ended.ok() && !*ended) << "helper ended: " << HelperLog();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Reply Call(const std::string& selector, std::vector<std::string> args = {}) {
    return client_->Call(selector, std::move(args));
  }

  std::string root_, helper_, resources_;
  std::vector<std::unique_ptr<base::Process>> helpers_;
  std::unique_ptr<xpc::Client> client_;
};

TEST_F(HelperProcess, AnswersAtOnceWhileAConnectHoldsTheQueue) {
  if (!InNamespace()) return;
  std::string release = root_ + "/release";
  Scenario({{"daemon", {{"hold_until", release}}}});
  StartHelper();
  // No socket file yet: none, not "", and the tool is not run.
  auto status = Call("statusWithReply:");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, std::nullopt);
  EXPECT_TRUE(Journal("cli").empty());

  std::mutex mu;
  std::vector<std::string> order;
  std::map<std::string, int> answers;
  base::DoneSignal both;
  auto record = [&](std::string name) {
    return [&, name](Reply r) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(r.ok()) << name << ": " << r.error();
      if (r.ok() && name == "connect") {
        EXPECT_EQ(*r, std::nullopt) << **r;
      }
      order.push_back(name);
      if (++answers[name] == 1 && order.size() == 2) both.Raise();
    };
  };
  client_->CallAsync(kCorvaneDaemonProtocol[0], {"https://ctl.example", "tskey-secret", "studio"},
                     record("connect"));
  client_->CallAsync("statusWithReply:", {}, record("status"));

  EXPECT_EQ(*Call("versionWithReply:"), kVersion);
  EXPECT_EQ(*Call("provenanceWithReply:"), "{}");
  for (const char* rules : {"", "not json", R"({"rules":[{"port":443}]})"}) {
    EXPECT_EQ(*Call("configureServeWithRulesJSON:reply:", {rules}), kLegacyServeReply);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  std::ofstream(release).close();
  both.Wait(base::Context::Background());
  EXPECT_EQ(order, (std::vector<std::string>{"connect", "status"}));
  auto up = Journal("cli");
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up.back()["args"][1], "status");
  // The connect went to the tool as given; the key is never logged.
  EXPECT_EQ(HelperLog().find("tskey-secret"), std::string::npos);
  auto full = Call("statusWithReply:");
  ASSERT_TRUE(full.ok() && *full);
  EXPECT_NE((*full)->find("\"BackendState\": \"Running\""), std::string::npos);
  std::lock_guard lock(mu);
  EXPECT_EQ(answers["connect"], 1);
  EXPECT_EQ(answers["status"], 1);
}

struct StartupCase {
  std::string name;
  bool state_file;
  bool engine_program;
  bool restart_after_kill;  // a first helper started the engine and was killed with -9
  int daemon_starts;
  int boot_failures;
};

TEST_F(HelperProcess, BootResumeTable) {
  if (!InNamespace()) return;
  const std::vector<StartupCase> cases = {
      {"no state file", false, true, false, 0, 0},
      {"engine left by a killed helper", true, true, true, 1, 0},
      {"missing engine program", true, false, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helpers_.clear();
    client_.reset();
    fs::remove(resources_ + "/stub-journal.jsonl");
    fs::remove(root_ + "/helper-stderr.log");
    fs::remove_all("/var/lib/velbrook-corvane");
    fs::remove_all("/var/run/velbrook-corvane");
    fs::remove(resources_ + "/tailscaled");
    if (c.engine_program) fs::copy_file(STUB_DAEMON_BIN, resources_ + "/tailscaled");
    if (c.state_file) {
      fs::create_directories("/var/lib/velbrook-corvane");
      std::ofstream("/var/lib/velbrook-corvane/tailscaled.state").close();
    }
    StartHelper();
    // Queued behind the boot resume: answered once it is done.
    auto first = Call("statusWithReply:");
    ASSERT_TRUE(first.ok()) << first.error();
    if (c.restart_after_kill) {
      ASSERT_TRUE(*first) << "the resumed engine answers";
      helpers_.back()->Signal(SIGKILL);
      [[maybe_unused]] auto st = helpers_.back()->Wait(base::Context::Background());
      StartHelper();
      auto again = Call("statusWithReply:");
      ASSERT_TRUE(again.ok() && *again);
    }
    EXPECT_EQ(Journal("daemon-start").size(), static_cast<size_t>(c.daemon_starts));
    std::string log = HelperLog();
    size_t failures = 0;
    for (size_t at = 0;
         (at = log.find("corvane-helper: boot resume failed: ", at)) != std::string::npos; ++at) {
      ++failures;
    }
    EXPECT_EQ(failures, static_cast<size_t>(c.boot_failures)) << log;
    if (c.boot_failures == 0 && !c.restart_after_kill) {
      EXPECT_EQ(log, "");
    }
    EXPECT_EQ(*Call("versionWithReply:"), kVersion);
  }
}

}  // namespace
}  // namespace mesh::helper
