// Whether the companion may capture the screen and inject input now, asked without
// prompting the user. Implementations are safe to call from any thread (the command
// server's connection threads ask it).
#pragma once

#include "screenshare/desktop/display.h"

namespace velbrook::screenshare {

class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  virtual bool ScreenRecordingGranted() const = 0;
  virtual bool AccessibilityGranted() const = 0;
};

// The real conditions on X11 (there is no consent store and no prompt): Screen Recording
// is granted while the display is open and its root can be read, Accessibility while the
// display has XTEST.
class X11Permissions final : public PermissionProbe {
 public:
  explicit X11Permissions(desktop::XDisplay& display = desktop::XDisplay::Shared())
      : display_(display) {}
  bool ScreenRecordingGranted() const override { return desktop::CanCaptureScreen(display_); }
  bool AccessibilityGranted() const override { return desktop::CanSynthesizeInput(display_); }

 private:
  desktop::XDisplay& display_;
};

// Neither is granted (tests of the routes' refusals).
class NoPermissions final : public PermissionProbe {
 public:
  bool ScreenRecordingGranted() const override { return false; }
  bool AccessibilityGranted() const override { return false; }
};

}  // namespace velbrook::screenshare
