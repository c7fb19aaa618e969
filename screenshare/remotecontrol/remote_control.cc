#include "screenshare/remotecontrol/remote_control.h"

#include <algorithm>
#include <cmath>

#include "base/unicode.h"
#include "screenshare/desktop/input/actions.h"
#include "screenshare/desktop/input/primitives.h"

namespace velbrook::remotecontrol {
namespace {

using screenshare::control::DisplayInfo;
using screenshare::input::Point;

constexpr double kMaxMoveDelta = 90;
constexpr double kMoveGain = 1.35;
constexpr double kScrollGain = -2.4;
constexpr double kMaxScrollPixels = 180;

constexpr char kAccessibilityCode[] = "accessibility_permission_required";
constexpr char kAccessibilityDetail[] =
    "Allow Accessibility for VelbrookScreenShareCompanion on the Mac (System Settings > "
    "Privacy & Security > Accessibility), then try again.";

// A value that is not finite (the texts "nan" and "inf" read as such) counts as 0, as the
// wheel values of the input primitives do.
double FiniteOrZero(double v) { return std::isfinite(v) ? v : 0; }

// v within [lo, hi], for a finite v.
double Within(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// A point kept on the display: x in [least x, greatest x - 1], y alike.
Point OnDisplay(Point p, const DisplayInfo& b) {
  return {Within(p.x, b.x, std::max(b.x, b.x + b.width - 1)),
          Within(p.y, b.y, std::max(b.y, b.y + b.height - 1))};
}

const std::string* TextMember(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

RemoteControlInputController::RemoteControlInputController(
    std::shared_ptr<screenshare::control::DesktopPlatform> desktop, Log log)
    : desktop_(std::move(desktop)), log_(log ? std::move(log) : [](std::string_view) {}) {}

void RemoteControlInputController::handle(const base::Json& message,
                                          const std::optional<std::string>& senderIdentity,
                                          bool screenShareActive) {
  if (!message.is_object() || message.empty()) return;
  const std::string* type = TextMember(message, "type");
  if (!type) return;
  if (*type == kSetEnabledType) {
    auto enabled = message.find("enabled");
    setEnabled(enabled != message.end() && enabled->is_boolean() && enabled->get<bool>(),
               senderIdentity, screenShareActive);
    return;
  }
  if (*type != kInputType) return;
  if (!screenShareActive) {
    log_("remote-control input ignored because screen share is inactive");
    disable();
    return;
  }
  if (!isEnabled || !authorizedIdentity || senderIdentity != authorizedIdentity) {
    log_("remote-control input ignored because sender is not authorized");
    return;
  }
  const bool trusted = ensureAccessibilityTrusted(false);
  if (lastReportedAccessibility != trusted) reportStatus(authorizedIdentity, trusted);
  if (!trusted) return;
  perform(message);
}

// Runs only once trust was seen, which needs a desktop.
void RemoteControlInputController::perform(const base::Json& message) {
  namespace input = screenshare::input;
  const std::string* action = TextMember(message, "action");
  const std::string_view name = action ? std::string_view(*action) : std::string_view();
  if (name == "move") {
    moveMouseBy(input::Double(message, "deltaX"), input::Double(message, "deltaY"));
  } else if (name == "move_to") {
    moveMouseToFraction(input::Double(message, "x"), input::Double(message, "y"));
  } else if (name == "click") {
    click(input::MouseButtonOf(message));
  } else if (name == "scroll") {
    scroll(input::Double(message, "deltaX"), input::Double(message, "deltaY"));
  } else if (name == "type") {
    const std::string* text = TextMember(message, "text");
    if (text) {
      input::TypeText(desktop_->Events(),
                      base::unicode::FirstCharacters(*text, kMaxTypedCharacters));
    }
  } else if (name == "keypress") {
    std::vector<std::string> keys = input::StringArray(message, "keys");
    if (keys.size() > kMaxKeypressNames) keys.resize(kMaxKeypressNames);
    input::Keypress(desktop_->Events(), keys);
  } else {
    log_("remote-control unsupported action=" + std::string(action ? name : "unknown"));
  }
}

void RemoteControlInputController::setEnabled(bool enabled,
                                              const std::optional<std::string>& senderIdentity,
                                              bool screenShareActive) {
  if (enabled) {
    if (!screenShareActive) {
      log_("remote-control enable ignored because screen share is inactive");
      disable();
      return;
    }
    if (!senderIdentity || senderIdentity->empty()) {
      log_("remote-control enable ignored because sender identity is missing");
      return;
    }
    // Whoever held control before loses it without a message.
    authorizedIdentity = senderIdentity;
    isEnabled = true;
    const bool trusted = ensureAccessibilityTrusted(true);
    log_("remote-control enabled sender=" + *senderIdentity +
         " accessibilityTrusted=" + (trusted ? "true" : "false"));
    reportStatus(senderIdentity, trusted);
    return;
  }
  if (authorizedIdentity && senderIdentity != authorizedIdentity) return;
  disable();
  log_("remote-control disabled");
}

void RemoteControlInputController::disable() {
  const std::optional<std::string> holder = authorizedIdentity;
  const bool wasEnabled = isEnabled;
  authorizedIdentity.reset();
  isEnabled = false;
  lastReportedAccessibility.reset();
  if (wasEnabled) reportStatus(holder, ensureAccessibilityTrusted(false));
}

void RemoteControlInputController::reportStatus(const std::optional<std::string>& identity,
                                                bool accessibilityGranted) {
  lastReportedAccessibility = accessibilityGranted;
  base::Json record = {{"type", kStatusType},
                       {"enabled", isEnabled},
                       {"accessibilityGranted", accessibilityGranted}};
  if (!accessibilityGranted) {
    record["code"] = kAccessibilityCode;
    record["detail"] = kAccessibilityDetail;
  }
  if (statusReporter) statusReporter(record, identity);
}

bool RemoteControlInputController::ensureAccessibilityTrusted(bool prompt) {
  if (desktop_ && desktop_->AccessibilityTrusted()) {
    accessibilityWarningLogged = false;
    return true;
  }
  if (prompt && desktop_) desktop_->PromptAccessibility();
  if (!accessibilityWarningLogged) {
    log_(
        "remote-control input blocked: Accessibility permission is required for mouse and "
        "keyboard control");
    accessibilityWarningLogged = true;
  }
  return false;
}

DisplayInfo RemoteControlInputController::displayBounds() {
  return desktop_->MainDisplay().value_or(DisplayInfo{});
}

Point RemoteControlInputController::pointerOr(const DisplayInfo& bounds) {
  if (auto at = desktop_->PointerLocation()) return *at;
  return {bounds.x + bounds.width / 2, bounds.y + bounds.height / 2};
}

void RemoteControlInputController::moveMouseBy(double deltaX, double deltaY) {
  const DisplayInfo bounds = displayBounds();
  const Point from = pointerOr(bounds);
  const double dx = Within(FiniteOrZero(deltaX), -kMaxMoveDelta, kMaxMoveDelta);
  const double dy = Within(FiniteOrZero(deltaY), -kMaxMoveDelta, kMaxMoveDelta);
  screenshare::input::MoveMouse(
      desktop_->Events(), OnDisplay({from.x + dx * kMoveGain, from.y + dy * kMoveGain}, bounds));
}

void RemoteControlInputController::moveMouseToFraction(double x, double y) {
  const DisplayInfo b = displayBounds();
  const double fx = Within(FiniteOrZero(x), 0, 1);
  const double fy = Within(FiniteOrZero(y), 0, 1);
  screenshare::input::MoveMouse(desktop_->Events(),
                                OnDisplay({b.x + fx * b.width, b.y + fy * b.height}, b));
}

void RemoteControlInputController::click(screenshare::input::MouseButton button) {
  screenshare::input::PressAndRelease(desktop_->Events(), pointerOr(displayBounds()), button);
}

void RemoteControlInputController::scroll(double deltaX, double deltaY) {
  auto wheel = [](double delta) {
    return screenshare::input::WheelValue(
        Within(FiniteOrZero(delta) * kScrollGain, -kMaxScrollPixels, kMaxScrollPixels));
  };
  screenshare::input::PostScrollWheel(desktop_->Events(), wheel(deltaY), wheel(deltaX));
}

}  // namespace velbrook::remotecontrol
