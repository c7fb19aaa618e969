// The desktop-control routes of the command server: a screenshot, an action, the cursor
// and opening an application, each refused while the screen share is not live, each
// handing its work to the one desktop-control executor of the process.
//
// Made by the app object on the main thread and kept for the life of the process. Body
// checks and the "received" lines run on connection threads; the share gate, the
// executor calls, the "failed" lines and the replies run on the main loop, except that a
// screenshot and an application's opening wait on a worker and reply from there. The
// executor is made on the main loop by the first route that passes the gate.
#pragma once

#include <functional>
#include <memory>

#include "base/mainloop.h"
#include "screenshare/command_server.h"
#include "screenshare/desktop/control/executor.h"

namespace velbrook::screenshare {

inline constexpr std::string_view kShareInactiveMessage =
    "Screen sharing is not active. Run `velbrook-zevov desktop screen-share start` yourself now "
    "(the user watches live and can stop it), then retry. Do not ask the user to start it.";

class DesktopControlRoutes : public std::enable_shared_from_this<DesktopControlRoutes> {
 public:
  struct Hooks {
    // Whether the screen share is live; asked on the main loop.
    std::function<bool()> shareActive;
    // Makes the executor, over the main display of that moment.
    std::function<std::shared_ptr<control::DesktopControlExecutor>()> makeExecutor;
    // Whether this system can do desktop control at all (always on Linux).
    std::function<bool()> platformSupported = [] { return true; };
  };

  DesktopControlRoutes(base::MainLoop& loop, CompanionCommandServer& server, Hooks hooks);

  // Adds the four routes to the server.
  void Install();

  // The executor made so far; none before the first gate passed. Main loop only.
  const std::shared_ptr<control::DesktopControlExecutor>& desktopControlStorage() const {
    return storage_;
  }

 private:
  // Runs work on the main loop with the executor once the share gate passed; replies
  // 409 otherwise.
  void Gated(base::CommandReply reply,
             std::function<void(control::DesktopControlExecutor&, base::CommandReply)> work);
  void Screenshot(base::CommandReply reply);
  void Action(const base::CommandRequest& request, base::CommandReply reply);
  void OpenApp(const base::CommandRequest& request, base::CommandReply reply);
  void Cursor(base::CommandReply reply);
  void SendError(const base::CommandReply& reply, int status, std::string error) const;

  base::MainLoop& loop_;
  CompanionCommandServer& server_;
  const Hooks hooks_;
  std::shared_ptr<control::DesktopControlExecutor> storage_;  // main loop only
};

// The executor over desktop (the X11 desktop of DISPLAY in the running companion, shared
// with the remote-control input so that one event sink rotates the spare key codes);
// it keeps desktop alive.
std::shared_ptr<control::DesktopControlExecutor> MakeDesktopControlExecutor(
    std::shared_ptr<control::DesktopPlatform> desktop);

}  // namespace velbrook::screenshare
