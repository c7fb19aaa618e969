#include "screenshare/app.h"

#include "screenshare/log.h"

namespace velbrook::screenshare {

LiveKitExample::LiveKitExample(const std::vector<std::string>& args,
                               const PermissionProbe& permissions) {
  // 1. The log file first, so that every later line goes to it.
  CompanionFileLogging::InstallFromCommandLine(args);
  // 2. The settings store, 3. the audio settings object and 4. the room context come
  // with the settings and room parts.
  // 5. The command server: state "off", no listener, no desktop-control executor.
  companionCommandServer_ = std::make_shared<CompanionCommandServer>(permissions);
  // 6. The share-ended hook holds the server weakly.
  onShareEnded_ = ShareEndedHook(companionCommandServer_);
  // 7. The server starts from the command line.
  companionCommandServer_->StartFromCommandLine(args);
  // 8. The accessory policy is the status window's task-bar hint; 9. the room client's
  // debug logging is the loopback room's own; 10. the parts are kept above.
}

}  // namespace velbrook::screenshare
