// The companion's one status window: "Velbrook Screen Share Companion" over a caption,
// 320 px wide with a 16 px inset, no decorations, kept off the task bar. The app hides
// itself as soon as the window has been shown, so it is unmapped right after its first map.
//
// Owned by the app's main thread for the life of the process.
#pragma once

#include <memory>

namespace velbrook::screenshare {

class StatusWindow {
 public:
  // The window on the display named by $DISPLAY; none when that is unset or unreachable.
  static std::unique_ptr<StatusWindow> Show();
  StatusWindow(const StatusWindow&) = delete;
  StatusWindow& operator=(const StatusWindow&) = delete;
  ~StatusWindow();

 private:
  struct X;
  explicit StatusWindow(std::unique_ptr<X> x);
  std::unique_ptr<X> x_;
};

}  // namespace velbrook::screenshare
