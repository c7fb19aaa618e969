// ChromeWindowShare: the browser half of a browser-agent run. It opens a new browser window
// on the target URL (on the user's default profile or a fresh temporary one), finds that
// window among the room client's window sources and publishes it as the room's screen
// share in place of the display, then has the agent started on it.
//
// Lives on the main loop's thread with the room context whose browser fields it fills
// (launchedChromeProcess, launchedChromeProfileURL, shouldTerminateLaunchedChromeProcess,
// isManagedChromeShareActive); the teardown of those fields belongs to the agent run, which
// it reaches through its hooks. The window listings run on worker threads, and the search
// gives the loop up between looks, so other commands can run while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/task.h"
#include "screenshare/context/room_context.h"

namespace velbrook::browser {

using Failure = context::RoomContext::Failure;

// This platform's browser and the identifier of its windows' application (the WM_CLASS
// class).
inline constexpr char kChromeExecutable[] = "/usr/bin/chromium";
inline constexpr char kChromeBundleIdentifier[] = "Chromium";

// At most this many looks for the new window, this far apart.
inline constexpr int kWindowLooks = 20;
inline constexpr std::chrono::milliseconds kWindowLookPause{500};

class ChromeWindowShare : public std::enable_shared_from_this<ChromeWindowShare> {
 public:
  struct Hooks {
    // The agent run's teardown of an earlier managed run; none: nothing to tear down.
    std::function<base::Task<Failure>()> stopManagedShare;
    // Starts the agent with the trimmed prompt and the request's command-line fields;
    // none: no agent.
    std::function<void(const std::string& prompt, const context::ChromeLaunchRequest&)>
        startClaudeCodeBrowserSession;
  };
  struct Platform {
    std::string executable = kChromeExecutable;
    std::string bundleIdentifier = kChromeBundleIdentifier;
    // The folder that temporary profiles are made in.
    std::function<std::string()> temporaryDirectory;
    // Plain lines on standard output.
    std::function<void(std::string_view)> print;
  };

  // The context outlives the share's tasks (they hold it while they run).
  static std::shared_ptr<ChromeWindowShare> Make(std::weak_ptr<context::RoomContext> ctx,
                                                 Hooks hooks, Platform platform);
  ChromeWindowShare(const ChromeWindowShare&) = delete;
  ChromeWindowShare& operator=(const ChromeWindowShare&) = delete;

  // Codes 18 and 19, or the error of the teardown, the profile folder, the launch, a
  // window listing or the publication.
  base::Task<Failure> launchChromeAndShareWindow(context::ChromeLaunchRequest request);
  // The identifiers of every listed window of the browser's application.
  base::Task<base::Result<std::set<uint32_t>>> chromeWindowIDs();
  // The launched process's new window on screen, else another new one of the browser's
  // application; none after the last look.
  base::Task<base::Result<std::optional<room::WindowSource>>> waitForChromeWindow(
      int32_t processID, std::set<uint32_t> excludingWindowIDs);

 private:
  ChromeWindowShare(std::weak_ptr<context::RoomContext> ctx, Hooks hooks, Platform platform)
      : ctx_(std::move(ctx)), hooks_(std::move(hooks)), platform_(std::move(platform)) {}
  base::Task<base::Result<std::vector<room::WindowSource>>> List(
      std::shared_ptr<context::RoomContext> ctx);

  const std::weak_ptr<context::RoomContext> ctx_;
  const Hooks hooks_;
  const Platform platform_;
};

}  // namespace velbrook::browser
