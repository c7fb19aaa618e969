#include "mesh/menubar/desktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/process.h"
#include "mesh/menubar/tests/testing.h"

namespace mesh::menubar {
namespace {

using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;

// The Linux workspace, with activations and launches recorded.
class RecordingWorkspace final : public Workspace {
 public:
  std::vector<std::shared_ptr<RunningApp>> Running() override { return real_->Running(); }
  std::shared_ptr<RunningApp> ByPid(long pid) override { return real_->ByPid(pid); }
  void Activate(RunningApp& app) override { activated.push_back(app.pid()); }
  bool Exists(const std::string& path) override { return real_->Exists(path); }
  void OpenPath(const std::string& path) override {
    launched.push_back(path);
    real_->OpenPath(path);
  }
  bool LaunchBundle(const std::string& id) override {
    bool ok = real_->LaunchBundle(id);
    if (ok) launched.push_back(id);
    return ok;
  }

  std::vector<pid_t> activated;
  std::vector<std::string> launched;

 private:
  std::unique_ptr<Workspace> real_ = NewLinuxWorkspace();
};

class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest()
      : folders_(testing::TestFolders(dir_)),
        data_dirs_("XDG_DATA_DIRS", dir_ / "data"),
        data_home_("XDG_DATA_HOME", dir_ / "data-home") {
    std::filesystem::create_directories(folders_.velbrook_dir());
    for (const char* name : {"velbrook-desktop", "dashboard", "other-app", "electron"}) {
      std::filesystem::create_directories(dir_ / "bin");
      std::filesystem::copy_file(STUB_DESKTOP_APP, dir_ / ("bin/" + std::string(name)));
    }
    Entry("velbrook.zevov", "velbrook-desktop");
    Entry("velbrook.zevov.dev-dashboard", "dashboard");
    Entry("other.app", "other-app");
  }

  void Entry(const std::string& id, const std::string& program, const std::string& args = "") {
    WriteText(dir_ / ("data/applications/" + id + ".desktop"),
              "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + dir_ / "bin/" +
                  program + args + "\n");
  }

  // Starts the stand-in under the program name, with its events in <tag>.events.
  std::unique_ptr<base::Process> Start(const std::string& program, const std::string& tag,
                                       std::vector<std::string> args = {}) {
    base::Command cmd;
    cmd.program = dir_ / ("bin/" + program);
    cmd.args = {"--events", Events(tag)};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p.ok()) << p.error();
    WaitFor(tag, "ready");
    return std::move(*p);
  }
  std::string Events(const std::string& tag) { return dir_ / (tag + ".events"); }
  bool Saw(const std::string& tag, const std::string& what) {
    return ReadText(Events(tag)).find(what + "\n") != std::string::npos;
  }
  void WaitFor(const std::string& tag, const std::string& what) {
    for (int i = 0; i < 500 && !Saw(tag, what); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(Saw(tag, what)) << tag << " never said " << what;
  }
  std::vector<std::string> ControlArgs() { return {"--control", Control()}; }
  std::string Control() { return folders_.velbrook_dir() + "/desktop-control.json"; }

  base::Error Quit() {
    VelbrookDesktop desktop(loop_, folders_, workspace_);
    return testing::RunTask(loop_, desktop.Quit());
  }

  testing::TempDir dir_;
  Folders folders_;
  testing::ScopedEnv data_dirs_, data_home_;
  base::MainLoop loop_;
  RecordingWorkspace workspace_;
};

TEST_F(DesktopTest, ControlFileRecords) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"pid": 12, "port": 4000, "secret": "s"})", true},
      {R"({"pid": 12, "port": 4000, "secret": "s", "extra": true})", true},
      {R"({"pid": 12.5, "port": 4000, "secret": "s"})", false},
      {R"({"pid": "12", "port": 4000, "secret": "s"})", false},
      {R"({"pid": 12, "secret": "s"})", false},
      {R"({"pid": 12, "port": 4000, "secret": 5})", false},
      {R"([12, 4000, "s"])", false},
      {"not json", false},
      {R"({"pid": 18446744073709551615, "port": 4000, "secret": "s"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDesktopControl(c.text).has_value(), c.ok) << c.text;
  auto r = ParseDesktopControl(R"({"pid": 12, "port": 4000, "secret": "s"})");
  EXPECT_EQ(r->pid, 12);
  EXPECT_EQ(r->port, 4000);
  EXPECT_EQ(r->secret, "s");
  // Ids that kill(2) would read as a group or every process name no process here.
  for (long pid : {0L, -1L, -12L, 1L << 40}) EXPECT_EQ(workspace_.ByPid(pid), nullptr) << pid;
}

TEST_F(DesktopTest, NoAppRunningQuitsAtOnceAndSendsNothing) {
  testing::MockServer control(
      [](const velbrook::http::Request&) { return velbrook::http::Response{}; });
  WriteText(Control(), R"({"pid": )" + std::to_string(getpid()) + R"(, "port": )" +
                           std::to_string(control.port()) + R"(, "secret": "s"})");
  auto other = Start("other-app", "other");
  EXPECT_FALSE(Quit());
  EXPECT_TRUE(control.requests().empty());
  EXPECT_FALSE(Saw("other", "term"));
}

TEST_F(DesktopTest, QuitThroughTheControlPortSparesTheAppThatQuitsItself) {
  auto named = Start("velbrook-desktop", "named", ControlArgs());
  auto second = Start("dashboard", "second");
  auto other = Start("other-app", "other");
  EXPECT_FALSE(Quit());
  EXPECT_TRUE(Saw("named", "quit"));
  EXPECT_FALSE(Saw("named", "term"));
  EXPECT_TRUE(Saw("second", "term"));
  EXPECT_FALSE(Saw("other", "term"));
}

TEST_F(DesktopTest, ARefusedQuitTerminatesEveryInstance) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"401", {"--file-secret", "wrong"}},
      {"500", {"--quit-status", "500"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = ControlArgs();
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto named = Start("velbrook-desktop", std::string("named-") + c.name, args);
    auto second = Start("velbrook-desktop", std::string("second-") + c.name);
    EXPECT_FALSE(Quit()) << c.name;
    EXPECT_TRUE(Saw(std::string("named-") + c.name, "term")) << c.name;
    EXPECT_TRUE(Saw(std::string("second-") + c.name, "term")) << c.name;
  }
}

TEST_F(DesktopTest, AMalformedControlFileFallsBackToTerminateRequests) {
  auto app = Start("velbrook-desktop", "app", ControlArgs());
  WriteText(Control(), R"({"pid": "not a number", "port": 1, "secret": "s"})");
  EXPECT_FALSE(Quit());
  EXPECT_FALSE(Saw("app", "quit"));
  EXPECT_TRUE(Saw("app", "term"));
}

TEST_F(DesktopTest, OnlyTheControlPidMakesAnOtherProgramOrElectronAnApp) {
  // The control file names a program of another identifier: it is asked through the
  // control port, as the file says, but never signalled.
  auto other = Start("other-app", "other", {"--control", Control(), "--quit-status", "401"});
  auto app = Start("velbrook-desktop", "app");
  EXPECT_FALSE(Quit());
  EXPECT_FALSE(Saw("other", "term"));
  EXPECT_TRUE(Saw("app", "term"));

  // An Electron process counts when the control file names it, and only then.
  auto named =
      Start("electron", "electron-named", {"--control", Control(), "--quit-status", "401"});
  auto stray = Start("electron", "electron-stray");
  EXPECT_FALSE(Quit());
  EXPECT_TRUE(Saw("electron-named", "quit"));
  EXPECT_TRUE(Saw("electron-named", "term"));
  EXPECT_FALSE(Saw("electron-stray", "term"));
}

TEST_F(DesktopTest, OnlyTheTopProcessOfATreeIsAnApp) {
  auto parent = Start("velbrook-desktop", "parent", {"--spawn-child"});
  for (int i = 0;
       i < 500 && ReadText(Events("parent") + ".child").find("ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::string events = ReadText(Events("parent"));
  pid_t child = std::stoi(events.substr(events.find("child ") + 6));
  VelbrookDesktop desktop(loop_, folders_, workspace_);
  auto apps = desktop.RunningVelbrookApps();
  ::kill(child, SIGKILL);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]->pid(), parent->pid());
  EXPECT_EQ(apps[0]->bundle_id(), "velbrook.zevov");
}

TEST_F(DesktopTest, AnAppThatNeverQuitsFailsAfterAboutFifteenSeconds) {
  auto app = Start("velbrook-desktop", "stubborn", {"--ignore-term"});
  auto start = std::chrono::steady_clock::now();
  base::Error e = Quit();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(base::Is(e, kDesktopDidNotQuit)) << e;
  EXPECT_EQ(e.message(), "The desktop app did not quit. Close it and try again.");
  EXPECT_TRUE(Saw("stubborn", "term"));
  EXPECT_GE(took, 15s);
}

TEST_F(DesktopTest, FocusAnswered200NeedsNoActivation) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool control;
    bool activated;
  } cases[] = {
      {"200", {}, true, false},
      {"401", {"--file-secret", "wrong"}, true, true},
      {"404", {"--focus-status", "404"}, true, true},
      {"no control file", {}, false, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(Control());
    std::vector<std::string> args = c.args;
    if (c.control) args.insert(args.end(), {"--control", Control()});
    auto app = Start("velbrook-desktop", c.name, args);
    workspace_.activated.clear();
    VelbrookDesktop desktop(loop_, folders_, workspace_);
    desktop.OpenVelbrookApp();
    for (int i = 0; i < 300 && workspace_.activated.empty() && !Saw(c.name, "focus"); ++i) {
      loop_.RunUntilIdle();
      std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 50; ++i) {  // let the focus task finish
      loop_.RunUntilIdle();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(workspace_.activated == std::vector<pid_t>{app->pid()}, c.activated) << c.name;
    EXPECT_EQ(workspace_.activated.empty(), !c.activated) << c.name;
    EXPECT_TRUE(workspace_.launched.empty()) << c.name;
  }
}

TEST_F(DesktopTest, LaunchTakesTheDefaultLocationThenTheIdentifiersInOrder) {
  const std::string installed = dir_ / "installed/velbrook";
  WriteText(installed, "#!/bin/sh\necho default >> " + dir_ / "launches" + "\n", 0755);
  Entry("velbrook.zevov", "velbrook-desktop", " --events " + Events("launched"));
  {
    VelbrookDesktop desktop(loop_, folders_, workspace_, installed);
    desktop.OpenVelbrookApp();  // nothing runs: launched
    EXPECT_EQ(workspace_.launched, std::vector<std::string>{installed});
  }
  for (int i = 0; i < 300 && ReadText(dir_ / "launches").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ReadText(dir_ / "launches"), "default\n");

  // Without it, "velbrooktech.zevov.desktop" is unknown here and "velbrook.zevov" starts.
  workspace_.launched.clear();
  VelbrookDesktop desktop(loop_, folders_, workspace_, dir_ / "not-installed");
  desktop.OpenVelbrookApp();
  EXPECT_EQ(workspace_.launched, std::vector<std::string>{"velbrook.zevov"});
  WaitFor("launched", "ready");
  EXPECT_FALSE(Quit());  // and the launched app is found and quit
  EXPECT_TRUE(Saw("launched", "term"));
}

}  // namespace
}  // namespace mesh::menubar
