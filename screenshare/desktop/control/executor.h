// VelbrookDesktopControlExecutor: screenshots scaled to a width a model can use, mouse
// and keyboard actions given in that screenshot's pixel space, the pointer in the same
// space, and opening applications by name, for the desktop-control routes.
//
// Made once per process by the command server and kept. Its calls may come from any
// thread; lastScreenshotSize is read and written as one unit under the executor's lock,
// so a reader sees either the old or the new size.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "screenshare/desktop/control/platform.h"

namespace velbrook::screenshare::control {

// The descriptions the routes pass on. An invalid action or an unknown application is
// one of the first two with the detail in the message.
extern const base::Error kInvalidAction;
extern const base::Error kAppNotFound;
extern const base::Error kScreenshotFailed;
extern const base::Error kAccessibilityNotTrusted;

inline constexpr int kMaxScreenshotWidth = 1372;

struct Screenshot {
  std::string base64_png;
  int width = 0;
  int height = 0;
};

struct CursorPosition {
  int64_t x = 0;
  int64_t y = 0;
};

struct ScreenshotSize {
  double width = 0;
  double height = 0;
};

class DesktopControlExecutor {
 public:
  // displayID is the main display now and the coordinate space its bounds in points.
  explicit DesktopControlExecutor(DesktopPlatform& platform);
  DesktopControlExecutor(const DesktopControlExecutor&) = delete;
  DesktopControlExecutor& operator=(const DesktopControlExecutor&) = delete;

  base::Result<Screenshot> CaptureScreenshot();
  base::Error Perform(const base::Json& action);
  CursorPosition cursorPosition();
  base::Error OpenApplication(const std::string& name);

  uint32_t displayID() const { return display_id_; }
  ScreenshotSize lastScreenshotSize() const;

 private:
  std::optional<DisplayInfo> Bounds();
  base::Result<input::Point> PointFrom(const base::Json& action);

  DesktopPlatform& platform_;
  const uint32_t display_id_;
  mutable std::mutex mu_;
  ScreenshotSize last_screenshot_size_;  // guarded by mu_
};

}  // namespace velbrook::screenshare::control
