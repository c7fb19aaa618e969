#include "screenshare/app.h"

#include "base/format.h"
#include "screenshare/browser/chrome_share.h"
#include "screenshare/computeruse/x11_runner.h"
#include "screenshare/desktop/control/x_platform.h"
#include "screenshare/log.h"
#include "screenshare/room/loopback_room.h"

namespace velbrook::screenshare {

browser::ChromeWindowShare::Hooks BrowserAgentHooks(context::RoomContext* ctx) {
  browser::ChromeWindowShare::Hooks hooks;
  hooks.stopManagedShare = [ctx] { return ctx->stopManagedShare(); };
  hooks.startClaudeCodeBrowserSession = [ctx](const std::string& prompt,
                                              const context::ChromeLaunchRequest& r) {
    ctx->startClaudeCodeBrowserSession(prompt, r.targetURL, r.claudeCodeCommand, r.claudeCodeCWD,
                                       r.claudeCodeMaxTurns, r.claudeCodePermissionMode,
                                       r.claudeCodeAllowedTools, r.continueSession);
  };
  return hooks;
}

LiveKitExample::LiveKitExample(base::MainLoop& loop, const std::vector<std::string>& args,
                               const PermissionProbe& permissions) {
  // 1. The log file first, so that every later line goes to it.
  CompanionFileLogging::InstallFromCommandLine(args);
  // 2. The settings store; its pending write is made by the loop's exit hooks.
  settings_ = settings::OpenCompanionSettings(loop, Log);
  // 3. The audio settings object, over the session's sound server when one answers.
  auto audio = audio::OpenPulseAudioManager();
  appContext_ = audio::AppContext::Make(loop, *settings_->store,
                                        audio.ok() ? *audio : audio::MakeDevicelessAudioManager());
  // 4. The room context, over the room client at its debug log level (step 9).
  // Its main-display source is the X display's main monitor, as the context's own view of
  // the main display is.
  desktop::XDisplay& display = desktop::XDisplay::Shared();
  auto mainDisplayID = [&display] {
    auto m = display.main();
    return m ? m->id : uint32_t{0};
  };
  room::LoopbackRoom::Settings room_settings;
  room_settings.debugLog = Log;
  room_settings.mainDisplayID = mainDisplayID();
  room_settings.windowSources = [&display] { return WindowCaptureSources(display); };
  auto room = std::make_unique<room::LoopbackRoom>(room_settings);
  room::LoopbackRoom& loopback = *room;
  context::RoomContext::Options options;
  options.log = Log;
  options.screenCaptureAllowed = [&permissions] { return permissions.ScreenRecordingGranted(); };
  options.mainDisplayID = mainDisplayID;
  // One X11 desktop for the viewers' remote control and the desktop-control executor.
  std::shared_ptr<control::DesktopPlatform> desktop =
      std::make_shared<control::XDesktopPlatform>(display);
  options.remoteControlDesktop = desktop;
  pasteboard_ = std::make_unique<browser::Pasteboard>();
  options.setPasteboardString = [pasteboard = pasteboard_.get()](const std::string& text) {
    pasteboard->setString(text);
  };
  roomContext_ = context::RoomContext::Make(loop, *settings_->store, std::move(room), options);
  framePump_ = std::make_unique<FramePump>(loopback, display);
  // The computer-use run control over the context's run fields and share.
  context::RoomContext* ctx = roomContext_.get();
  computeruse::ControlHooks cu;
  cu.isShareActive = [ctx] { return ctx->isCompanionScreenShareActive(); };
  cu.stopShare = [ctx] { return ctx->stopCompanionScreenShare(false); };
  cu.disableRemoteControl = [ctx] { ctx->remoteControlInput.disable(); };
  cu.log = Log;
  cu.makeRunner = computeruse::X11Runners(display, HomeFolder(), base::PrintLine);
  computerUse_ = computeruse::ComputerUseControl::Make(
      loop, std::move(cu), {roomContext_->computerUseTask, roomContext_->computerUseSteering});
  roomContext_->interruptCompanionComputerUse = [control = computerUse_.get()] {
    return control->interrupt();
  };
  // The browser window share of browser-agent runs, on the context's browser fields.
  auto chrome = browser::ChromeWindowShare::Make(roomContext_, BrowserAgentHooks(ctx), {});
  roomContext_->launchChromeAndShareWindow = [chrome](context::ChromeLaunchRequest request) {
    return chrome->launchChromeAndShareWindow(std::move(request));
  };
  // 5. The command server: state "off", no listener, no desktop-control executor.
  companionCommandServer_ =
      std::make_shared<CompanionCommandServer>(permissions, roomContext_, computerUse_);
  // 6. The share-ended hook holds the server weakly.
  roomContext_->onShareEnded = ShareEndedHook(companionCommandServer_);
  // The desktop-control routes, gated on the room context's live share.
  std::weak_ptr<context::RoomContext> weak_context = roomContext_;
  DesktopControlRoutes::Hooks hooks;
  hooks.shareActive = [weak_context] {
    auto r = weak_context.lock();
    return r && r->isCompanionScreenShareActive();
  };
  hooks.makeExecutor = [desktop] { return MakeDesktopControlExecutor(desktop); };
  desktopControlRoutes_ =
      std::make_shared<DesktopControlRoutes>(loop, *companionCommandServer_, std::move(hooks));
  desktopControlRoutes_->Install();
  // 7. The server starts from the command line.
  companionCommandServer_->StartFromCommandLine(args);
  // 8. The accessory policy is the status window's task-bar hint; 9. the room client's
  // debug log was set at step 4; 10. the parts are kept above.
}

}  // namespace velbrook::screenshare
