// The browser-agent run of the room context: Claude Code in a browser window shared into
// the room, with steering, queued instructions and the teardown. The browser launch and
// window share come from launchChromeAndShareWindow.
#include "base/format.h"
#include "screenshare/browser/profile.h"
#include "screenshare/context/room_context.h"

namespace velbrook::context {

namespace {

RoomContext::Failure Coded(int64_t code, const char* message) {
  return AnyError(CompanionError(code, message));
}

constexpr char kPromptHead[] =
    "Use your configured browser tooling for this browser session.\n\nA Chrome window has "
    "already been opened to:\n";
constexpr char kPromptMiddle[] =
    "\n\nPrefer that existing Chrome window/profile if your browser tooling supports it. If "
    "your configured MCP browser tooling has to attach to Chrome, use it. Do not use Codex "
    "Chrome. Do not use OpenAI Computer Use.\n\nTask:\n";

// How long the teardown waits for a browser on a temporary profile to end before it
// removes the profile all the same.
constexpr base::Duration kBrowserEndWait = std::chrono::seconds(10);

bool Blank(const std::optional<std::string>& s) { return !s || base::TrimSpace(*s).empty(); }

// The trimmed command, or "claude" when it is absent or blank.
std::string ChosenCommand(const std::optional<std::string>& command) {
  return Blank(command) ? "claude" : std::string(base::TrimSpace(*command));
}

}  // namespace

std::string ClaudeCodeBrowserPrompt(const std::string& targetURL, const std::string& prompt) {
  return kPromptHead + targetURL + kPromptMiddle + prompt;
}

base::Command ClaudeCodeCommand(const std::string& browserPrompt,
                                const ClaudeChromeSessionConfig& session, bool continueSession) {
  const auto& [targetURL, command, cwd, maxTurns, permissionMode, allowedTools] = session;
  (void)targetURL;
  base::Command c;
  const std::string chosen = ChosenCommand(command);
  if (chosen.starts_with('/')) {
    c.program = chosen;
  } else {
    c.program = "/usr/bin/env";
    c.args.push_back(chosen);
  }
  c.args.insert(c.args.end(), {"-p", "--chrome"});
  if (continueSession) c.args.push_back("--continue");
  if (maxTurns) c.args.insert(c.args.end(), {"--max-turns", std::to_string(*maxTurns)});
  if (!Blank(permissionMode)) c.args.insert(c.args.end(), {"--permission-mode", *permissionMode});
  if (allowedTools && !allowedTools->empty()) {
    std::string joined;
    for (const std::string& tool : *allowedTools) {
      if (!joined.empty()) joined += ",";
      joined += tool;
    }
    c.args.insert(c.args.end(), {"--allowedTools", joined});
  }
  c.args.push_back(browserPrompt);
  if (!Blank(cwd)) c.dir = std::string(base::TrimSpace(*cwd));
  // Claude Code writes to the companion's own streams, and so to its log file.
  c.in = base::Stdio::kInherit;
  c.out = base::Stdio::kInherit;
  c.err = base::Stdio::kInherit;
  return c;
}

bool RoomContext::hasActiveClaudeChromeRun() const {
  return isManagedChromeShareActive && isCompanionScreenShareActive() &&
         claudeChromeSessionConfig.has_value();
}

base::Task<RoomContext::Failure> RoomContext::startCompanionClaudeChromeControl(
    std::string roomUrl, std::string token_, std::string instructions, std::string targetURL,
    std::optional<std::string> command, std::optional<std::string> cwd,
    std::optional<int64_t> maxTurns, std::optional<std::string> permissionMode,
    std::optional<std::vector<std::string>> allowedTools,
    std::optional<std::string> chromeProfileDirectory,
    std::optional<bool> chromeUseDefaultProfile) {
  const std::string prompt(base::TrimSpace(instructions));
  if (prompt.empty()) co_return Coded(10, "Claude Chrome instructions are required.");
  if (computerUseTask) co_return Coded(11, "OpenAI computer use is already running.");
  log("claude-chrome connect starting roomUrl=" + roomUrl +
      " tokenPresent=" + (token_.empty() ? "false" : "true"));
  Failure joined = co_await rejoin(roomUrl, token_, "claude-chrome connect ok localIdentity=");
  if (joined) co_return joined;

  if (!launchChromeAndShareWindow) {
    co_return AnyError(base::Errorf("browser launch: not available in this program"));
  }
  ChromeLaunchRequest request;
  request.targetURL = targetURL;
  request.claudeCodePrompt = prompt;
  request.claudeCodeCommand = command;
  request.claudeCodeCWD = cwd;
  request.claudeCodeMaxTurns = maxTurns;
  request.claudeCodePermissionMode = permissionMode;
  request.claudeCodeAllowedTools = allowedTools;
  request.chromeProfileDirectory = chromeProfileDirectory;
  request.chromeUseDefaultProfile = chromeUseDefaultProfile;
  request.continueSession = false;
  auto launch = launchChromeAndShareWindow(std::move(request));
  Failure launched = co_await std::move(launch);
  if (launched) co_return launched;

  claudeChromeSessionConfig = ClaudeChromeSessionConfig{
      std::move(targetURL),      std::move(command),     std::move(cwd), maxTurns,
      std::move(permissionMode), std::move(allowedTools)};
  co_return Failure();
}

RoomContext::Failure RoomContext::steerCompanionClaudeChromeControl(
    const std::string& instructions) {
  if (!hasActiveClaudeChromeRun()) {
    return Coded(12, "No active Claude Chrome control run is available to steer.");
  }
  const std::string prompt(base::TrimSpace(instructions));
  if (prompt.empty()) return Coded(13, "Claude Chrome steering instructions are required.");
  // A copy: the session's start may not outlive a later teardown.
  const ClaudeChromeSessionConfig c = *claudeChromeSessionConfig;
  startClaudeCodeBrowserSession(prompt, c.targetURL, c.command, c.cwd, c.maxTurns, c.permissionMode,
                                c.allowedTools, /*continueSession=*/true);
  log("claude-chrome steering submitted");
  return Failure();
}

RoomContext::Failure RoomContext::queueCompanionClaudeChromeControl(
    const std::string& instructions) {
  if (!hasActiveClaudeChromeRun()) {
    return Coded(14, "No active Claude Chrome control run is available to queue onto.");
  }
  const std::string_view prompt = base::TrimSpace(instructions);
  if (prompt.empty()) return Coded(15, "Queued Claude Chrome instructions are required.");
  claudeChromeQueuedInstructions.emplace_back(prompt);
  log("claude-chrome instruction queued count=" +
      std::to_string(claudeChromeQueuedInstructions.size()));
  return Failure();
}

void RoomContext::startClaudeCodeBrowserSession(
    const std::string& prompt, const std::string& targetURL,
    const std::optional<std::string>& command, const std::optional<std::string>& cwd,
    std::optional<int64_t> maxTurns, const std::optional<std::string>& permissionMode,
    const std::optional<std::vector<std::string>>& allowedTools, bool continueSession) {
  // The one still running is asked to end and not waited for; its end changes nothing.
  if (claudeCodeProcess) claudeCodeProcess->Terminate();
  const std::string browserPrompt = ClaudeCodeBrowserPrompt(targetURL, prompt);
  if (options_.setPasteboardString) options_.setPasteboardString(browserPrompt);
  const base::Command cmd = ClaudeCodeCommand(
      browserPrompt,
      ClaudeChromeSessionConfig{targetURL, command, cwd, maxTurns, permissionMode, allowedTools},
      continueSession);

  // The exit handler runs on the child's waiter thread: it logs there and hands the rest
  // to the loop, where only the process still held as claudeCodeProcess counts.
  auto started = std::make_shared<std::weak_ptr<base::WatchedChild>>();
  std::weak_ptr<RoomContext> weak = weak_from_this();
  base::MainLoop* loop = &loop_;
  std::function<void(std::string_view)> logLine = options_.log ? options_.log : options_.print;
  auto onExit = [weak, loop, started, logLine](const base::ExitStatus& status) {
    const int code = status.signal != 0 ? status.signal : status.code;
    logLine("claude-chrome process exited status=" + std::to_string(code));
    loop->Post([weak, started] {
      auto self = weak.lock();
      if (!self || !self->claudeCodeProcess || self->claudeCodeProcess != started->lock()) return;
      self->claudeCodeProcess.reset();
      self->startNextQueuedClaudeChromeInstructionIfNeeded();
    });
  };
  auto child = childProcesses.Start(cmd, std::move(onExit));
  if (!child.ok()) {
    claudeCodeProcess.reset();
    options_.print("Could not start Claude Code browser session: " + child.error().message());
    options_.print("The Claude Code prompt was copied to the clipboard.");
    return;
  }
  *started = *child;
  claudeCodeProcess = *child;
  options_.print("Started Claude Code browser session with command: " + ChosenCommand(command));
}

void RoomContext::startNextQueuedClaudeChromeInstructionIfNeeded() {
  if (!hasActiveClaudeChromeRun() || claudeCodeProcess || claudeChromeQueuedInstructions.empty()) {
    return;
  }
  const std::string next = std::move(claudeChromeQueuedInstructions.front());
  claudeChromeQueuedInstructions.erase(claudeChromeQueuedInstructions.begin());
  log("claude-chrome starting queued instruction remaining=" +
      std::to_string(claudeChromeQueuedInstructions.size()));
  const ClaudeChromeSessionConfig c = *claudeChromeSessionConfig;
  startClaudeCodeBrowserSession(next, c.targetURL, c.command, c.cwd, c.maxTurns, c.permissionMode,
                                c.allowedTools, /*continueSession=*/true);
}

base::Task<RoomContext::Failure> RoomContext::stopManagedShare() {
  if (claudeCodeProcess) {
    claudeCodeProcess->Terminate();
    claudeCodeProcess.reset();
  }
  // Any screen share of the room goes, whether or not this run published it.
  if (room->isScreenShareEnabled()) {
    const std::optional<room::CaptureSource> none;
    Failure off = co_await setScreenShareMacOS(false, none);
    if (off) co_return off;
  }
  isManagedChromeShareActive = false;
  // A browser on the user's own profile is left running.
  std::shared_ptr<base::WatchedChild> ending;
  if (shouldTerminateLaunchedChromeProcess && launchedChromeProcess) {
    launchedChromeProcess->Terminate();
    ending = launchedChromeProcess;
  }
  launchedChromeProcess.reset();
  shouldTerminateLaunchedChromeProcess = false;
  const std::optional<std::string> profile = std::move(launchedChromeProfileURL);
  launchedChromeProfileURL.reset();
  claudeChromeSessionConfig.reset();
  claudeChromeQueuedInstructions.clear();
  if (profile) {
    // The browser writes to its profile while it shuts down, so a removal before its end
    // leaves part of the folder behind, cookies included.
    const base::WatchedChild* launched = ending.get();
    const std::string* folder = &*profile;
    auto remove = [launched, folder] {
      if (launched) (void)launched->WaitFor(kBrowserEndWait);
      (void)browser::RemoveTemporaryProfile(*folder);
    };
    // A cancelled task runs no blocking call: the folder goes at once then.
    if (co_await base::Blocking(remove)) (void)browser::RemoveTemporaryProfile(*profile);
  }
  options_.print("Stopped managed screen share.");
  co_return Failure();
}

base::Task<RoomContext::Failure> RoomContext::interruptCompanionClaudeChromeControl() {
  if (!hasClaudeChromeRun()) {
    co_return Coded(16, "No active Claude Chrome control run is available to interrupt.");
  }
  Failure stopped = co_await stopManagedShare();
  if (stopped) co_return stopped;
  co_await disconnect();
  log("claude-chrome interrupted");
  co_return Failure();
}

bool RoomContext::hasClaudeChromeRun() const {
  return isManagedChromeShareActive || claudeCodeProcess || launchedChromeProcess;
}

}  // namespace velbrook::context
