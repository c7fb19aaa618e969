// What the desktop-control executor asks of the desktop: its displays and their pixels,
// the pointer, input trust, running applications and the opener, and the sink that input
// events go to. One Linux implementation over X11 (x_platform.h) and test doubles.
// Implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "screenshare/desktop/display.h"
#include "screenshare/desktop/input/event.h"

namespace velbrook::screenshare::control {

// A display and its bounds in points (global coordinates).
struct DisplayInfo {
  uint32_t id = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;

  // The main display; none without a display.
  virtual std::optional<DisplayInfo> MainDisplay() = 0;
  // Every display that can be captured, in the order the system lists them.
  virtual std::vector<DisplayInfo> Displays() = 0;
  // Pixels per point of the main screen; none without a screen.
  virtual std::optional<double> BackingScale() = 0;
  // The display's pixels with the pointer drawn in, at the display's own pixel size.
  virtual base::Result<desktop::Image> CaptureWithCursor(const DisplayInfo& display) = 0;
  // The pointer's location in points; none when it cannot be read.
  virtual std::optional<input::Point> PointerLocation() = 0;

  // Whether input may be synthesised now, and the request that the user allow it.
  virtual bool AccessibilityTrusted() = 0;
  virtual void PromptAccessibility() = 0;

  // Activates the first running application whose name equals name ignoring case; false
  // when none runs.
  virtual bool ActivateRunningApplication(const std::string& name) = 0;
  // Runs the opener for name and waits for it: its exit status, or the start failure.
  virtual base::Result<int> OpenApplication(const std::string& name) = 0;
  // The pause between looks for a just-opened application.
  virtual void Pause(std::chrono::milliseconds d) = 0;

  virtual input::EventSink& Events() = 0;
};

}  // namespace velbrook::screenshare::control
