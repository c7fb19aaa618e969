#include "screenshare/browser/chrome_share.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "screenshare/browser/profile.h"
#include "screenshare/computeruse/api_key.h"

namespace velbrook::browser {

namespace {

using computeruse::TrimSpace;

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool UsesDefaultProfile(const context::ChromeLaunchRequest& r, std::string_view trimmedPrompt) {
  if (r.chromeUseDefaultProfile) return *r.chromeUseDefaultProfile;
  return !trimmedPrompt.empty();
}

// The arguments of the launch: on a temporary profile when its folder is given, else on
// the default profile.
std::vector<std::string> ChromeArguments(const context::ChromeLaunchRequest& r,
                                         const std::optional<std::string>& profileFolder) {
  std::vector<std::string> args;
  if (profileFolder) {
    args.push_back("--user-data-dir=" + *profileFolder);
    args.push_back("--no-first-run");
  } else if (r.chromeProfileDirectory && !TrimSpace(*r.chromeProfileDirectory).empty()) {
    args.push_back("--profile-directory=" + *r.chromeProfileDirectory);
  }
  args.push_back("--new-window");
  args.push_back(r.targetURL);
  return args;
}

// A temporary profile folder in dir, which is made first when it is missing.
base::Result<std::string> MakeProfileFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error::New("mkdir " + dir + ": " + ec.message());
  return CreateTemporaryProfile(dir);
}

}  // namespace

std::shared_ptr<ChromeWindowShare> ChromeWindowShare::Make(std::weak_ptr<context::RoomContext> ctx,
                                                           Hooks hooks, Platform platform) {
  if (!platform.temporaryDirectory) platform.temporaryDirectory = TemporaryDirectory;
  if (!platform.print) platform.print = base::PrintLine;
  return std::shared_ptr<ChromeWindowShare>(
      new ChromeWindowShare(std::move(ctx), std::move(hooks), std::move(platform)));
}

base::Task<base::Result<std::vector<room::WindowSource>>> ChromeWindowShare::List(
    std::shared_ptr<context::RoomContext> ctx) {
  room::Room* r = ctx->room.get();
  auto list = [r] { return r->windowSources(); };
  co_return co_await base::Blocking(list);
}

base::Task<base::Result<std::set<uint32_t>>> ChromeWindowShare::chromeWindowIDs() {
  auto self = shared_from_this();
  auto ctx = ctx_.lock();
  if (!ctx) co_return base::kTaskCancelled;
  auto windows = co_await List(ctx);
  if (!windows.ok()) co_return windows.error();
  std::set<uint32_t> ids;
  for (const room::WindowSource& w : *windows) {
    if (w.bundleIdentifier == platform_.bundleIdentifier) ids.insert(w.windowID);
  }
  co_return ids;
}

base::Task<base::Result<std::optional<room::WindowSource>>> ChromeWindowShare::waitForChromeWindow(
    int32_t processID, std::set<uint32_t> excludingWindowIDs) {
  auto self = shared_from_this();
  auto ctx = ctx_.lock();
  if (!ctx) co_return base::kTaskCancelled;
  for (int look = 0; look < kWindowLooks; look++) {
    auto windows = co_await List(ctx);
    if (!windows.ok()) co_return windows.error();
    auto fresh = [&](const room::WindowSource& w) {
      return w.isOnScreen && !excludingWindowIDs.contains(w.windowID);
    };
    for (const room::WindowSource& w : *windows) {
      if (w.processID == processID && fresh(w)) co_return std::optional(w);
    }
    // Another process of the browser (one already running) may own the new window.
    for (const room::WindowSource& w : *windows) {
      if (w.bundleIdentifier == platform_.bundleIdentifier && fresh(w)) co_return std::optional(w);
    }
    // A pause cut short (a cancelled task) does not end the search.
    (void)co_await base::Pause(kWindowLookPause);
  }
  co_return std::optional<room::WindowSource>();
}

base::Task<Failure> ChromeWindowShare::launchChromeAndShareWindow(
    context::ChromeLaunchRequest request) {
  auto self = shared_from_this();
  auto ctx = ctx_.lock();
  if (!ctx) co_return context::AnyError(base::kTaskCancelled);

  if (hooks_.stopManagedShare) {
    base::Task<Failure> teardown = hooks_.stopManagedShare();
    Failure stopped = co_await std::move(teardown);
    if (stopped) co_return stopped;
  }
  if (!IsExecutableFile(platform_.executable)) {
    co_return context::AnyError(context::CompanionError(
        18, "Google Chrome executable was not found at " + platform_.executable + "."));
  }
  const std::string prompt(request.claudeCodePrompt ? TrimSpace(*request.claudeCodePrompt)
                                                    : std::string_view());
  const bool defaultProfile = UsesDefaultProfile(request, prompt);

  auto before = co_await chromeWindowIDs();
  if (!before.ok()) co_return context::AnyError(before.error());

  std::optional<std::string> profileFolder;
  if (defaultProfile) {
    ctx->shouldTerminateLaunchedChromeProcess = false;
  } else {
    auto folder = MakeProfileFolder(platform_.temporaryDirectory());
    if (!folder.ok()) co_return context::AnyError(folder.error());
    profileFolder = *folder;
    ctx->launchedChromeProfileURL = *folder;
    ctx->shouldTerminateLaunchedChromeProcess = true;
  }
  base::Command cmd;
  cmd.program = platform_.executable;
  // Chromium's sandbox refuses to run as root; an injected browser gets the arguments as
  // they are.
  if (platform_.executable == kChromeExecutable && ::geteuid() == 0)
    cmd.args.push_back("--no-sandbox");
  for (std::string& a : ChromeArguments(request, profileFolder)) cmd.args.push_back(std::move(a));
  cmd.in = base::Stdio::kInherit;
  cmd.out = base::Stdio::kInherit;
  cmd.err = base::Stdio::kInherit;
  auto launched = ctx->childProcesses.Start(cmd, nullptr);
  if (!launched.ok()) co_return context::AnyError(launched.error());
  ctx->launchedChromeProcess = *launched;
  const int32_t pid = (*launched)->pid();

  auto window = co_await waitForChromeWindow(pid, std::move(*before));
  if (!window.ok()) co_return context::AnyError(window.error());
  if (!*window) {
    co_return context::AnyError(
        context::CompanionError(19, "Launched Chrome, but no shareable Chrome window appeared."));
  }

  if (ctx->room->isScreenShareEnabled()) {
    const std::optional<room::CaptureSource> none;
    Failure off = co_await ctx->setScreenShareMacOS(false, none);
    if (off) co_return off;
  }
  std::optional<room::CaptureSource> source(std::in_place);
  source->window = **window;
  Failure on = co_await ctx->setScreenShareMacOS(true, source);
  if (on) co_return on;
  ctx->isManagedChromeShareActive = true;
  platform_.print("Started Chrome window share for pid " + std::to_string(pid) + ": " +
                  (*window)->title.value_or("(untitled)"));

  if (!prompt.empty() && hooks_.startClaudeCodeBrowserSession)
    hooks_.startClaudeCodeBrowserSession(prompt, request);
  co_return Failure();
}

}  // namespace velbrook::browser
