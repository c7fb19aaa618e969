// The /claude-chrome/* routes over loopback HTTP: their refusals and failures on a running
// companion (which finds no browser here), and a whole run through the command server with
// the browser window share on a private X server, the stub browser and the stub Claude Code,
// against the loopback room server and a viewer.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/cmdserver.h"
#include "base/fs.h"
#include "screenshare/app.h"
#include "screenshare/browser/chrome_share.h"
#include "screenshare/browser/pasteboard.h"
#include "screenshare/command_server.h"
#include "screenshare/desktop/testing/x_server.h"
#include "screenshare/frame_pump.h"
#include "screenshare/keystore/keystore.h"
#include "screenshare/room/loopback_room.h"
#include "screenshare/room/testing/line_process.h"
#include "screenshare/testing/companion_process.h"

namespace velbrook::screenshare {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::testing::PrivateXServer;
using testing::CompanionProcess;
using testing::Eventually;
using testing::TempDir;
using Strings = std::vector<std::string>;

class ClaudeChromeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(tmp_ / "tokens.json") << R"({
      "tok-companion": {"room": "r1", "identity": "velbrook-companion-under-test"}})";
    ASSERT_FALSE(server_.Start(tmp_ / "tokens.json"));
    companion_ = CompanionProcess::Start(
        {"--velbrook-log-path", log_, "--velbrook-ipc-port", "0", "--velbrook-ipc-secret", "k"},
        tmp_.path(), {});
    ASSERT_TRUE(companion_);
    ASSERT_TRUE(Eventually([&] { return (port_ = testing::ListeningPort(Log())) != 0; }));
  }
  std::string Log() const { return base::ReadFile(log_).value_or(""); }
  bool Logged(const std::string& line) { return Log().find(line + "\n") != std::string::npos; }
  std::string Post(const std::string& path, const std::string& body) {
    return testing::Post(port_, path, body);
  }
  std::string Status() { return testing::Status(port_); }
  std::string StartBody(const std::string& extra = "") {
    return R"({"roomUrl":")" + server_.url() +
           R"(","token":"tok-companion","instructions":"look","targetURL":"https://e.x/")" + extra +
           "}";
  }

  TempDir tmp_;
  std::string log_ = tmp_ / "companion.log";
  room::RoomServerProcess server_;
  std::unique_ptr<CompanionProcess> companion_;
  int port_ = 0;
};

TEST_F(ClaudeChromeRoutes, RefusalsAndTheirStates) {
  struct Case {
    std::string path;
    std::string body;
    bool errorFirst;  // a start refused for its body sets "error" first
    int status;
    std::string reply_prefix;
    std::string state;
  };
  const std::string start = "/claude-chrome/start";
  const std::string bad = "Invalid claude-chrome start payload: ";
  const Case cases[] = {
      {start, "", false, 400, bad, "error"},
      {start, R"({"roomUrl":"u","token":"t","instructions":"i"})", false, 400, bad, "error"},
      {start, StartBody(R"(,"maxTurns":1.5)"), false, 400, bad, "error"},
      {start, StartBody(R"(,"maxTurns":"8")"), false, 400, bad, "error"},
      {start, StartBody(R"(,"allowedTools":"Bash")"), false, 400, bad, "error"},
      {start, StartBody(R"(,"allowedTools":["Bash",3])"), false, 400, bad, "error"},
      {start, StartBody(R"(,"chromeUseDefaultProfile":"true")"), false, 400, bad, "error"},
      {start, StartBody(R"(,"chromeUseDefaultProfile":1)"), false, 400, bad, "error"},
      {start, StartBody(R"(,"identity":7)"), false, 400, bad, "error"},
      {"/claude-chrome/steer", "[", true, 400, "Invalid claude-chrome steer payload: ", "error"},
      {"/claude-chrome/queue", R"({"instructions":3})", true, 400,
       "Invalid claude-chrome queue payload: ", "error"},
      {"/claude-chrome/steer", R"({"instructions":"x"})", true, 409,
       "No active Claude Chrome control run is available to steer.", "error"},
      {"/claude-chrome/queue", R"({"instructions":"x"})", true, 409,
       "No active Claude Chrome control run is available to queue onto.", "error"},
      {"/claude-chrome/abort", "", false, 409,
       "No active Claude Chrome control run is available to interrupt.", "error"},
      {"/claude-chrome/abort", "not json at all", false, 409,
       "No active Claude Chrome control run is available to interrupt.", "error"},
      {start,
       R"({"roomUrl":")" + server_.url() +
           R"(","token":"t","instructions":" \n","targetURL":"https://e.x/","maxTurns":2.0})",
       false, 409, "Claude Chrome instructions are required.", "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    if (c.errorFirst) Post(start, "");
    std::string reply = Post(c.path, c.body);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("error":")" + c.reply_prefix), std::string::npos) << reply;
    EXPECT_EQ(testing::StateOf(reply), c.state);
    EXPECT_EQ(Status(), c.state);
  }
  EXPECT_TRUE(
      Logged("[livekit-companion] claude-chrome start received url=https://e.x/ maxTurns=2"));
  EXPECT_TRUE(
      Logged("[livekit-companion] claude-chrome steer failed error=No active Claude "
             "Chrome control run is available to steer."));
  EXPECT_TRUE(Logged("[livekit-companion] claude-chrome queue received"));
  EXPECT_TRUE(Logged("[livekit-companion] claude-chrome abort received"));
  EXPECT_TRUE(
      Logged("[livekit-companion] claude-chrome abort failed error=No active Claude "
             "Chrome control run is available to interrupt."));
}

TEST_F(ClaudeChromeRoutes, AStartWithoutTheBrowserFailsAfterConnecting) {
  const std::string reply = Post("/claude-chrome/start", StartBody());
  const std::string missing =
      std::string("Google Chrome executable was not found at ") + browser::kChromeExecutable + ".";
  if (fs::exists(browser::kChromeExecutable)) GTEST_SKIP() << "a browser is installed here";
  EXPECT_EQ(reply, base::CommandReplyBytes(
                       409, R"({"ok":false,"state":"off","error":")" + missing + R"("})"));
  EXPECT_TRUE(
      Logged("[livekit-companion] claude-chrome start received url=https://e.x/ maxTurns=0"));
  EXPECT_TRUE(Logged("[livekit-companion] claude-chrome connect starting roomUrl=" + server_.url() +
                     " tokenPresent=true"));
  EXPECT_TRUE(Logged(
      "[livekit-companion] claude-chrome connect ok localIdentity=velbrook-companion-under-test"));
  EXPECT_TRUE(Logged("[livekit-companion] claude-chrome start failed error=" + missing));
  EXPECT_TRUE(Logged("Stopped managed screen share."));
  // The room stays joined; the abort has nothing to end and leaves "error".
  EXPECT_EQ(
      Post("/claude-chrome/abort", "{}"),
      base::CommandReplyBytes(409, R"({"ok":false,"state":"error","error":"No active )"
                                   R"(Claude Chrome control run is available to interrupt."})"));
}

// The whole run in this process: the room context and the command server on a main loop of
// their own thread, the browser window share launching the stub browser on a private X
// server, the pasteboard on that server, the stub Claude Code found on PATH.
class ClaudeChromeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty());
    display_ = std::make_unique<desktop::XDisplay>(x_.display());
    ASSERT_TRUE(display_->available());
    std::ofstream(tmp_ / "tokens.json") << R"({
      "tok-self": {"room": "r1", "identity": "companion-self"},
      "tok-viewer": {"room": "r1", "identity": "viewer-1"}})";
    ASSERT_FALSE(server_.Start(tmp_ / "tokens.json"));
    claudeDir_ = tmp_ / "claude";
    fs::create_directories(claudeDir_);
    oldPath_ = getenv("PATH");
    setenv("PATH", (fs::path(STUB_CLAUDE).parent_path().string() + ":" + oldPath_).c_str(), 1);
    setenv("STUB_CLAUDE_DIR", claudeDir_.c_str(), 1);
    std::ofstream(tmp_ / "browser") << "#!/bin/sh\nexport DISPLAY=" + x_.display() +
                                           "\nexport VELBROOK_STUB_BROWSER_RECORD='" +
                                           (tmp_ / "browser-record") +
                                           "'\nexport VELBROOK_STUB_BROWSER_TITLE='Shop'\n"
                                           "exec '" STUB_BROWSER_BIN "' \"$@\"\n";
    fs::permissions(tmp_ / "browser", fs::perms::owner_all);

    pasteboard_ = std::make_unique<browser::Pasteboard>(x_.display());
    context::RoomContext::Options o;
    o.print = [this](std::string_view l) { lines_.Add(l); };
    o.log = [this](std::string_view l) { lines_.Add(l); };
    o.setPasteboardString = [this](const std::string& t) { pasteboard_->setString(t); };
    room::LoopbackRoom::Settings rs;
    rs.windowSources = [this] { return WindowCaptureSources(*display_); };
    ctx_ = context::RoomContext::Make(loop_, store_, std::make_unique<room::LoopbackRoom>(rs), o);
    browser::ChromeWindowShare::Platform platform;
    platform.executable = tmp_ / "browser";
    platform.temporaryDirectory = [this] { return tmp_ / "profiles"; };
    platform.print = [this](std::string_view l) { lines_.Add(l); };
    auto share = browser::ChromeWindowShare::Make(ctx_, BrowserAgentHooks(ctx_.get()), platform);
    ctx_->launchChromeAndShareWindow = [share](context::ChromeLaunchRequest r) {
      return share->launchChromeAndShareWindow(std::move(r));
    };
    server_cmd_ = std::make_shared<CompanionCommandServer>(probe_, ctx_);
    server_cmd_->StartFromCommandLine(
        {"prog", "--velbrook-ipc-port", "0", "--velbrook-ipc-secret", "k"});
    ASSERT_NE(server_cmd_->port(), 0);
    thread_ = std::thread([this] { loop_.Run(); });
  }
  void TearDown() override {
    server_cmd_.reset();
    // The context goes here, not with the loop: no task may still hold it.
    EXPECT_TRUE(Eventually([&] { return ctx_.use_count() == 1; }, 5s));
    if (thread_.joinable()) {
      loop_.Quit();
      thread_.join();
    }
    ctx_.reset();
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("STUB_CLAUDE_DIR");
    // The stand-ins still running (the context leaves its children running).
    for (const auto& e : fs::directory_iterator(claudeDir_)) {
      const std::string pid = e.path().filename().string();
      const std::string cmdline = base::ReadFile("/proc/" + pid + "/cmdline").value_or("");
      if (cmdline.find(STUB_CLAUDE) != std::string::npos) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  std::string Post(const std::string& path, const std::string& body) {
    return testing::Post(server_cmd_->port(), path, body);
  }
  // f's answer, run on the loop's thread.
  template <typename F>
  auto OnLoop(F f) {
    std::promise<decltype(f())> p;
    loop_.Post([&] { p.set_value(f()); });
    return p.get_future().get();
  }
  pid_t ClaudePid() {
    return OnLoop([&] { return ctx_->claudeCodeProcess ? ctx_->claudeCodeProcess->pid() : 0; });
  }
  // The arguments that the run of pid recorded, once it has.
  Strings Argv(pid_t pid) {
    const std::string d = claudeDir_ + "/" + std::to_string(pid);
    EXPECT_TRUE(Eventually([&] { return fs::exists(d + "/cwd"); })) << d;
    Strings out;
    std::string argv = base::ReadFile(d + "/argv").value_or("");
    for (size_t at = 0; at < argv.size();) {
      size_t end = argv.find('\0', at);
      out.push_back(argv.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  bool Terminated(pid_t pid) {
    return Eventually(
        [&] { return fs::exists(claudeDir_ + "/" + std::to_string(pid) + "/signals"); });
  }
  static std::string Prompt(const std::string& task) {
    return "Use your configured browser tooling for this browser session.\n\nA Chrome window has "
           "already been opened to:\nhttps://shop.example/cart\n\nPrefer that existing Chrome "
           "window/profile if your browser tooling supports it. If your configured MCP browser "
           "tooling has to attach to Chrome, use it. Do not use Codex Chrome. Do not use OpenAI "
           "Computer Use.\n\nTask:\n" +
           task;
  }
  struct Lines {
    void Add(std::string_view l) {
      std::lock_guard lock(mu);
      all.emplace_back(l);
    }
    bool Has(const std::string& l) {
      std::lock_guard lock(mu);
      return std::find(all.begin(), all.end(), l) != all.end();
    }
    std::mutex mu;
    Strings all;
  };

  TempDir tmp_;
  PrivateXServer x_;
  std::unique_ptr<desktop::XDisplay> display_;
  room::RoomServerProcess server_;
  std::string claudeDir_, oldPath_;
  base::MainLoop loop_;
  keystore::MemoryItemStore items_;
  Lines lines_;
  settings::PreferencesStore store_{loop_, items_, settings::kPreferencesKey,
                                    settings::Preferences{}, [](std::string_view) {}};
  std::unique_ptr<browser::Pasteboard> pasteboard_;
  NoPermissions probe_;
  std::shared_ptr<context::RoomContext> ctx_;
  std::shared_ptr<CompanionCommandServer> server_cmd_;
  std::thread thread_;
};

TEST_F(ClaudeChromeRun, StartSteerQueueAndAbort) {
  room::LineProcess viewer;
  ASSERT_FALSE(viewer.Start(ROOM_VIEWER_BIN, {"-url", server_.url(), "-token", "tok-viewer"}));
  ASSERT_TRUE(viewer.out.WaitEvent("connected", 10s));

  const std::string body = R"({"roomUrl":")" + server_.url() +
                           R"(","token":"tok-self","identity":"me","name":"Me",)"
                           R"("instructions":" add the red one\n",)"
                           R"("targetURL":"https://shop.example/cart","maxTurns":8,)"
                           R"("allowedTools":["Read","Bash"],"permissionMode":"",)"
                           R"("chromeUseDefaultProfile":false})";
  ASSERT_EQ(Post("/claude-chrome/start", body),
            base::CommandReplyBytes(200, R"({"ok":true,"state":"chrome-controlling"})"));
  auto published = viewer.out.WaitEvent("track_published", 10s);
  ASSERT_TRUE(published);
  EXPECT_TRUE(OnLoop([&] { return ctx_->isManagedChromeShareActive; }));
  const auto [chrome, profile] = OnLoop(
      [&] { return std::make_pair(ctx_->launchedChromeProcess, *ctx_->launchedChromeProfileURL); });
  ASSERT_TRUE(chrome);
  EXPECT_TRUE(lines_.Has("Started Chrome window share for pid " + std::to_string(chrome->pid()) +
                         ": Shop"));

  const pid_t first = ClaudePid();
  ASSERT_NE(first, 0);
  EXPECT_EQ(Argv(first), (Strings{"-p", "--chrome", "--max-turns", "8", "--allowedTools",
                                  "Read,Bash", Prompt("add the red one")}));
  EXPECT_EQ(x_.Run("xclip", {"-o", "-selection", "clipboard"}), Prompt("add the red one"));

  // Steer: the first ends, the continuation starts; a queued one waits for its end.
  EXPECT_EQ(Post("/claude-chrome/steer", R"({"instructions":"pick blue"})"),
            base::CommandReplyBytes(200, R"({"ok":true,"state":"chrome-controlling"})"));
  EXPECT_TRUE(Terminated(first));
  const pid_t second = ClaudePid();
  EXPECT_EQ(Argv(second), (Strings{"-p", "--chrome", "--continue", "--max-turns", "8",
                                   "--allowedTools", "Read,Bash", Prompt("pick blue")}));
  EXPECT_EQ(Post("/claude-chrome/queue", R"({"instructions":"then pay"})"),
            base::CommandReplyBytes(200, R"({"ok":true,"state":"chrome-controlling"})"));
  std::ofstream(claudeDir_ + "/" + std::to_string(second) + "/finish") << "0\n";
  ASSERT_TRUE(Eventually([&] { return ClaudePid() != second && ClaudePid() != 0; }));
  EXPECT_EQ(Argv(ClaudePid()).back(), Prompt("then pay"));
  EXPECT_TRUE(lines_.Has("claude-chrome starting queued instruction remaining=0"));

  // Abort: everything ends and the room is left.
  const pid_t third = ClaudePid();
  EXPECT_EQ(Post("/claude-chrome/abort", ""),
            base::CommandReplyBytes(200, R"({"ok":true,"state":"off"})"));
  EXPECT_TRUE(Terminated(third));
  EXPECT_TRUE(chrome->WaitFor(10s));
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(viewer.out.WaitEvent("participant_disconnected", 10s));
  EXPECT_EQ(Post("/claude-chrome/queue", R"({"instructions":"x"})"),
            base::CommandReplyBytes(409, R"({"ok":false,"state":"off","error":"No active Claude )"
                                         R"(Chrome control run is available to queue onto."})"));
}

}  // namespace
}  // namespace velbrook::screenshare
