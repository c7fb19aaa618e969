// LiveKitExample: the companion's app object. It builds the program's parts in their
// start-up order and holds them for the life of the process.
//
// Made and used on the main thread, which runs the main loop; the parts it holds hand
// their work from other threads to that loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mainloop.h"
#include "screenshare/audio/app_context.h"
#include "screenshare/browser/chrome_share.h"
#include "screenshare/browser/pasteboard.h"
#include "screenshare/command_server.h"
#include "screenshare/context/room_context.h"
#include "screenshare/desktop_control_routes.h"
#include "screenshare/frame_pump.h"
#include "screenshare/permissions.h"
#include "screenshare/settings/companion_settings.h"

namespace velbrook::screenshare {

// The browser window share's hooks into the browser-agent run of ctx: its teardown, and
// its Claude Code start with the launch request's settings.
browser::ChromeWindowShare::Hooks BrowserAgentHooks(context::RoomContext* ctx);

class LiveKitExample {
 public:
  LiveKitExample(base::MainLoop& loop, const std::vector<std::string>& args,
                 const PermissionProbe& permissions);
  LiveKitExample(const LiveKitExample&) = delete;
  LiveKitExample& operator=(const LiveKitExample&) = delete;

  const std::shared_ptr<CompanionCommandServer>& companionCommandServer() const {
    return companionCommandServer_;
  }
  const std::shared_ptr<audio::AppContext>& appContext() const { return appContext_; }
  const std::shared_ptr<context::RoomContext>& roomContext() const { return roomContext_; }
  // The room context's share-ended hook (step 6 of the start-up).
  const std::function<void(const std::string&)>& onShareEnded() const {
    return roomContext_->onShareEnded;
  }

 private:
  std::unique_ptr<settings::CompanionSettings> settings_;
  std::shared_ptr<audio::AppContext> appContext_;
  // Before the room context, which puts the browser agent's prompts on it.
  std::unique_ptr<browser::Pasteboard> pasteboard_;
  std::shared_ptr<context::RoomContext> roomContext_;
  std::unique_ptr<FramePump> framePump_;
  std::shared_ptr<computeruse::ComputerUseControl> computerUse_;
  std::shared_ptr<CompanionCommandServer> companionCommandServer_;
  std::shared_ptr<DesktopControlRoutes> desktopControlRoutes_;
};

}  // namespace velbrook::screenshare
