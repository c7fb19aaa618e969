// The desktop of an X11 session for the desktop-control executor, on the display layer's
// shared connection: the RandR monitors as displays, captures with the XFixes cursor drawn
// in, the pointer by XQueryPointer, input trust as the display layer's XTEST probe (there
// is nothing to prompt for), applications as the owners (_NET_WM_PID) of top-level
// windows named by their WM_CLASS class, activated through _NET_ACTIVE_WINDOW or else
// raised and focused, and an opener program run with the name (gtk-launch).
//
// Safe from any thread: every X call takes the display layer's lock.
#pragma once

#include <string>

#include "screenshare/desktop/control/platform.h"
#include "screenshare/desktop/input/xtest_sink.h"

namespace velbrook::screenshare::control {

class XDesktopPlatform final : public DesktopPlatform {
 public:
  // scale: the backing scale reported (1 on X11; a test may fake another). opener: the
  // program that opens an application given its name as the one argument.
  explicit XDesktopPlatform(desktop::XDisplay& display, double scale = 1,
                            std::string opener = "gtk-launch");

  std::optional<DisplayInfo> MainDisplay() override;
  std::vector<DisplayInfo> Displays() override;
  std::optional<double> BackingScale() override;
  base::Result<desktop::Image> CaptureWithCursor(const DisplayInfo& display) override;
  std::optional<input::Point> PointerLocation() override;
  bool AccessibilityTrusted() override;
  void PromptAccessibility() override {}
  bool ActivateRunningApplication(const std::string& name) override;
  base::Result<int> OpenApplication(const std::string& name) override;
  void Pause(std::chrono::milliseconds d) override;
  input::EventSink& Events() override { return sink_; }

 private:
  desktop::XDisplay& display_;
  const double scale_;
  const std::string opener_;
  input::XTestSink sink_;
};

}  // namespace velbrook::screenshare::control
