#include "screenshare/desktop/control/executor.h"

#include <algorithm>
#include <cmath>

#include "base/encoding.h"
#include "screenshare/desktop/control/image.h"
#include "screenshare/desktop/input/actions.h"
#include "screenshare/desktop/input/primitives.h"
#include "screenshare/desktop/png.h"

namespace velbrook::screenshare::control {

const base::Error kInvalidAction = base::Error::New("Invalid desktop-control action");
const base::Error kAppNotFound = base::Error::New("No application could be opened.");
const base::Error kScreenshotFailed = base::Error::New(
    "Unable to capture the macOS display screenshot. Check the Screen Recording permission for "
    "the Velbrook companion.");
const base::Error kAccessibilityNotTrusted = base::Error::New(
    "Accessibility permission is required before the companion can click or type. Grant it in "
    "System Settings > Privacy & Security > Accessibility, then retry.");

namespace {

constexpr int kOpenLooks = 20;
constexpr std::chrono::milliseconds kOpenLookPause{250};

base::Error InvalidAction(std::string_view detail) {
  return base::WrapMessage(kInvalidAction,
                           "Invalid desktop-control action: " + std::string(detail));
}

const base::Json* Member(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

DesktopControlExecutor::DesktopControlExecutor(DesktopPlatform& platform)
    : platform_(platform), display_id_([&] {
        auto main = platform.MainDisplay();
        return main ? main->id : 0u;
      }()) {
  if (auto main = platform.MainDisplay()) {
    last_screenshot_size_ = {main->width, main->height};
  }
}

ScreenshotSize DesktopControlExecutor::lastScreenshotSize() const {
  std::lock_guard lock(mu_);
  return last_screenshot_size_;
}

std::optional<DisplayInfo> DesktopControlExecutor::Bounds() {
  for (const auto& d : platform_.Displays()) {
    if (d.id == display_id_) return d;
  }
  return std::nullopt;
}

base::Result<Screenshot> DesktopControlExecutor::CaptureScreenshot() {
  const std::vector<DisplayInfo> displays = platform_.Displays();
  if (displays.empty()) return kScreenshotFailed;
  const DisplayInfo* display = &displays.front();
  for (const auto& d : displays) {
    if (d.id == display_id_) {
      display = &d;
      break;
    }
  }
  const double scale = platform_.BackingScale().value_or(2);
  const double factor = std::min(1.0, kMaxScreenshotWidth / (scale * display->width));
  const double width = std::round(scale * display->width * factor);
  const double height = std::round(scale * display->height * factor);
  if (!(width >= 1 && height >= 1 && width <= 1e5 && height <= 1e5)) return kScreenshotFailed;

  VB_ASSIGN_OR_RETURN(desktop::Image captured, platform_.CaptureWithCursor(*display));
  const desktop::Image scaled =
      ScaleByAreaAverage(captured, static_cast<int>(width), static_cast<int>(height));
  auto png = desktop::EncodePNG(scaled);
  if (!png.ok()) return kScreenshotFailed;
  {
    std::lock_guard lock(mu_);
    last_screenshot_size_ = {static_cast<double>(scaled.width), static_cast<double>(scaled.height)};
  }
  return Screenshot{base::Base64Encode(*png), scaled.width, scaled.height};
}

base::Result<input::Point> DesktopControlExecutor::PointFrom(const base::Json& action) {
  const base::Json* xv = Member(action, "x");
  const base::Json* yv = Member(action, "y");
  std::optional<double> x = xv ? input::NumberValue(*xv) : std::nullopt;
  std::optional<double> y = yv ? input::NumberValue(*yv) : std::nullopt;
  if (!x || !y) return InvalidAction("missing x/y coordinates");
  const DisplayInfo b = Bounds().value_or(DisplayInfo{});
  const ScreenshotSize size = lastScreenshotSize();
  // Multiplied first, so a screenshot at the display's own size maps exactly.
  return input::Point{b.x + *x * b.width / std::max(size.width, 1.0),
                      b.y + *y * b.height / std::max(size.height, 1.0)};
}

base::Error DesktopControlExecutor::Perform(const base::Json& action) {
  const base::Json* type_value = action.is_object() ? Member(action, "type") : nullptr;
  if (!type_value || !type_value->is_string()) return InvalidAction("missing type");
  if (!platform_.AccessibilityTrusted()) {
    platform_.PromptAccessibility();
    if (!platform_.AccessibilityTrusted()) return kAccessibilityNotTrusted;
  }
  const std::string& type = type_value->get_ref<const std::string&>();
  input::EventSink& events = platform_.Events();

  if (type == "left_click" || type == "double_click" || type == "right_click") {
    VB_ASSIGN_OR_RETURN(input::Point at, PointFrom(action));
    const auto button =
        type == "right_click" ? input::MouseButton::kRight : input::MouseButton::kLeft;
    input::Click(events, at, button, type == "double_click" ? 2 : 1);
    return {};
  }
  if (type == "mouse_move") {
    VB_ASSIGN_OR_RETURN(input::Point at, PointFrom(action));
    input::MoveMouse(events, at);
    return {};
  }
  if (type == "type") {
    const base::Json* text = Member(action, "text");
    if (!text || !text->is_string()) return InvalidAction("type requires text");
    input::TypeText(events, text->get_ref<const std::string&>());
    return {};
  }
  if (type == "key") {
    const base::Json* combo = Member(action, "combo");
    if (!combo || !combo->is_string() || combo->get_ref<const std::string&>().empty()) {
      return InvalidAction("key requires combo");
    }
    std::vector<std::string> parts;
    std::string_view rest = combo->get_ref<const std::string&>();
    while (!rest.empty()) {
      const size_t plus = rest.find('+');
      std::string_view part = rest.substr(0, plus);
      if (!part.empty()) parts.emplace_back(part);
      if (plus == std::string_view::npos) break;
      rest.remove_prefix(plus + 1);
    }
    input::Keypress(events, parts, /*trim_names=*/true);
    return {};
  }
  if (type == "scroll") {
    VB_ASSIGN_OR_RETURN(input::Point at, PointFrom(action));
    const base::Json* amount_value = Member(action, "amount");
    double amount = 120;
    if (amount_value && amount_value->is_number_integer()) {
      amount = std::max(amount_value->get<double>(), 1.0) * 40;
    }
    const base::Json* direction_value = Member(action, "direction");
    const std::string direction = direction_value && direction_value->is_string()
                                      ? direction_value->get<std::string>()
                                      : std::string();
    double dx = 0, dy = 0;
    if (direction == "up") {
      dy = -amount;
    } else if (direction == "left") {
      dx = -amount;
    } else if (direction == "right") {
      dx = amount;
    } else {
      dy = amount;
    }
    input::MoveMouse(events, at);
    input::Scroll(events, dx, dy);
    return {};
  }
  return InvalidAction("unsupported type " + type);
}

CursorPosition DesktopControlExecutor::cursorPosition() {
  const DisplayInfo b = Bounds().value_or(DisplayInfo{});
  // A display without area (gone, say) has no place to map the pointer onto.
  if (!(b.width > 0 && b.height > 0)) return {0, 0};
  const input::Point at =
      platform_.PointerLocation().value_or(input::Point{b.x + b.width / 2, b.y + b.height / 2});
  const ScreenshotSize size = lastScreenshotSize();
  auto scaled = [](double v) {
    return std::isfinite(v) ? static_cast<int64_t>(std::clamp(std::round(v), -9e15, 9e15)) : 0;
  };
  return {scaled((at.x - b.x) * size.width / b.width),
          scaled((at.y - b.y) * size.height / b.height)};
}

base::Error DesktopControlExecutor::OpenApplication(const std::string& name) {
  if (platform_.ActivateRunningApplication(name)) return {};
  VB_ASSIGN_OR_RETURN(int status, platform_.OpenApplication(name));
  if (status != 0) {
    return base::WrapMessage(kAppNotFound,
                             "No application named \"" + name + "\" could be opened.");
  }
  for (int look = 0; look < kOpenLooks; ++look) {
    if (platform_.ActivateRunningApplication(name)) return {};
    platform_.Pause(kOpenLookPause);
  }
  return {};
}

}  // namespace velbrook::screenshare::control
