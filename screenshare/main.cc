// VelbrookScreenShareCompanion: shares the display into a room on command of its parent,
// which drives it over the loopback command server.
#include <signal.h>

#include <string>
#include <vector>

#include "base/mainloop.h"
#include "base/termination.h"
#include "screenshare/app.h"
#include "screenshare/permissions.h"
#include "screenshare/status_window.h"

int main(int argc, char** argv) {
  // Before any thread: SIGTERM and SIGINT end the process through the main loop's exit
  // hooks (a pending settings write), and a reply to a vanished peer must not kill it.
  base::TerminationSignals signals;
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);

  base::MainLoop loop;
  velbrook::screenshare::X11Permissions permissions;
  velbrook::screenshare::LiveKitExample app(loop, args, permissions);
  signals.Start(loop);
  auto window = velbrook::screenshare::StatusWindow::Show();
  loop.Run();
  return 0;
}
