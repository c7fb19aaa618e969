// VelbrookCorvane end to end, as root inside the namespace sandbox: the real app in a
// bundle whose helper is the scripted helper stand-in, registered and started on demand
// by the service manager at the fixed paths; a private Xvfb and session bus; the loopback
// enrolment server, the product tool's stand-in and the desktop app's stand-in. The menu
// is read back and driven over dbusmenu, as a tray host would.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "mesh/menubar/tests/testing.h"
#include "mesh/menubar/tests/tray_reader.h"
#include "mesh/servicemgr/tests/fixture.h"
#include "mesh/shared/helper_service.h"
#include "mesh/shared/tests/namespace_sandbox.h"
#include "screenshare/desktop/testing/x_server.h"

namespace mesh::menubar {
namespace {

namespace fs = std::filesystem;
namespace http = velbrook::http;
using base::Json;
using namespace std::chrono_literals;
using testing::Gdbus;
using testing::IdOf;
using testing::ReadText;
using testing::WriteText;

constexpr const char* kItem = "/org/ayatana/NotificationItem/velbrook_corvane";
constexpr const char* kMenu = "/org/ayatana/NotificationItem/velbrook_corvane/Menu";

// A session bus of this test alone.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& socket) {
    base::Command cmd;
    cmd.program = "dbus-daemon";
    cmd.args = {"--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                "--address=unix:path=" + socket, "--print-address=1"};
    cmd.out = base::Stdio::kPipe;
    auto p = base::Process::Start(cmd);
    if (!p.ok()) return;
    process_ = std::move(*p);
    char ch;
    while (::read(process_->stdout_fd(), &ch, 1) == 1 && ch != '\n') address_ += ch;
  }
  ~PrivateBus() {
    if (process_) (void)process_->Signal(SIGTERM);
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<base::Process> process_;
  std::string address_;
};

class MenuBarEndToEnd : public servicemgr::testing::SandboxedDaemonFixture {
 protected:
  // <root>/VelbrookCorvane.app: the app, and as its helper the scripted stand-in.
  std::string MakeAppBundle(const Json& scenario) {
    servicemgr::testing::BundleSpec spec;
    spec.plist_name = mesh::kHelperPlist;
    spec.label = "velbrook.corvane.helper";
    spec.services = {"velbrook.corvane.helper"};
    spec.program = "Contents/MacOS/CorvaneHelper";
    spec.job_bin = SCRIPTED_SERVICE_BIN;
    spec.job_name = "CorvaneHelper";
    std::string bundle = MakeBundle("VelbrookCorvane", spec);
    std::ofstream(bundle + "/Contents/Resources/scripted-scenario.json")
        << base::WriteJson(scenario);
    fs::copy_file(VELBROOK_CORVANE, bundle + "/Contents/MacOS/VelbrookCorvane");
    return bundle;
  }

  std::string Layout(const std::string& bus) {
    return Gdbus({"--dest", bus, "--object-path", kMenu, "--method",
                  "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  }
  // The layout once it holds label; the last one read otherwise.
  std::string LayoutWith(const std::string& bus, const std::string& label) {
    std::string layout;
    for (int i = 0; i < 500; ++i) {
      layout = Layout(bus);
      if (IdOf(layout, label) > 0) break;
      std::this_thread::sleep_for(20ms);
    }
    return layout;
  }
  void Click(const std::string& bus, int id) {
    Gdbus({"--dest", bus, "--object-path", kMenu, "--method", "com.canonical.dbusmenu.Event",
           std::to_string(id), "clicked", "<\"\">", "0"});
  }
  // Clicks the nth entry labelled label until done() holds: a change of the model between
  // reading the layout and the click rebuilds the menu with new ids, and the click is lost.
  bool ClickUntil(const std::string& bus, const std::string& label, int nth,
                  const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      int id = IdOf(LayoutWith(bus, label), label, nth);
      if (id <= 0) return false;
      Click(bus, id);
      for (int i = 0; i < 100; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
      }
    }
    return false;
  }
  void Opens(const std::string& bus) {
    Gdbus({"--dest", bus, "--object-path", kMenu, "--method", "com.canonical.dbusmenu.AboutToShow",
           "0"});
  }
};

TEST_F(MenuBarEndToEnd, ConnectCopyAndQuitThroughTheTrayMenu) {
  if (!sandbox::InNamespace()) return;
  const Json running = Json::parse(R"({"BackendState":"Running",
    "Self":{"ID":"self","HostName":"mac","DNSName":"mac.t.ts.net.","TailscaleIPs":["100.64.0.1"]}})");
  const Json scenario = {{"methods",
                          {{"statusWithReply:", {{"reply", base::WriteJson(running)}}},
                           {"connectWithControlURL:authKey:hostname:reply:", Json::object()}}}};
  StartDaemon();
  const std::string bundle = MakeAppBundle(scenario);

  velbrook::desktop::testing::PrivateXServer x;
  ASSERT_FALSE(x.display().empty());
  PrivateBus bus(root_ + "/bus");
  ASSERT_FALSE(bus.address().empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  testing::MockServer web([](const http::Request&) {
    http::Response r;
    r.status = 200;
    r.body = R"({"control_url":"https://coord.example","auth_key":"tskey-e2e",)"
             R"("tailnet_user":"ana@example","magicdns_suffix":"t.ts.net","expires_at":"x"})";
    return r;
  });
  const std::string home = root_ + "/home";
  WriteText(root_ + "/bin/velbrook-zevov", testing::kStubCLI, 0755);
  WriteText(root_ + "/bin/token", "tok-e2e\n");
  WriteText(root_ + "/bin/services", "exit 0\n");
  WriteText(home + "/.velbrook/auth.json", R"({"refresh_token":"r"})", 0600);

  // The desktop app, announced in its control file.
  fs::copy_file(STUB_DESKTOP_APP, root_ + "/bin/electron");
  base::Command desktop_cmd;
  desktop_cmd.program = root_ + "/bin/electron";
  desktop_cmd.args = {"--events", root_ + "/desktop.events", "--control",
                      home + "/.velbrook/desktop-control.json"};
  auto desktop = base::Process::Start(desktop_cmd);
  ASSERT_TRUE(desktop.ok()) << desktop.error();
  for (int i = 0; i < 500 && ReadText(root_ + "/desktop.events").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }

  base::Command cmd;
  cmd.program = bundle + "/Contents/MacOS/VelbrookCorvane";
  cmd.env = {"HOME=" + home, "DISPLAY=" + x.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
             "XDG_DATA_HOME=" + home + "/.local/share", "PATH=" + root_ + "/bin:/usr/bin:/bin",
             "NO_AT_BRIDGE=1", "VELBROOK_CORVANE_WEB_SERVICE=" + web.origin(),
             // The app's exit status is the test's: only fontconfig's caches may be left.
             "LSAN_OPTIONS=suppressions=" LSAN_SUPPRESSIONS};
  for (const auto& e : ClientEnv()) cmd.env.push_back(e);
  testing::Child app(cmd);
  const std::string name = testing::BusNameOf(app.pid(), kItem);
  ASSERT_FALSE(name.empty());

  // Without .env the product uses the Tailscale app.
  std::string layout = LayoutWith(name, "Using Tailscale");
  EXPECT_GT(IdOf(layout, "Managed by the Tailscale app"), 0) << layout;
  EXPECT_EQ(IdOf(layout, "Connect"), -1) << layout;

  // With the helper's provider, opening the menu refreshes; the helper is not registered
  // yet, and the signed-in user is offered "Connect".
  WriteText(home + "/.velbrook/.env", "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane\n");
  Opens(name);
  ASSERT_TRUE(ClickUntil(name, "Connect", 0, [&] {
    std::string now = Layout(name);
    return IdOf(now, "Connecting\u2026") > 0 || IdOf(now, "Connected \u00b7 ana@example") > 0;
  })) << Layout(name);
  layout = LayoutWith(name, "Connected \u00b7 ana@example");
  EXPECT_GT(IdOf(layout, "Connected \u00b7 ana@example"), 0) << layout << DaemonLog();
  ASSERT_EQ(web.requests().size(), 1u);
  EXPECT_EQ(http::Find(web.requests()[0].headers, "Authorization"), "Bearer tok-e2e");
  std::string journal = ReadText(bundle + "/Contents/Resources/scripted-journal.jsonl");
  EXPECT_NE(journal.find(R"(["https://coord.example","tskey-e2e",)"), std::string::npos) << journal;

  // The next refresh shows this Mac; its copy item puts the bare name on the clipboard.
  Opens(name);
  layout = LayoutWith(name, "Copy name  mac.t.ts.net");
  ASSERT_GT(IdOf(layout, "Copy name  mac.t.ts.net"), 0) << layout;
  EXPECT_GT(IdOf(layout, "This Mac \u2014 mac.t.ts.net"), 0) << layout;
  std::string copied;
  EXPECT_TRUE(ClickUntil(name, "Copy name  mac.t.ts.net", 0, [&] {
    copied = x.Run("xclip", {"-o", "-selection", "clipboard"});
    return copied == "mac.t.ts.net";
  })) << copied;

  // "Quit" inside the "Quit" submenu, with its key equivalent: the desktop app quits, then
  // the app ends with 0.
  EXPECT_NE(testing::PropertiesOf(layout, "Quit", 1).find("'shortcut': <[['Control', 'q']]>"),
            std::string::npos)
      << layout;
  ASSERT_TRUE(ClickUntil(name, "Quit", 1, [&] {
    return ReadText(root_ + "/desktop.events").find("quit\n") != std::string::npos;
  })) << Layout(name);
  auto desktop_end = (*desktop)->Wait(base::Context::Background());
  ASSERT_TRUE(desktop_end.ok());
  EXPECT_EQ(desktop_end->code, 0);
  EXPECT_NE(ReadText(root_ + "/desktop.events").find("quit\n"), std::string::npos);
  EXPECT_EQ(app.ExitCode(), 0);
}

}  // namespace
}  // namespace mesh::menubar
