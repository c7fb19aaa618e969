// RemoteControlInputController: who in the room may drive the mouse and keyboard of the
// shared display, and that viewer's input messages turned into synthetic events. The
// holder is told through status records whether control is on and whether input can be
// injected at all (Accessibility trust).
//
// The room context makes one with itself and keeps it; it is used on the main loop's
// thread only: by the room's data handler, and by the share's end and a computer-use
// run's start, which switch control off. Events are posted from that thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "screenshare/desktop/control/platform.h"

namespace velbrook::remotecontrol {

inline constexpr std::string_view kSetEnabledType = "velbrook.remote_control.set_enabled";
inline constexpr std::string_view kInputType = "velbrook.remote_control.input";
inline constexpr std::string_view kStatusType = "velbrook.remote_control.status";

// The most characters one "type" message types, and the most names of one keypress.
inline constexpr size_t kMaxTypedCharacters = 1000;
inline constexpr size_t kMaxKeypressNames = 8;

class RemoteControlInputController {
 public:
  using Log = std::function<void(std::string_view)>;
  // A status record and the identity it is for (none: everybody).
  using StatusReporter =
      std::function<void(const base::Json& record, const std::optional<std::string>& identity)>;
  using MessageHandler = std::function<void(const base::Json& message,
                                            const std::optional<std::string>& senderIdentity)>;

  // desktop: the pointer, the main display, the trust check and the event sink; none
  // means input is never trusted and goes nowhere. log: the tagged log lines.
  RemoteControlInputController(std::shared_ptr<screenshare::control::DesktopPlatform> desktop,
                               Log log);
  RemoteControlInputController(const RemoteControlInputController&) = delete;
  RemoteControlInputController& operator=(const RemoteControlInputController&) = delete;

  // One remote-control message of the room from senderIdentity.
  void handle(const base::Json& message, const std::optional<std::string>& senderIdentity,
              bool screenShareActive);
  // Switches remote control off; a holder who had it on gets a status with "enabled" false.
  void disable();

  // --- Fields, in order.
  std::optional<std::string> authorizedIdentity;
  // The missing-trust warning was logged since trust was last seen.
  bool accessibilityWarningLogged = false;
  // The trust value of the last status report.
  std::optional<bool> lastReportedAccessibility;
  bool isEnabled = false;
  // Set when a display share starts; while none, reports go nowhere.
  StatusReporter statusReporter;
  // Takes the room's remote-control messages in place of handle(), for tests and
  // benchmarks of the room's data path; none in the running companion.
  MessageHandler messageHandler;

 private:
  void setEnabled(bool enabled, const std::optional<std::string>& senderIdentity,
                  bool screenShareActive);
  void reportStatus(const std::optional<std::string>& identity, bool accessibilityGranted);
  bool ensureAccessibilityTrusted(bool prompt);
  void perform(const base::Json& message);
  void moveMouseBy(double deltaX, double deltaY);
  void moveMouseToFraction(double x, double y);
  void click(screenshare::input::MouseButton button);
  void scroll(double deltaX, double deltaY);

  // The actions' helpers, called only with a desktop.
  // The main display's bounds now; all zero without one.
  screenshare::control::DisplayInfo displayBounds();
  // Where the pointer is, or the centre of bounds when that cannot be read.
  screenshare::input::Point pointerOr(const screenshare::control::DisplayInfo& bounds);

  const std::shared_ptr<screenshare::control::DesktopPlatform> desktop_;
  const Log log_;
};

}  // namespace velbrook::remotecontrol
