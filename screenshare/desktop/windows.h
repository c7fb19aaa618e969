// The top-level windows of the display, as window capture sources: the window manager's
// client list (_NET_CLIENT_LIST), else the root window's children. Reads go through the
// display layer's one serialised connection, so this may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "screenshare/desktop/display.h"

namespace velbrook::desktop {

struct WindowSource {
  uint64_t windowId = 0;
  std::optional<std::string> title;  // _NET_WM_NAME, else WM_NAME
  bool isOnScreen = false;           // mapped and viewable
  std::optional<pid_t> pid;          // _NET_WM_PID
  std::string applicationId;         // the class of WM_CLASS
  Rect frame;                        // in root coordinates
};

// The windows in stacking order of the list; those whose _NET_WM_PID is exclude_pid
// (the companion's own) are left out. Empty without a display.
std::vector<WindowSource> ListWindows(XDisplay& display, pid_t exclude_pid);

// The part of a viewable window that lies on the screen, in root coordinates; none when
// the window is gone, not viewable or off the screen, or without a display.
std::optional<Rect> VisibleFrame(XDisplay& display, uint64_t windowId);

}  // namespace velbrook::desktop
