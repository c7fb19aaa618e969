// The browser window share against a private X server, the loopback room server and its
// viewers, with the stub browser as the launched program.
#include "screenshare/browser/chrome_share.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/proc.h"
#include "screenshare/context/tests/share_fixture.h"
#include "screenshare/desktop/frames.h"
#include "screenshare/desktop/input/testing/stub_client.h"
#include "screenshare/desktop/testing/x_server.h"
#include "screenshare/desktop/windows.h"
#include "screenshare/frame_pump.h"

namespace velbrook::browser {
namespace {

using namespace std::chrono_literals;
using context::ChromeLaunchRequest;
using context::RoomContext;

constexpr char kURL[] = "https://example.com/start?q=1";

ChromeLaunchRequest Request(std::optional<std::string> prompt, std::optional<bool> useDefault,
                            std::optional<std::string> dir = std::nullopt) {
  ChromeLaunchRequest r;
  r.targetURL = kURL;
  r.claudeCodePrompt = std::move(prompt);
  r.chromeUseDefaultProfile = useDefault;
  r.chromeProfileDirectory = std::move(dir);
  return r;
}

// How the stub browser of one launch behaves.
struct Stub {
  std::optional<std::string> title = "Example - Chromium";
  std::optional<std::string> pid;  // "none", a number; none: its own
  bool window = true;
  int delayMs = 0;
};

class ChromeShareTest : public context::ShareTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty());
    display_ = std::make_unique<desktop::XDisplay>(x_.display());
    // The server's first client waits for its keyboard set-up; later ones start at once.
    ASSERT_TRUE(display_->available());
    roomSettings_.windowSources = [this]() -> base::Result<std::vector<room::WindowSource>> {
      ++listings_;
      if (listingFails_) return base::Error::New("window listing refused");
      return screenshare::WindowCaptureSources(*display_);
    };
    ShareTest::SetUp();
    platform_.executable = dir_ + "/browser";
    platform_.temporaryDirectory = [this] { return dir_ + "/tmp/nested"; };
    platform_.print = [this](std::string_view l) { printed_.Add(l); };
    Remake();
    ctx_->url.set(server_.url());
    ctx_->token.set("tok-self");
    ASSERT_TRUE(Await(ctx_->connect(std::nullopt)).ok());
    // The settings write that the two changes scheduled: from here on only the window
    // search waits on the fake clock.
    timers_.Advance(1min);
    loop_.RunUntilIdle();
  }
  void TearDown() override {
    pump_.reset();
    for (auto& p : launched_) {
      p->Terminate();
      p->WaitFor(10s);
    }
    ShareTest::TearDown();
  }
  void Remake() {
    ChromeWindowShare::Hooks hooks;
    hooks.stopManagedShare = [this]() { return Teardown(); };
    hooks.startClaudeCodeBrowserSession = [this](const std::string& prompt,
                                                 const ChromeLaunchRequest& r) {
      agentStarts_.push_back(prompt + " @ " + r.targetURL);
    };
    share_ = ChromeWindowShare::Make(ctx_, std::move(hooks), platform_);
  }
  base::Task<RoomContext::Failure> Teardown() {
    ++teardowns_;
    co_return teardownFails_
        ? RoomContext::Failure(context::AnyError(base::Error::New("unpublish refused")))
        : RoomContext::Failure();
  }

  // The browser program of the next launch: the stub, started as s says.
  void Browser(const Stub& s) {
    std::string script = "#!/bin/sh\nexport DISPLAY=" + x_.display() +
                         "\nexport VELBROOK_STUB_BROWSER_RECORD='" + dir_ + "/record'\n";
    if (s.title) script += "export VELBROOK_STUB_BROWSER_TITLE='" + *s.title + "'\n";
    if (s.pid) script += "export VELBROOK_STUB_BROWSER_PID=" + *s.pid + "\n";
    if (!s.window) script += "export VELBROOK_STUB_BROWSER_WINDOW=none\n";
    script += "export VELBROOK_STUB_BROWSER_DELAY_MS=" + std::to_string(s.delayMs) + "\n";
    script += "exec '" STUB_BROWSER_BIN "' \"$@\"\n";
    std::ofstream(dir_ + "/browser", std::ios::trunc) << script;
    ::chmod((dir_ + "/browser").c_str(), 0755);
  }

  // The browser's windows on the screen (a real browser also keeps unmapped ones).
  size_t BrowserWindows() {
    size_t n = 0;
    for (const auto& w : screenshare::WindowCaptureSources(*display_))
      n += w.isOnScreen && w.bundleIdentifier == kChromeBundleIdentifier;
    return n;
  }
  // Runs the launch to its end. While the search waits, the fake clock moves on by one
  // look's pause once a new browser window is on the display (or always, with
  // windowExpected false), so a slow start of the stub never runs the search out.
  RoomContext::Failure Launch(ChromeLaunchRequest r, bool windowExpected = true) {
    std::optional<RoomContext::Failure> out;
    const size_t windows = windowsBefore_ = BrowserWindows();
    base::Spawn(loop_, Into(share_->launchChromeAndShareWindow(std::move(r)), &out));
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!out && std::chrono::steady_clock::now() < end) {
      loop_.RunUntilIdle();
      if (out) break;
      std::this_thread::sleep_for(2ms);
      if (timers_.pending() > 0 && (!windowExpected || BrowserWindows() > windows)) {
        timers_.Advance(kWindowLookPause);
        faked_ += kWindowLookPause;
      }
    }
    EXPECT_TRUE(out.has_value());
    if (ctx_->launchedChromeProcess) launched_.push_back(ctx_->launchedChromeProcess);
    return out.value_or(context::AnyError(base::Error::New("the launch did not end")));
  }
  // The last recorded start of the stub.
  base::Json LastStart() {
    std::ifstream in(dir_ + "/record");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return base::ParseJson(last).value_or(base::Json());
  }
  // The size of the last frame the viewer received and the colour at its centre.
  struct Frame {
    int width = 0, height = 0;
    std::array<int, 3> rgb{};
    bool Red() const { return rgb[0] > 240 && rgb[1] < 16 && rgb[2] < 16; }
  };
  Frame LastFrame(room::LineProcess& viewer) {
    const std::string path = dir_ + "/frame.jpg";
    size_t from = viewer.out.count();
    if (viewer.Send({{"cmd", "save_frame"}, {"path", path}})) return {};
    auto done = viewer.out.WaitEvent("done", 5s, from);
    if (!done || !(*done)["ok"].get<bool>()) return {};
    auto img = desktop::DecodeJpeg(base::ReadFile(path).value_or(""));
    if (!img.ok()) return {};
    const size_t mid = (static_cast<size_t>(img->height / 2) * img->width + img->width / 2) * 3;
    return {img->width, img->height, {img->rgb[mid], img->rgb[mid + 1], img->rgb[mid + 2]}};
  }
  static std::string Message(const RoomContext::Failure& f) {
    return f ? context::Description(*f) : "none";
  }
  // Leaves the run as a teardown would, for the next case, once the browser's window has
  // gone from the display again.
  void EndRun() {
    if (auto p = ctx_->launchedChromeProcess) {
      p->Terminate();
      EXPECT_TRUE(p->WaitFor(10s));
    }
    EXPECT_TRUE(RunUntil([&] { return BrowserWindows() == windowsBefore_; }));
    ctx_->launchedChromeProcess.reset();
    ctx_->launchedChromeProfileURL.reset();
    ctx_->shouldTerminateLaunchedChromeProcess = false;
    ctx_->isManagedChromeShareActive = false;
  }

  desktop::testing::PrivateXServer x_;
  std::unique_ptr<desktop::XDisplay> display_;
  std::atomic<int> listings_ = 0;
  std::atomic<bool> listingFails_ = false;
  int teardowns_ = 0;
  bool teardownFails_ = false;
  std::vector<std::string> agentStarts_;
  ChromeWindowShare::Platform platform_;
  std::shared_ptr<ChromeWindowShare> share_;
  std::unique_ptr<screenshare::FramePump> pump_;
  std::vector<std::shared_ptr<base::WatchedChild>> launched_;
  base::Duration faked_{0};
  size_t windowsBefore_ = 0;  // of the last launch
};

TEST_F(ChromeShareTest, ProfilesGiveTheirArgumentsAndTheWindowIsShared) {
  Browser({});
  struct Case {
    std::string name;
    ChromeLaunchRequest request;
    std::vector<std::string> args;  // "<profile>" stands for the temporary folder
    std::string agentPrompt;        // empty: no agent started
  };
  const Case cases[] = {
      {"a prompt picks the default profile, the folder name untrimmed",
       Request("  open the page\n", std::nullopt, " Profile 2"),
       {"--profile-directory= Profile 2", "--new-window", kURL},
       "open the page"},
      {"default profile with a blank folder name",
       Request("task", true, " \n"),
       {"--new-window", kURL},
       "task"},
      {"told to use a temporary profile",
       Request("task", false, "Profile 2"),
       {"--user-data-dir=<profile>", "--no-first-run", "--new-window", kURL},
       "task"},
      {"a blank prompt picks a temporary profile and starts no agent",
       Request(" \t\n", std::nullopt, std::nullopt),
       {"--user-data-dir=<profile>", "--no-first-run", "--new-window", kURL},
       ""},
  };
  size_t unpublished = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agentStarts_.clear();
    const int teardowns = teardowns_;
    ASSERT_EQ(Message(Launch(c.request)), "none");
    EXPECT_EQ(teardowns_, teardowns + 1);

    const base::Json start = LastStart();
    ASSERT_TRUE(ctx_->launchedChromeProcess);
    EXPECT_EQ(start["pid"], ctx_->launchedChromeProcess->pid());
    EXPECT_EQ(start["cwd"], std::filesystem::current_path().string());
    const bool temporary = c.args.size() == 4;
    std::vector<std::string> want = c.args;
    if (temporary) {
      ASSERT_TRUE(ctx_->launchedChromeProfileURL);
      const std::string folder = *ctx_->launchedChromeProfileURL;
      EXPECT_EQ(folder.rfind(dir_ + "/tmp/nested/livekit-chrome-share-", 0), 0u) << folder;
      struct stat st;
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      want[0] = "--user-data-dir=" + folder;
    } else {
      EXPECT_FALSE(ctx_->launchedChromeProfileURL);
    }
    EXPECT_EQ(start["args"].get<std::vector<std::string>>(), want);
    EXPECT_EQ(ctx_->shouldTerminateLaunchedChromeProcess, temporary);
    EXPECT_TRUE(ctx_->isManagedChromeShareActive);
    EXPECT_TRUE(ctx_->isCompanionScreenShareActive());
    EXPECT_TRUE(printed_.Has("Started Chrome window share for pid " +
                             std::to_string(ctx_->launchedChromeProcess->pid()) +
                             ": Example - Chromium"));
    EXPECT_EQ(agentStarts_, c.agentPrompt.empty()
                                ? std::vector<std::string>{}
                                : std::vector<std::string>{c.agentPrompt + " @ " + kURL});
    // From the second case on, the share of the case before is unpublished first.
    EXPECT_TRUE(RunUntil([&] { return ServerEvents("unpublish") == unpublished; }));
    ++unpublished;
    EndRun();
  }
}

TEST_F(ChromeShareTest, TheSearchPassesOverOlderWindowsAndTakesAnotherProcesssNewOne) {
  // A browser window open before the launch, of the process that will own the new one.
  screenshare::input::testing::StubClient old(x_.display(), "Old window", "Chromium", 4242);
  ASSERT_TRUE(old.ok());
  Browser({.title = "New window", .pid = "4242", .delayMs = 300});
  const int before = listings_;
  ASSERT_EQ(Message(Launch(Request("task", true))), "none");
  EXPECT_TRUE(printed_.Has("Started Chrome window share for pid " +
                           std::to_string(ctx_->launchedChromeProcess->pid()) + ": New window"));
  EXPECT_GT(listings_ - before, 2);  // the snapshot, a look without it, the look that found it
  EndRun();

  Browser({.title = std::nullopt, .pid = std::nullopt});
  ASSERT_EQ(Message(Launch(Request("task", true))), "none");
  EXPECT_TRUE(printed_.Has("Started Chrome window share for pid " +
                           std::to_string(ctx_->launchedChromeProcess->pid()) + ": (untitled)"));
}

TEST_F(ChromeShareTest, NoWindowEndsAfterTwentyLooksWithTheBrowserLeftRunning) {
  Browser({.title = "Example - Chromium", .pid = std::nullopt, .window = false});
  listings_ = 0;
  const RoomContext::Failure f = Launch(Request("task", false), /*windowExpected=*/false);
  EXPECT_EQ(Message(f), "Launched Chrome, but no shareable Chrome window appeared.");
  ASSERT_TRUE(f && std::holds_alternative<context::DomainError>(*f));
  EXPECT_EQ(std::get<context::DomainError>(*f).code, 19);
  EXPECT_EQ(std::get<context::DomainError>(*f).domain, context::kErrorDomain);
  EXPECT_EQ(listings_, 1 + kWindowLooks);  // the snapshot, then each look
  EXPECT_EQ(faked_, kWindowLooks * kWindowLookPause);
  ASSERT_TRUE(ctx_->launchedChromeProcess);
  EXPECT_TRUE(ctx_->launchedChromeProcess->running());
  EXPECT_TRUE(ctx_->launchedChromeProfileURL);
  EXPECT_TRUE(ctx_->shouldTerminateLaunchedChromeProcess);
  EXPECT_FALSE(ctx_->isManagedChromeShareActive);
  EXPECT_EQ(ServerEvents("publish"), 0u);
  EXPECT_TRUE(agentStarts_.empty());
}

TEST_F(ChromeShareTest, FailuresBeforeTheWindowIsFoundEndTheLaunch) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
    bool tornDown;     // the earlier run's teardown was asked for
    bool profileLeft;  // a temporary profile folder was made and stays
  };
  const std::string plain = dir_ + "/plain";
  const std::string garbage = dir_ + "/garbage";
  std::ofstream(plain) << "#!/bin/sh\n";
  std::ofstream(garbage) << "not a program\n";
  ::chmod(garbage.c_str(), 0755);
  const Case cases[] = {
      {"the teardown fails", [&] { teardownFails_ = true; }, "unpublish refused", true, false},
      {"no browser at the path", [&] { platform_.executable = "/nonexistent/chromium"; },
       "Google Chrome executable was not found at /nonexistent/chromium.", true, false},
      {"a file that may not be run", [&] { platform_.executable = plain; },
       "Google Chrome executable was not found at " + plain + ".", true, false},
      {"the window listing fails", [&] { listingFails_ = true; }, "window listing refused", true,
       false},
      {"the browser cannot start", [&] { platform_.executable = garbage; },
       "exec " + garbage + ": Exec format error", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    teardownFails_ = false;
    listingFails_ = false;
    platform_.executable = dir_ + "/browser";
    Browser({});
    c.arrange();
    Remake();
    teardowns_ = 0;
    const RoomContext::Failure f = Launch(Request("", false));
    EXPECT_EQ(Message(f), c.message);
    if (c.message.starts_with("Google Chrome")) {
      ASSERT_TRUE(f && std::holds_alternative<context::DomainError>(*f));
      EXPECT_EQ(std::get<context::DomainError>(*f).code, 18);
    }
    EXPECT_EQ(teardowns_, c.tornDown ? 1 : 0);
    EXPECT_FALSE(ctx_->launchedChromeProcess);
    EXPECT_EQ(ctx_->launchedChromeProfileURL.has_value(), c.profileLeft);
    EXPECT_EQ(ctx_->shouldTerminateLaunchedChromeProcess, c.profileLeft);
    if (c.profileLeft) {
      EXPECT_TRUE(std::filesystem::is_directory(*ctx_->launchedChromeProfileURL));
    }
    EXPECT_FALSE(ctx_->isManagedChromeShareActive);
    EndRun();
  }
  EXPECT_EQ(ServerEvents("publish"), 0u);
}

TEST_F(ChromeShareTest, TheViewerSeesTheWindowInPlaceOfTheDisplay) {
  auto viewer = Join("tok-viewer");
  pump_ = std::make_unique<screenshare::FramePump>(static_cast<room::LoopbackRoom&>(*ctx_->room),
                                                   *display_);
  std::optional<room::CaptureSource> display(std::in_place);
  display->display = room::DisplaySource{1};
  ASSERT_FALSE(Await(ctx_->setScreenShareMacOS(true, display)));
  x_.Run("xsetroot", {"-solid", "blue"});

  Browser({});
  ASSERT_EQ(Message(Launch(Request("task", true))), "none");
  uint32_t windowID = 0;
  for (const auto& w : screenshare::WindowCaptureSources(*display_))
    if (w.processID == ctx_->launchedChromeProcess->pid()) windowID = w.windowID;
  ASSERT_NE(windowID, 0u);
  // The display's share went first, then the window's was published.
  ASSERT_TRUE(RunUntil([&] { return ServerEvents("publish") == 2; }));
  const auto lines = server_.out.lines();
  std::vector<std::string> order;
  for (const auto& l : lines) {
    const std::string e = l.value("event", "");
    if (e == "publish")
      order.push_back(l["track"]["capture"].contains("windowID")
                          ? "window " + l["track"]["capture"]["windowID"].dump()
                          : "display");
    if (e == "unpublish") order.push_back("unpublish");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"display", "unpublish",
                                             "window " + std::to_string(windowID)}));

  // Its frames are the window's 320×240 red rectangle, not the blue screen.
  Frame f;
  EXPECT_TRUE(RunUntil([&] {
    f = LastFrame(*viewer);
    return f.width == 320 && f.height == 240 && f.Red();
  })) << f.width
      << "x" << f.height << " " << f.rgb[0] << "," << f.rgb[1] << "," << f.rgb[2];
}

// Debian's chromium at the platform's path, on a temporary profile, on this test's own X
// server. The browser inherits this process's environment, so the fixture points DISPLAY
// at that server, D-Bus at no bus and HOME at a folder of its own: nothing reaches the
// host's desktop or the user's files.
class RealChromiumShareTest : public ChromeShareTest {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kChromeExecutable)) {
      if (base::EnvOr("CI", "") == "true")
        GTEST_FAIL() << kChromeExecutable << " is missing (scripts/setup.sh installs chromium)";
      GTEST_SKIP() << kChromeExecutable << " is missing (scripts/setup.sh installs chromium)";
    }
    char tmpl[] = "/tmp/chromium-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    const std::string noBus = "unix:path=" + home_ + "/no-bus";
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"DISPLAY", x_.display()},
                                                          {"HOME", home_},
                                                          {"XDG_CONFIG_HOME", home_ + "/.config"},
                                                          {"XDG_CACHE_HOME", home_ + "/.cache"},
                                                          {"DBUS_SESSION_BUS_ADDRESS", noBus},
                                                          {"DBUS_SYSTEM_BUS_ADDRESS", noBus}}) {
      const char* old = ::getenv(name.c_str());
      savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ChromeShareTest::SetUp();
    if (HasFatalFailure()) return;
    platform_.executable = kChromeExecutable;
    Remake();
  }
  void TearDown() override {
    // The browser's helpers (zygotes, renderers, the GPU process) are not children of this
    // process; they end with the browser, and any left are killed by the HOME they carry.
    for (auto& p : launched_) {
      p->Terminate();
      if (!p->WaitFor(10s)) {
        (void)p->Signal(SIGKILL);
        p->WaitFor(10s);
      }
    }
    if (!home_.empty()) {
      EXPECT_TRUE(RunUntil([&] { return KillBrowserProcesses() == 0; }));
    }
    ChromeShareTest::TearDown();
    for (const auto& [name, value] : savedEnv_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  // Sends SIGKILL to each process of the chromium package that runs with this test's HOME;
  // how many were found.
  size_t KillBrowserProcesses() {
    size_t found = 0;
    std::error_code ec, linkEc;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (pid == ::getpid()) continue;
      const auto exe = std::filesystem::read_symlink(e.path() / "exe", linkEc);
      if (linkEc || !exe.string().starts_with("/usr/lib/chromium/")) continue;
      const std::string env = base::ReadFile(e.path().string() + "/environ").value_or("");
      const std::string nul(1, '\0');
      if ((nul + env).find(nul + "HOME=" + home_ + nul) == std::string::npos) continue;
      ++found;
      ::kill(pid, SIGKILL);
    }
    return found;
  }

  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
};

TEST_F(RealChromiumShareTest, ItsWindowOnALocalPageIsSharedAndItsProfileGoesAtTheEnd) {
  auto viewer = Join("tok-viewer");
  pump_ = std::make_unique<screenshare::FramePump>(static_cast<room::LoopbackRoom&>(*ctx_->room),
                                                   *display_);
  x_.Run("xsetroot", {"-solid", "blue"});
  const std::string page = dir_ + "/page.html";
  std::ofstream(page) << "<!DOCTYPE html><title>Red page</title>"
                         "<body style=\"margin:0;background:#ff0000\"></body>\n";
  ChromeLaunchRequest request = Request(std::nullopt, false);
  request.targetURL = "file://" + page;

  ASSERT_EQ(Message(Launch(request)), "none");
  ASSERT_TRUE(ctx_->launchedChromeProcess && ctx_->launchedChromeProfileURL);
  const std::shared_ptr<base::WatchedChild> browser = ctx_->launchedChromeProcess;
  const std::string profile = *ctx_->launchedChromeProfileURL;
  struct stat st;
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ctx_->isManagedChromeShareActive);

  // The published window is the browser's own, of its class.
  ASSERT_TRUE(RunUntil([&] { return ServerEvents("publish") == 1; }));
  uint32_t windowID = 0;
  for (const auto& l : server_.out.lines()) {
    if (l.value("event", "") == "publish")
      windowID = l["track"]["capture"]["windowID"].get<uint32_t>();
  }
  std::optional<room::WindowSource> shared;
  for (const auto& w : screenshare::WindowCaptureSources(*display_))
    if (w.windowID == windowID) shared = w;
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->processID, browser->pid());
  EXPECT_EQ(shared->bundleIdentifier, kChromeBundleIdentifier);
  {
    // The title at the search (the page may have renamed the window since).
    const std::string started =
        "Started Chrome window share for pid " + std::to_string(browser->pid()) + ": ";
    std::lock_guard lock(printed_.mu);
    EXPECT_TRUE(std::any_of(printed_.all.begin(), printed_.all.end(),
                            [&](const std::string& l) { return l.starts_with(started); }));
  }

  // The viewer's frames are the window's rectangle, with the red page at its centre.
  Frame f;
  std::optional<desktop::Rect> frame;
  EXPECT_TRUE(RunUntil(
      [&] {
        f = LastFrame(*viewer);
        frame = desktop::VisibleFrame(*display_, windowID);
        return frame && f.width == frame->width && f.height == frame->height && f.Red();
      },
      30s))
      << f.width << "x" << f.height << " " << f.rgb[0] << "," << f.rgb[1] << "," << f.rgb[2];

  // The run's teardown ends the share, the browser and its profile.
  EXPECT_EQ(Message(Await(ctx_->stopManagedShare())), "none");
  EXPECT_TRUE(browser->WaitFor(10s));
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_TRUE(RunUntil([&] { return ServerEvents("unpublish") == 1; }));
}

}  // namespace
}  // namespace velbrook::browser
