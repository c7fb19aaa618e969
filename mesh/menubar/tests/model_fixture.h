// The app model's tests' fixture, over real parts: the scripted helper stand-in on a real
// socket behind the engine facade, a scripted service registration, a loopback enrolment
// server, the stub product tool found through a login shell, the desktop control over
// the running processes, and temporary home folders. Run as root: the helper stand-in
// admits only root-owned programs.
#pragma once

#include "mesh/menubar/app_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "mesh/menubar/menu.h"
#include "mesh/menubar/tests/testing.h"
#include "mesh/shared/dns_label.h"
#include "mesh/shared/tests/fake_helper_service.h"
#include "mesh/shared/xpc/testing/scripted_service.h"

namespace mesh::menubar {

// Writes the model's state directly, to start a case from a given phase.
struct AppModelProbe {
  static void Set(AppModel& m, Phase phase, std::optional<std::string> user = std::nullopt) {
    m.phase_ = std::move(phase);
    m.tailnetUser_ = std::move(user);
  }
  static void SetAddresses(AppModel& m) {
    m.selfIP_ = "100.64.0.9";
    m.selfIPs_ = {"100.64.0.9", "fd7a::9"};
    m.selfDNSName_ = "old.tail.ts.net";
    m.peers_ = {mesh::Node{.id = "old"}};
  }
  static void SetProvider(AppModel& m, TailnetProvider p) { m.provider_ = p; }
  static void SetSelf(AppModel& m, std::optional<std::string> ip, std::vector<std::string> ips,
                      std::optional<std::string> dns, std::vector<mesh::Node> peers) {
    m.selfIP_ = std::move(ip);
    m.selfIPs_ = std::move(ips);
    m.selfDNSName_ = std::move(dns);
    m.peers_ = std::move(peers);
  }
  static void SetFlags(AppModel& m, bool signed_in, bool lifecycle, bool resume) {
    m.isSignedIn_ = signed_in;
    m.isChangingLifecycle_ = lifecycle;
    m.needsResume_ = resume;
  }
};

namespace {

using base::Json;
using namespace std::chrono_literals;
namespace http = velbrook::http;
using testing::ReadText;
using testing::Reply;
using testing::WriteText;

constexpr const char* kStatusSelector = "statusWithReply:";
constexpr const char* kConnectSelector = "connectWithControlURL:authKey:hostname:reply:";
constexpr const char* kDisconnectSelector = "disconnectWithReply:";

const std::string kEnrolReply =
    R"({"control_url":"https://coord.example","auth_key":"tskey-secret-77",)"
    R"("tailnet_user":"ana@example","magicdns_suffix":"t.ts.net","expires_at":"x"})";

const Json kRunning = Json::parse(R"({"BackendState":"Running",
  "Self":{"ID":"self","HostName":"mac","DNSName":"mac.t.ts.net.","TailscaleIPs":["fd7a::1","100.64.0.1"]},
  "Peer":{"k1":{"ID":"p1","HostName":"box","Online":true,"TailscaleIPs":["100.64.0.2"]}}})");
const Json kRunningNoSelf = Json::parse(R"({"BackendState":"Running"})");
const Json kStopped = Json::parse(R"({"BackendState":"Stopped"})");

class ScriptedAlerts : public Alerts {
 public:
  bool Confirm(const std::string& title, const std::string& message, const std::string& confirm,
               const std::string& cancel, bool default_confirm) override {
    shown.push_back(title + "|" + message + "|" + confirm + "|" + cancel +
                    (default_confirm ? "|default " + confirm : "|default " + cancel));
    // What the user clicks in the menu while the dialog is open.
    if (while_open) while_open();
    return confirm_answer;
  }
  void Inform(const std::string& title, const std::string& message) override {
    shown.push_back(title + "|" + message);
  }
  std::vector<std::string> shown;
  bool confirm_answer = false;
  std::function<void()> while_open;
};

class AppModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "admission needs root-owned executables: run as root";
    ::chmod(dir_.path().c_str(), 0755);
    folders_ = testing::TestFolders(dir_);
    desktop_ = std::make_unique<VelbrookDesktop>(loop_, folders_, *workspace_);
    WriteText(dir_ / "shell/login-shell", testing::kTestShell, 0755);
    WriteText(dir_ / "shell/bin/velbrook-zevov", testing::kStubCLI, 0755);
    WriteText(dir_ / "shell/bin/token", "tok-1\n");
    WriteText(dir_ / "shell/bin/services", "exit 0\n");
    std::filesystem::create_directories(dir_ / "helper");
    ::chmod((dir_ / "helper").c_str(), 0755);
    SetProviderFile("tailscale");
    auth_ = std::make_unique<ZevovCLIAuth>(folders_, dir_ / "shell/login-shell");
    helper_ =
        std::make_unique<xpc::testing::ScriptedService>(SCRIPTED_SERVICE_BIN, dir_ / "helper");
    engine_ = std::make_unique<TailscaleEngine>(
        service_, [] { return false; },
        DaemonClientOptions{.socket_path = dir_ / "helper/helper.sock"});
    log_ = std::make_unique<Log>(folders_.app_support);
    server_ = std::make_unique<testing::MockServer>([this](const http::Request&) {
      while (hold_.load()) std::this_thread::sleep_for(5ms);
      std::lock_guard lock(mu_);
      return Reply(enrol_status_, enrol_body_);
    });
  }
  void TearDown() override {
    hold_ = false;
    model_.reset();
    // A refresh cancelled with the model may still be reading the helper's status on a
    // worker thread: the engine and the helper must outlive it.
    loop_.JoinWorkers();
    loop_.RunUntilIdle();
    desktop_app_.reset();
  }

  void SetProviderFile(const std::string& value) {
    WriteText(folders_.velbrook_dir() + "/.env", std::string(kProviderKey) + "=" + value + "\n");
  }
  void StartHelper(const Json& status, Json methods = Json::object()) {
    methods[kStatusSelector] = {{"reply", base::WriteJson(status)}};
    if (!methods.contains(kConnectSelector)) methods[kConnectSelector] = Json::object();
    ASSERT_FALSE(helper_->Start(dir_ / "helper/helper.sock", {{"methods", methods}}));
    // The client may still hold its connection to the previous stand-in until it sees
    // the drop.
    for (int i = 0; i < 200 && !engine_->daemon().Version().ok(); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  // The model, started with the tailscale provider so that its first refresh needs no
  // helper; then the given provider file.
  AppModel& Model(
      const std::string& provider = "corvane",
      mesh::ComputerNameFn name = [] { return std::string("Ana's Mac"); }) {
    AppModelParts parts{folders_, auth_.get(),       engine_.get(),   log_.get(),
                        &alerts_, server_->origin(), std::move(name), 1h};
    parts.desktop = desktop_.get();
    parts.exit = [this] { ++exits_; };
    parts.service_timeout = service_timeout_;
    model_ = AppModel::Create(loop_, std::move(parts));
    model_->OnChange([this] { ++changes_; });
    loop_.RunUntilIdle();
    SetProviderFile(provider);
    AppModelProbe::SetProvider(*model_, *ProviderFromRawValue(provider));
    changes_ = 0;
    return *model_;
  }
  void Refresh() {
    auto run = [](AppModel* m) -> base::Task<bool> {
      co_await m->RefreshNetworkStatusFromEngine();
      co_return true;
    };
    testing::RunTask(loop_, run(model_.get()));
  }
  // Runs the loop until done() holds.
  void RunUntil(const std::function<bool()>& done) {
    auto wait = [](base::MainLoop* loop, const std::function<bool()>* done) -> base::Task<> {
      while (!(*done)()) {
        base::Error paused = co_await base::Pause(2ms);
        (void)paused;
      }
      loop->Quit();
    };
    base::Spawn(loop_, wait(&loop_, &done));
    loop_.Run();
  }
  void RunFor(base::Duration d) {
    const auto until = std::chrono::steady_clock::now() + d;
    RunUntil([until] { return std::chrono::steady_clock::now() >= until; });
  }
  void Connect() {
    model_->ConnectWithVelbrook();
    base::TaskHandle task = model_->connectTask();
    RunUntil([task] { return task.done(); });
  }
  // A connect held in its enrolment request, with the helper reporting "Stopped".
  base::TaskHandle StartHeldConnect() {
    StartHelper(kStopped);
    hold_ = true;
    model_->ConnectWithVelbrook();
    base::TaskHandle task = model_->connectTask();
    RunUntil([this] { return !server_->requests().empty(); });
    return task;
  }
  // The desktop app's stand-in, named in the control file (as "electron", which counts
  // only as the process the control file names); its events go to desktop.events.
  void StartDesktopApp(std::vector<std::string> extra = {}) {
    const std::string bin = dir_ / "bin/electron";
    if (!std::filesystem::exists(bin)) {
      std::filesystem::create_directories(dir_ / "bin");
      std::filesystem::copy_file(STUB_DESKTOP_APP, bin);
    }
    desktop_app_.reset();
    std::filesystem::remove(DesktopEvents());
    base::Command cmd;
    cmd.program = bin;
    cmd.args = {"--events", DesktopEvents(), "--control",
                folders_.velbrook_dir() + "/desktop-control.json"};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    auto p = base::Process::Start(cmd);
    ASSERT_TRUE(p.ok()) << p.error();
    desktop_app_ = std::move(*p);
    for (int i = 0; i < 500 && ReadText(DesktopEvents()).find("ready\n") == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(ReadText(DesktopEvents()).find("ready\n"), std::string::npos);
  }
  std::string DesktopEvents() { return dir_ / "desktop.events"; }
  bool DesktopAppRuns() {
    auto ended = desktop_app_->TryWait();
    return ended.ok() && !*ended;
  }
  // The product tool's "services ..." runs, in order.
  std::vector<std::string> ServiceCalls() {
    std::vector<std::string> out;
    std::istringstream in(ReadText(dir_ / "shell/bin/calls"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("services ", 0) == 0) out.push_back(line);
    }
    return out;
  }
  std::string AppLog() { return ReadText(folders_.app_support + "/VelbrookCorvane/app.log"); }
  size_t HelperCalls(const std::string& selector) { return helper_->Calls(selector).size(); }

  testing::TempDir dir_;
  Folders folders_;
  base::MainLoop loop_;
  std::unique_ptr<ZevovCLIAuth> auth_;
  mesh::testing::FakeHelperService service_;
  std::unique_ptr<xpc::testing::ScriptedService> helper_;
  std::unique_ptr<TailscaleEngine> engine_;
  std::unique_ptr<Log> log_;
  ScriptedAlerts alerts_;
  std::unique_ptr<testing::MockServer> server_;
  std::unique_ptr<Workspace> workspace_ = NewLinuxWorkspace();
  std::unique_ptr<VelbrookDesktop> desktop_;
  std::unique_ptr<base::Process> desktop_app_;
  int exits_ = 0;
  base::Duration service_timeout_ = kServiceTimeout;
  std::mutex mu_;
  int enrol_status_ = 200;
  std::string enrol_body_ = kEnrolReply;
  std::atomic<bool> hold_ = false;
  std::shared_ptr<AppModel> model_;
  int changes_ = 0;
};

}  // namespace
}  // namespace mesh::menubar
