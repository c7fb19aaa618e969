// The browser-agent run of the room context against the loopback room server with a viewer
// process, the stub Claude Code script as real child processes, and a browser launch
// stand-in that starts a real child as the browser and shares a window source.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "screenshare/browser/profile.h"
#include "screenshare/context/room_context.h"
#include "screenshare/context/tests/share_fixture.h"

namespace velbrook::context {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Failure = RoomContext::Failure;

// The browser launch stand-in: tears the earlier run down, starts the stub script as the
// browser (recording under its own folder), shares a window and starts Claude Code, as
// the real launch does; fail makes it fail after the browser has started.
struct FakeBrowser {
  std::string recordDir;
  std::string profileParent;
  Failure fail;
  std::vector<ChromeLaunchRequest> requests;
};

base::Task<RoomContext::Failure> FakeLaunch(RoomContext* ctx, FakeBrowser* browser,
                                            ChromeLaunchRequest r) {
  browser->requests.push_back(r);
  RoomContext::Failure stopped = co_await ctx->stopManagedShare();
  if (stopped) co_return stopped;
  const bool useDefault = r.chromeUseDefaultProfile.value_or(true);
  if (!useDefault) {
    auto profile = browser::CreateTemporaryProfile(browser->profileParent);
    if (!profile.ok()) co_return AnyError(profile.error());
    ctx->launchedChromeProfileURL = *profile;
  }
  ctx->shouldTerminateLaunchedChromeProcess = !useDefault;
  base::Command cmd;
  cmd.program = STUB_CLAUDE;
  cmd.args = {"--new-window", r.targetURL};
  cmd.env = {"STUB_CLAUDE_DIR=" + browser->recordDir};
  auto chrome = ctx->childProcesses.Start(cmd, nullptr);
  if (!chrome.ok()) co_return AnyError(chrome.error());
  ctx->launchedChromeProcess = *chrome;
  if (browser->fail) co_return browser->fail;
  const std::optional<room::CaptureSource> none;
  if (ctx->room->isScreenShareEnabled()) {
    RoomContext::Failure off = co_await ctx->setScreenShareMacOS(false, none);
    if (off) co_return off;
  }
  room::CaptureSource window;
  window.window = room::WindowSource{.windowID = 77,
                                     .title = "Stub Browser",
                                     .applicationName = "Chromium",
                                     .bundleIdentifier = "Chromium",
                                     .processID = (*chrome)->pid()};
  RoomContext::Failure on = co_await ctx->setScreenShareMacOS(true, window);
  if (on) co_return on;
  ctx->isManagedChromeShareActive = true;
  if (r.claudeCodePrompt && !r.claudeCodePrompt->empty()) {
    ctx->startClaudeCodeBrowserSession(*r.claudeCodePrompt, r.targetURL, r.claudeCodeCommand,
                                       r.claudeCodeCWD, r.claudeCodeMaxTurns,
                                       r.claudeCodePermissionMode, r.claudeCodeAllowedTools,
                                       r.continueSession);
  }
  co_return RoomContext::Failure();
}

// What one run of the stub script recorded.
struct Recording {
  Strings argv;
  std::string cwd;
  bool terminated = false;
};

class ClaudeChromeTest : public ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    claudeDir_ = dir_ + "/claude";
    browser_.recordDir = dir_ + "/browser";
    browser_.profileParent = dir_ + "/tmp";
    for (const auto& d : {claudeDir_, browser_.recordDir, browser_.profileParent}) {
      fs::create_directories(d);
    }
    oldPath_ = getenv("PATH");
    setenv("PATH", (fs::path(STUB_CLAUDE).parent_path().string() + ":" + oldPath_).c_str(), 1);
    setenv("STUB_CLAUDE_DIR", claudeDir_.c_str(), 1);
    MakeRunContext();
  }
  void TearDown() override {
    // A task still holding the context (a share end under way) runs to its end first, so
    // that the context goes here and not with the loop, after the lines it writes to.
    EXPECT_TRUE(RunUntil([&] { return ctx_.use_count() == 1; }, 5s));
    ctx_.reset();
    // The context leaves its children running: end the stand-ins of this test.
    for (const auto& d : {claudeDir_, browser_.recordDir}) {
      for (const auto& e : fs::directory_iterator(d)) {
        const std::string pid = e.path().filename().string();
        // Only a process that still runs the stub (its number may have been reused).
        const std::string cmdline = base::ReadFile("/proc/" + pid + "/cmdline").value_or("");
        if (cmdline.find(STUB_CLAUDE) != std::string::npos) ::kill(std::stoi(pid), SIGKILL);
      }
    }
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("STUB_CLAUDE_DIR");
    ShareTest::TearDown();
  }
  void MakeRunContext() {
    Make(1);
    // The fixture's context has no pasteboard: this one records what is put there.
    ctx_.reset();
    RoomContext::Options o;
    o.print = [this](std::string_view l) { printed_.Add(l); };
    o.log = [this](std::string_view l) { logged_.Add(l); };
    o.screenCaptureAllowed = [] { return true; };
    o.mainDisplayID = [] { return uint32_t{1}; };
    o.setPasteboardString = [this](const std::string& s) { pasteboard_ = s; };
    ctx_ = RoomContext::Make(loop_, store_, std::make_unique<room::LoopbackRoom>(), o);
    ctx_->onShareEnded = [this](const std::string& r) { ended_.push_back(r); };
    RoomContext* ctx = ctx_.get();
    ctx_->launchChromeAndShareWindow = [ctx, this](ChromeLaunchRequest r) {
      return FakeLaunch(ctx, &browser_, std::move(r));
    };
  }

  struct StartArgs {
    std::string token = "tok-self";
    std::string instructions = "  find the price\n";
    std::string targetURL = "https://example.com/shop";
    std::optional<std::string> command = std::nullopt;
    std::optional<std::string> cwd = std::nullopt;
    std::optional<int64_t> maxTurns = std::nullopt;
    std::optional<std::string> permissionMode = std::nullopt;
    std::optional<Strings> allowedTools = std::nullopt;
    std::optional<std::string> chromeProfileDirectory = std::nullopt;
    std::optional<bool> chromeUseDefaultProfile = std::nullopt;
  };
  // A start, then a wait until its processes have recorded themselves (so that their
  // signal trap is set).
  Failure StartRun(StartArgs a) {
    Failure f = Await(ctx_->startCompanionClaudeChromeControl(
        server_.url(), a.token, a.instructions, a.targetURL, a.command, a.cwd, a.maxTurns,
        a.permissionMode, a.allowedTools, a.chromeProfileDirectory, a.chromeUseDefaultProfile));
    if (ctx_->launchedChromeProcess)
      Recorded(ctx_->launchedChromeProcess->pid(), browser_.recordDir);
    if (ctx_->claudeCodeProcess) Recorded(ClaudePid());
    return f;
  }
  Failure Steer(const std::string& text) {
    Failure f = ctx_->steerCompanionClaudeChromeControl(text);
    if (ctx_->claudeCodeProcess) Recorded(ClaudePid());
    return f;
  }
  Failure Interrupt() { return Await(ctx_->interruptCompanionClaudeChromeControl()); }
  Failure Abort() { return Await(ctx_->abortCompanionControl()); }

  // The pid of the Claude Code process now held; 0 without one.
  pid_t ClaudePid() const { return ctx_->claudeCodeProcess ? ctx_->claudeCodeProcess->pid() : 0; }
  // Waits for the run of pid to have recorded itself in dir.
  Recording Recorded(pid_t pid, const std::string& dir = "") {
    const std::string d = (dir.empty() ? claudeDir_ : dir) + "/" + std::to_string(pid);
    EXPECT_TRUE(RunUntil([&] { return fs::exists(d + "/cwd"); })) << d;
    Recording r;
    std::string argv = base::ReadFile(d + "/argv").value_or("");
    for (size_t at = 0; at < argv.size();) {
      size_t end = argv.find('\0', at);
      r.argv.push_back(argv.substr(at, end - at));
      at = end + 1;
    }
    r.cwd = base::ReadFile(d + "/cwd").value_or("");
    if (!r.cwd.empty()) r.cwd.pop_back();
    r.terminated = fs::exists(d + "/signals");
    return r;
  }
  bool Terminated(pid_t pid, const std::string& dir = "") {
    const std::string d = (dir.empty() ? claudeDir_ : dir) + "/" + std::to_string(pid);
    return RunUntil([&] { return fs::exists(d + "/signals"); });
  }
  // Lets the run of pid exit with status and waits until the context has seen it end.
  void Finish(pid_t pid, int status = 0) {
    Recorded(pid);
    std::ofstream(claudeDir_ + "/" + std::to_string(pid) + "/finish") << status << "\n";
    ASSERT_TRUE(RunUntil([&] { return ClaudePid() != pid; }));
    if (ctx_->claudeCodeProcess) Recorded(ClaudePid());
  }
  static std::string Prompt(const std::string& task,
                            const std::string& url = "https://example.com/shop") {
    return "Use your configured browser tooling for this browser session.\n\nA Chrome window has "
           "already been opened to:\n" +
           url +
           "\n\nPrefer that existing Chrome window/profile if your browser tooling supports "
           "it. If your configured MCP browser tooling has to attach to Chrome, use it. Do not "
           "use Codex Chrome. Do not use OpenAI Computer Use.\n\nTask:\n" +
           task;
  }
  // A stand-in for a computer-use run: a task that never ends by itself.
  void FakeComputerUse() {
    ctx_->computerUseTask = base::Spawn(loop_, [](RoomContext*) -> base::Task<> {
      (void)co_await base::Pause(std::chrono::hours(1));
    }(ctx_.get()));
  }
  void Stop(LineProcess& viewer) {
    ASSERT_FALSE(viewer.Send({{"cmd", "send"},
                              {"payload", R"({"type":"velbrook.screen_share.stop"})"},
                              {"reliable", true}}));
  }
  static int64_t Code(const Failure& f) {
    return f && std::holds_alternative<DomainError>(*f) ? std::get<DomainError>(*f).code : -1;
  }

  std::string claudeDir_, oldPath_;
  FakeBrowser browser_;
  std::string pasteboard_;
};

TEST_F(ClaudeChromeTest, StartRefusalsComeBeforeAnyChange) {
  FakeComputerUse();
  struct Case {
    std::string instructions;
    int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {" \n\t ", 10, "Claude Chrome instructions are required."},
      {"go", 11, "OpenAI computer use is already running."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instructions);
    Failure f = StartRun({.instructions = c.instructions});
    EXPECT_EQ(Code(f), c.code);
    EXPECT_EQ(Description(*f), c.message);
  }
  EXPECT_TRUE(logged_.Size() == 0);
  EXPECT_EQ(ServerEvents("join"), 0u);
  EXPECT_TRUE(browser_.requests.empty());
  ctx_->computerUseTask->Cancel();
}

TEST_F(ClaudeChromeTest, AnEmptyTokenIsLoggedAsAbsentAndStillConnects) {
  Failure f = StartRun({.token = ""});
  ASSERT_TRUE(f);
  EXPECT_TRUE(logged_.Has("claude-chrome connect starting roomUrl=" + server_.url() +
                          " tokenPresent=false"));
  EXPECT_EQ(Description(*f), "room connect: join refused: empty token");
  EXPECT_TRUE(browser_.requests.empty());
  EXPECT_FALSE(ctx_->claudeChromeSessionConfig);
}

TEST_F(ClaudeChromeTest, AStartSharesTheWindowAndRunsClaudeCodeWithTheComposedPrompt) {
  auto viewer = Join("tok-viewer");
  ASSERT_FALSE(StartRun({.allowedTools = Strings{}}));
  EXPECT_TRUE(logged_.Has("claude-chrome connect starting roomUrl=" + server_.url() +
                          " tokenPresent=true"));
  EXPECT_TRUE(logged_.Has("claude-chrome connect ok localIdentity=companion-self"));
  EXPECT_FALSE(store_.value().autoSubscribe);
  EXPECT_EQ(store_.value().token, "tok-self");
  auto published = viewer->out.WaitEvent("track_published", 5s);
  ASSERT_TRUE(published);
  EXPECT_TRUE(ctx_->isManagedChromeShareActive);
  EXPECT_TRUE(ctx_->isCompanionScreenShareActive());

  // The launch got the trimmed instructions; the run keeps the request's values as given.
  ASSERT_EQ(browser_.requests.size(), 1u);
  EXPECT_EQ(browser_.requests[0].claudeCodePrompt, "find the price");
  EXPECT_FALSE(browser_.requests[0].continueSession);
  ASSERT_TRUE(ctx_->claudeChromeSessionConfig);
  EXPECT_EQ(ctx_->claudeChromeSessionConfig->targetURL, "https://example.com/shop");
  EXPECT_EQ(ctx_->claudeChromeSessionConfig->allowedTools, Strings{});

  const Recording run = Recorded(ClaudePid());
  EXPECT_EQ(run.argv, (Strings{"-p", "--chrome", Prompt("find the price")}));
  EXPECT_EQ(run.cwd, fs::current_path().string());
  EXPECT_EQ(pasteboard_, Prompt("find the price"));
  EXPECT_TRUE(printed_.Has("Started Claude Code browser session with command: claude"));

  // Its end is logged with its status; with nothing queued the share stays.
  const pid_t pid = ClaudePid();
  Finish(pid, 3);
  EXPECT_TRUE(logged_.Has("claude-chrome process exited status=3"));
  EXPECT_FALSE(ctx_->claudeCodeProcess);
  EXPECT_TRUE(ctx_->isManagedChromeShareActive);
}

TEST_F(ClaudeChromeTest, CommandLines) {
  struct Case {
    const char* name;
    std::optional<std::string> command, cwd;
    std::optional<int64_t> maxTurns;
    std::optional<std::string> permissionMode;
    std::optional<Strings> allowedTools;
    bool continueSession;
    std::string program;
    Strings args;  // before the prompt
    std::string dir;
  };
  const Case cases[] = {
      {"nothing given",
       {},
       {},
       {},
       {},
       {},
       false,
       "/usr/bin/env",
       {"claude", "-p", "--chrome"},
       ""},
      {"a blank command",
       " \n",
       {},
       {},
       {},
       {},
       false,
       "/usr/bin/env",
       {"claude", "-p", "--chrome"},
       ""},
      {"a name, trimmed",
       " my-claude ",
       {},
       {},
       {},
       {},
       false,
       "/usr/bin/env",
       {"my-claude", "-p", "--chrome"},
       ""},
      {"an absolute command runs directly",
       "/opt/cc/claude",
       {},
       {},
       {},
       {},
       false,
       "/opt/cc/claude",
       {"-p", "--chrome"},
       ""},
      {"continue and turns",
       {},
       {},
       8,
       {},
       {},
       true,
       "/usr/bin/env",
       {"claude", "-p", "--chrome", "--continue", "--max-turns", "8"},
       ""},
      {"zero turns",
       {},
       {},
       0,
       {},
       {},
       false,
       "/usr/bin/env",
       {"claude", "-p", "--chrome", "--max-turns", "0"},
       ""},
      {"negative turns",
       {},
       {},
       -2,
       {},
       {},
       false,
       "/usr/bin/env",
       {"claude", "-p", "--chrome", "--max-turns", "-2"},
       ""},
      {"a blank permission mode is dropped",
       {},
       {},
       {},
       "  ",
       {},
       false,
       "/usr/bin/env",
       {"claude", "-p", "--chrome"},
       ""},
      {"a permission mode untrimmed",
       {},
       {},
       {},
       " plan",
       {},
       false,
       "/usr/bin/env",
       {"claude", "-p", "--chrome", "--permission-mode", " plan"},
       ""},
      {"two tools in one argument",
       {},
       {},
       {},
       {},
       Strings{"a", "b"},
       false,
       "/usr/bin/env",
       {"claude", "-p", "--chrome", "--allowedTools", "a,b"},
       ""},
      {"no tools",
       {},
       {},
       {},
       {},
       Strings{},
       false,
       "/usr/bin/env",
       {"claude", "-p", "--chrome"},
       ""},
      {"cwd trimmed",
       {},
       " /work/x\n",
       {},
       {},
       {},
       false,
       "/usr/bin/env",
       {"claude", "-p", "--chrome"},
       "/work/x"},
      {"a blank cwd keeps the companion's",
       {},
       "  ",
       {},
       {},
       {},
       false,
       "/usr/bin/env",
       {"claude", "-p", "--chrome"},
       ""},
      {"everything, in order",
       "/bin/cc",
       {},
       1,
       "acceptEdits",
       Strings{"Bash"},
       true,
       "/bin/cc",
       {"-p", "--chrome", "--continue", "--max-turns", "1", "--permission-mode", "acceptEdits",
        "--allowedTools", "Bash"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Command cmd = ClaudeCodeCommand(
        "P", {"https://x/", c.command, c.cwd, c.maxTurns, c.permissionMode, c.allowedTools},
        c.continueSession);
    EXPECT_EQ(cmd.program, c.program);
    Strings args = c.args;
    args.push_back("P");
    EXPECT_EQ(cmd.args, args);
    EXPECT_EQ(cmd.dir, c.dir);
    EXPECT_TRUE(cmd.inherit_env);
    EXPECT_EQ(cmd.in, base::Stdio::kInherit);
    EXPECT_EQ(cmd.out, base::Stdio::kInherit);
    EXPECT_EQ(cmd.err, base::Stdio::kInherit);
  }
}

TEST_F(ClaudeChromeTest, TheOptionsReachTheProcessAndALaunchFailureIsOnlyLogged) {
  const std::string work = dir_ + "/work";
  fs::create_directories(work);
  ASSERT_FALSE(StartRun({.command = std::string(" ") + STUB_CLAUDE,
                         .cwd = "  " + work + "\n",
                         .maxTurns = 8,
                         .permissionMode = "",
                         .allowedTools = Strings{"Read", "Bash(ls)"}}));
  const Recording run = Recorded(ClaudePid());
  EXPECT_EQ(run.argv, (Strings{"-p", "--chrome", "--max-turns", "8", "--allowedTools",
                               "Read,Bash(ls)", Prompt("find the price")}));
  EXPECT_EQ(run.cwd, work);
  EXPECT_TRUE(printed_.Has(std::string("Started Claude Code browser session with command: ") +
                           STUB_CLAUDE));

  // A command that cannot start, and a folder that does not exist: the start and the steer
  // succeed, the prompt stays on the pasteboard.
  Finish(ClaudePid());
  Failure second = StartRun({.command = dir_ + "/no-such-claude"});
  ASSERT_FALSE(second) << Description(*second);
  EXPECT_FALSE(ctx_->claudeCodeProcess);
  EXPECT_TRUE(ctx_->isManagedChromeShareActive);
  EXPECT_EQ(pasteboard_, Prompt("find the price"));
  EXPECT_TRUE(printed_.Has("The Claude Code prompt was copied to the clipboard."));
  const auto couldNot = std::count_if(printed_.all.begin(), printed_.all.end(), [](auto& l) {
    return l.starts_with("Could not start Claude Code browser session: ");
  });
  EXPECT_EQ(couldNot, 1);
  ctx_->claudeChromeSessionConfig->command.reset();
  ctx_->claudeChromeSessionConfig->cwd = dir_ + "/no-such-folder";
  EXPECT_FALSE(Steer("again"));
  EXPECT_FALSE(ctx_->claudeCodeProcess);
  EXPECT_EQ(pasteboard_, Prompt("again"));
}

TEST_F(ClaudeChromeTest, SteeringReplacesTheRunningProcessWhoseEndStartsNothing) {
  ASSERT_FALSE(StartRun({}));
  const pid_t first = ClaudePid();
  Recorded(first);
  ASSERT_FALSE(ctx_->queueCompanionClaudeChromeControl(" later \n"));
  EXPECT_TRUE(logged_.Has("claude-chrome instruction queued count=1"));

  ASSERT_FALSE(Steer("\tfaster"));
  EXPECT_TRUE(logged_.Has("claude-chrome steering submitted"));
  const pid_t second = ClaudePid();
  ASSERT_NE(second, first);
  EXPECT_TRUE(Terminated(first));
  EXPECT_EQ(Recorded(second).argv, (Strings{"-p", "--chrome", "--continue", Prompt("faster")}));
  // The first one's end is seen and changes nothing: the queue waits for the second.
  ASSERT_TRUE(RunUntil([&] { return logged_.Has("claude-chrome process exited status=143"); }));
  loop_.RunUntilIdle();
  EXPECT_EQ(ClaudePid(), second);
  EXPECT_EQ(ctx_->claudeChromeQueuedInstructions, Strings{"later"});

  Finish(second);
  EXPECT_TRUE(logged_.Has("claude-chrome starting queued instruction remaining=0"));
  EXPECT_EQ(Recorded(ClaudePid()).argv, (Strings{"-p", "--chrome", "--continue", Prompt("later")}));

  // Steering with no process running starts one at once.
  Finish(ClaudePid());
  EXPECT_FALSE(ctx_->claudeCodeProcess);
  ASSERT_FALSE(Steer("once more"));
  EXPECT_EQ(Recorded(ClaudePid()).argv,
            (Strings{"-p", "--chrome", "--continue", Prompt("once more")}));
}

TEST_F(ClaudeChromeTest, QueuedInstructionsRunInTurnAfterEachExit) {
  ASSERT_FALSE(StartRun({}));
  for (const char* q : {"one", "two"}) ASSERT_FALSE(ctx_->queueCompanionClaudeChromeControl(q));
  EXPECT_TRUE(logged_.Has("claude-chrome instruction queued count=2"));
  const struct {
    const char* prompt;
    const char* remaining;
  } turns[] = {{"one", "1"}, {"two", "0"}};
  for (const auto& t : turns) {
    SCOPED_TRACE(t.prompt);
    Finish(ClaudePid());
    ASSERT_TRUE(ctx_->claudeCodeProcess);
    EXPECT_TRUE(logged_.Has(std::string("claude-chrome starting queued instruction remaining=") +
                            t.remaining));
    EXPECT_EQ(Recorded(ClaudePid()).argv,
              (Strings{"-p", "--chrome", "--continue", Prompt(t.prompt)}));
  }
  Finish(ClaudePid());
  EXPECT_FALSE(ctx_->claudeCodeProcess);

  // Queued while nothing runs: it waits for the next process's end.
  ASSERT_FALSE(ctx_->queueCompanionClaudeChromeControl("three"));
  loop_.RunUntilIdle();
  EXPECT_FALSE(ctx_->claudeCodeProcess);
  ASSERT_FALSE(Steer("now"));
  Finish(ClaudePid());
  EXPECT_EQ(Recorded(ClaudePid()).argv, (Strings{"-p", "--chrome", "--continue", Prompt("three")}));
}

TEST_F(ClaudeChromeTest, SteerAndQueueRefusals) {
  struct Case {
    bool queue;
    std::string text;
    int64_t code;
    std::string message;
  };
  const Case idle[] = {
      {false, "x", 12, "No active Claude Chrome control run is available to steer."},
      {true, "x", 14, "No active Claude Chrome control run is available to queue onto."},
  };
  for (const Case& c : idle) {
    Failure f = c.queue ? ctx_->queueCompanionClaudeChromeControl(c.text)
                        : ctx_->steerCompanionClaudeChromeControl(c.text);
    EXPECT_EQ(Code(f), c.code);
    EXPECT_EQ(Description(*f), c.message);
  }
  auto viewer = Join("tok-viewer");
  ASSERT_FALSE(StartRun({}));
  const pid_t pid = ClaudePid();
  const Case blank[] = {
      {false, " \n", 13, "Claude Chrome steering instructions are required."},
      {true, "\t", 15, "Queued Claude Chrome instructions are required."},
  };
  for (const Case& c : blank) {
    Failure f = c.queue ? ctx_->queueCompanionClaudeChromeControl(c.text)
                        : ctx_->steerCompanionClaudeChromeControl(c.text);
    EXPECT_EQ(Code(f), c.code);
    EXPECT_EQ(Description(*f), c.message);
  }
  EXPECT_EQ(ClaudePid(), pid);
  EXPECT_TRUE(ctx_->claudeChromeQueuedInstructions.empty());

  // The viewer stops the share: the run does not notice, but steer and queue fail, and
  // an interrupt still ends it.
  Stop(*viewer);
  ASSERT_TRUE(RunUntil([&] { return !ended_.empty(); }));
  EXPECT_EQ(ended_, std::vector<std::string>{"viewer_stop"});
  EXPECT_FALSE(ctx_->isCompanionScreenShareActive());
  EXPECT_TRUE(ctx_->isManagedChromeShareActive);
  EXPECT_EQ(ClaudePid(), pid);
  for (const Case& c : idle) {
    Failure f = c.queue ? ctx_->queueCompanionClaudeChromeControl(c.text)
                        : ctx_->steerCompanionClaudeChromeControl(c.text);
    EXPECT_EQ(Code(f), c.code);
  }
  EXPECT_FALSE(Interrupt());
  EXPECT_TRUE(Terminated(pid));
  EXPECT_TRUE(logged_.Has("claude-chrome interrupted"));
  EXPECT_FALSE(ctx_->hasClaudeChromeRun());
}

TEST_F(ClaudeChromeTest, ASecondStartReplacesTheFirst) {
  auto viewer = Join("tok-viewer");
  ASSERT_FALSE(StartRun({.chromeUseDefaultProfile = false}));
  const pid_t claude = ClaudePid();
  const pid_t chrome = ctx_->launchedChromeProcess->pid();
  const std::string profile = *ctx_->launchedChromeProfileURL;
  ASSERT_TRUE(fs::is_directory(profile));
  EXPECT_EQ(fs::status(profile).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(ctx_->shouldTerminateLaunchedChromeProcess);
  ASSERT_FALSE(ctx_->queueCompanionClaudeChromeControl("queued"));

  // The second start, on the default profile, ends the first run's processes and folder.
  ASSERT_FALSE(StartRun({.instructions = "second", .targetURL = "https://example.org/"}));
  EXPECT_TRUE(Terminated(claude));
  EXPECT_TRUE(Terminated(chrome, browser_.recordDir));
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_TRUE(ctx_->claudeChromeQueuedInstructions.empty());
  EXPECT_TRUE(printed_.Has("Stopped managed screen share."));
  EXPECT_EQ(ctx_->claudeChromeSessionConfig->targetURL, "https://example.org/");
  EXPECT_EQ(Recorded(ClaudePid()).argv,
            (Strings{"-p", "--chrome", Prompt("second", "https://example.org/")}));
  EXPECT_TRUE(ctx_->isCompanionScreenShareActive());

  // Its browser is the user's own: the interrupt leaves it running.
  const pid_t defaultChrome = ctx_->launchedChromeProcess->pid();
  std::shared_ptr<base::WatchedChild> held = ctx_->launchedChromeProcess;
  ASSERT_FALSE(Interrupt());
  EXPECT_FALSE(ctx_->launchedChromeProcess);
  EXPECT_FALSE(ctx_->isManagedChromeShareActive);
  EXPECT_EQ(ctx_->room->connectionState(), room::ConnectionState::kDisconnected);
  loop_.RunUntilIdle();
  EXPECT_TRUE(held->running());
  EXPECT_FALSE(fs::exists(browser_.recordDir + "/" + std::to_string(defaultChrome) + "/signals"));
}

TEST_F(ClaudeChromeTest, InterruptAndAbortWithNothingToEnd) {
  Failure f = Interrupt();
  EXPECT_EQ(Code(f), 16);
  EXPECT_EQ(Description(*f), "No active Claude Chrome control run is available to interrupt.");
  f = Abort();
  EXPECT_EQ(Code(f), 17);
  EXPECT_EQ(Description(*f), "No active control run is available to abort.");
}

TEST_F(ClaudeChromeTest, AbortEndsComputerUseAloneElseTheBrowserRun) {
  ASSERT_FALSE(StartRun({}));
  const pid_t pid = ClaudePid();
  int computerUseInterrupts = 0;
  ctx_->interruptCompanionComputerUse = [&]() -> base::Task<Failure> {
    computerUseInterrupts++;
    co_return Failure();
  };
  FakeComputerUse();
  EXPECT_FALSE(Abort());
  EXPECT_EQ(computerUseInterrupts, 1);
  EXPECT_EQ(ClaudePid(), pid);
  EXPECT_TRUE(ctx_->isManagedChromeShareActive);

  ctx_->computerUseTask->Cancel();
  ctx_->computerUseTask.reset();
  EXPECT_FALSE(Abort());
  EXPECT_EQ(computerUseInterrupts, 1);
  EXPECT_TRUE(Terminated(pid));
  EXPECT_FALSE(ctx_->hasClaudeChromeRun());
  EXPECT_TRUE(logged_.Has("claude-chrome interrupted"));
}

TEST_F(ClaudeChromeTest, AFailedLaunchLeavesTheBrowserForTheInterrupt) {
  browser_.fail =
      AnyError(CompanionError(19, "Launched Chrome, but no shareable Chrome window appeared."));
  Failure f = StartRun({.chromeUseDefaultProfile = false});
  EXPECT_EQ(Code(f), 19);
  EXPECT_FALSE(ctx_->claudeChromeSessionConfig);
  EXPECT_EQ(ctx_->room->connectionState(), room::ConnectionState::kConnected);
  ASSERT_TRUE(ctx_->launchedChromeProcess);
  const pid_t chrome = ctx_->launchedChromeProcess->pid();
  const std::string profile = *ctx_->launchedChromeProfileURL;
  // Abort finds the browser as a run and ends it.
  EXPECT_FALSE(Abort());
  EXPECT_TRUE(Terminated(chrome, browser_.recordDir));
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(ClaudeChromeTest, AFailedUnpublishLeavesTheRestAsItWas) {
  ASSERT_FALSE(StartRun({.chromeUseDefaultProfile = false}));
  const pid_t claude = ClaudePid();
  ASSERT_FALSE(ctx_->queueCompanionClaudeChromeControl("queued"));
  const pid_t chrome = ctx_->launchedChromeProcess->pid();
  const std::string profile = *ctx_->launchedChromeProfileURL;
  ASSERT_FALSE(server_.Control({{"cmd", "refuse_unpublish"}, {"reason", "not now"}}));
  Failure f = Interrupt();
  ASSERT_TRUE(f);
  EXPECT_NE(Description(*f).find("not now"), std::string::npos) << Description(*f);
  // Claude Code is ended before the unpublish; everything after it stays.
  EXPECT_TRUE(Terminated(claude));
  EXPECT_FALSE(ctx_->claudeCodeProcess);
  EXPECT_TRUE(ctx_->isManagedChromeShareActive);
  ASSERT_TRUE(ctx_->launchedChromeProcess);
  EXPECT_TRUE(ctx_->launchedChromeProcess->running());
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_TRUE(ctx_->claudeChromeSessionConfig);
  EXPECT_EQ(ctx_->claudeChromeQueuedInstructions, Strings{"queued"});
  EXPECT_EQ(ctx_->room->connectionState(), room::ConnectionState::kConnected);
  EXPECT_FALSE(logged_.Has("claude-chrome interrupted"));

  // The next try goes through.
  EXPECT_FALSE(Interrupt());
  EXPECT_TRUE(Terminated(chrome, browser_.recordDir));
  EXPECT_FALSE(fs::exists(profile));
}

}  // namespace
}  // namespace velbrook::context
