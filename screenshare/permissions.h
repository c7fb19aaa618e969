// Whether the companion may capture the screen and inject input now, asked without
// prompting the user. Implementations are safe to call from any thread (the command
// server's connection threads ask it).
#pragma once

namespace velbrook::screenshare {

class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  virtual bool ScreenRecordingGranted() const = 0;
  virtual bool AccessibilityGranted() const = 0;
};

// Nothing can capture or inject yet in this build: neither is granted.
class NoPermissions final : public PermissionProbe {
 public:
  bool ScreenRecordingGranted() const override { return false; }
  bool AccessibilityGranted() const override { return false; }
};

}  // namespace velbrook::screenshare
