#include "screenshare/desktop/input/primitives.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/format.h"
#include "screenshare/desktop/input/keys.h"

namespace velbrook::screenshare::input {
namespace {

std::string Upper(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void PostKey(EventSink& sink, EventType type, uint16_t code, uint64_t flags, char32_t text = 0) {
  InputEvent e;
  e.type = type;
  e.key_code = code;
  e.flags = flags;
  e.text = text;
  sink.Post(e);
}

InputEvent MouseEvent(EventType type, Point at, MouseButton button) {
  InputEvent e;
  e.type = type;
  e.location = at;
  e.button = button;
  return e;
}

EventType DownType(MouseButton b) {
  switch (b) {
    case MouseButton::kRight:
      return EventType::kRightMouseDown;
    case MouseButton::kCenter:
      return EventType::kOtherMouseDown;
    case MouseButton::kLeft:
      break;
  }
  return EventType::kLeftMouseDown;
}

EventType UpType(MouseButton b) {
  switch (b) {
    case MouseButton::kRight:
      return EventType::kRightMouseUp;
    case MouseButton::kCenter:
      return EventType::kOtherMouseUp;
    case MouseButton::kLeft:
      break;
  }
  return EventType::kLeftMouseUp;
}

}  // namespace

void WithModifierKeys(EventSink& sink, const std::vector<std::string>& names,
                      const std::function<void()>& perform) {
  std::vector<uint16_t> codes;
  for (const auto& name : names) {
    if (auto m = ModifierForName(Upper(name))) codes.push_back(m->key_code);
  }
  for (uint16_t c : codes) PostKey(sink, EventType::kKeyDown, c, kFlagNone);
  if (perform) perform();
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) {
    PostKey(sink, EventType::kKeyUp, *it, kFlagNone);
  }
}

void Keypress(EventSink& sink, const std::vector<std::string>& names, bool trim_names) {
  std::vector<uint16_t> modifiers;
  std::vector<uint16_t> keys;
  uint64_t flags = kFlagNone;
  for (const auto& raw : names) {
    const std::string name = Upper(trim_names ? base::TrimASCIISpace(raw) : std::string_view(raw));
    if (auto m = ModifierForName(name)) {
      modifiers.push_back(m->key_code);
      flags |= m->flag;
    } else if (auto code = KeyCodeFor(name)) {
      keys.push_back(*code);
    }
  }
  for (uint16_t m : modifiers) PostKey(sink, EventType::kKeyDown, m, flags);
  for (uint16_t k : keys) {
    PostKey(sink, EventType::kKeyDown, k, flags);
    PostKey(sink, EventType::kKeyUp, k, flags);
  }
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
    PostKey(sink, EventType::kKeyUp, *it, kFlagNone);
  }
}

void TypeText(EventSink& sink, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const size_t len = base::DecodeRune(text.substr(i), &c);
    if (len == 0) c = 0xfffd;
    i += len == 0 ? 1 : len;
    PostKey(sink, EventType::kKeyDown, 0, kFlagNone, c);
    PostKey(sink, EventType::kKeyUp, 0, kFlagNone, c);
  }
}

void MoveMouse(EventSink& sink, Point to) {
  sink.Post(MouseEvent(EventType::kMouseMoved, to, MouseButton::kLeft));
}

void Click(EventSink& sink, Point at, MouseButton button, int64_t click_count) {
  MoveMouse(sink, at);
  const int64_t pairs = std::max<int64_t>(click_count, 1);
  for (int64_t n = 0; n < pairs; ++n) {
    InputEvent down = MouseEvent(DownType(button), at, button);
    down.click_state = click_count;
    sink.Post(down);
    InputEvent up = MouseEvent(UpType(button), at, button);
    up.click_state = click_count;
    sink.Post(up);
  }
}

void PressAndRelease(EventSink& sink, Point at, MouseButton button) {
  sink.Post(MouseEvent(DownType(button), at, button));
  sink.Post(MouseEvent(UpType(button), at, button));
}

void Drag(EventSink& sink, const std::vector<Point>& points) {
  if (points.empty()) return;
  MoveMouse(sink, points.front());
  sink.Post(MouseEvent(EventType::kLeftMouseDown, points.front(), MouseButton::kLeft));
  for (size_t i = 1; i < points.size(); ++i) {
    sink.Post(MouseEvent(EventType::kLeftMouseDragged, points[i], MouseButton::kLeft));
  }
  sink.Post(MouseEvent(EventType::kLeftMouseUp, points.back(), MouseButton::kLeft));
}

int32_t WheelValue(double amount) {
  if (!std::isfinite(amount)) return 0;
  constexpr double kMin = std::numeric_limits<int32_t>::min();
  constexpr double kMax = std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp(std::round(amount), kMin, kMax));
}

void PostScrollWheel(EventSink& sink, int32_t vertical, int32_t horizontal) {
  InputEvent e;
  e.type = EventType::kScrollWheel;
  e.wheel1 = vertical;
  e.wheel2 = horizontal;
  sink.Post(e);
}

void Scroll(EventSink& sink, double delta_x, double delta_y) {
  PostScrollWheel(sink, WheelValue(delta_y / -10), WheelValue(delta_x / -10));
}

}  // namespace velbrook::screenshare::input
