#include "screenshare/desktop/input/xtest_sink.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "screenshare/desktop/input/keys.h"

namespace velbrook::screenshare::input {
namespace {

// Enough codes in rotation that a client which reads the key map late still finds each
// character's mapping in place.
constexpr size_t kSpareKeys = 16;

unsigned XButton(MouseButton b) {
  switch (b) {
    case MouseButton::kRight:
      return 3;
    case MouseButton::kCenter:
      return 2;
    case MouseButton::kLeft:
      break;
  }
  return 1;
}

int Pixel(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(std::round(v), -1e6, 1e6));
}

void WheelClicks(::Display* d, int32_t value, unsigned negative_button, unsigned positive_button) {
  if (value == 0) return;
  const int64_t magnitude = std::abs(static_cast<int64_t>(value));
  const int64_t clicks = std::clamp<int64_t>(magnitude / 10, 1, kMaxWheelClicks);
  const unsigned button = value < 0 ? negative_button : positive_button;
  for (int64_t i = 0; i < clicks; ++i) {
    XTestFakeButtonEvent(d, button, True, CurrentTime);
    XTestFakeButtonEvent(d, button, False, CurrentTime);
  }
}

}  // namespace

XTestSink::XTestSink(desktop::XDisplay& display) : display_(display) {}

void XTestSink::Post(const InputEvent& event) {
  display_.With([&](::Display* d) { PostLocked(d, event); });
}

void XTestSink::FindSpareKeysLocked(::Display* d) {
  checked_ = true;
  int ev = 0, err = 0, major = 0, minor = 0;
  has_xtest_ = XTestQueryExtension(d, &ev, &err, &major, &minor);
  if (!has_xtest_) return;
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  int per_code = 0;
  KeySym* map =
      XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  if (map == nullptr) return;
  // Codes without any keysym, from the top, where no physical key sits.
  for (int code = max_code; code >= min_code && spare_.size() < kSpareKeys; --code) {
    const KeySym* syms = map + static_cast<size_t>(code - min_code) * per_code;
    if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; })) {
      spare_.push_back({static_cast<uint8_t>(code), 0});
    }
  }
  XFree(map);
}

void XTestSink::TypeLocked(::Display* d, char32_t text, bool press) {
  if (spare_.empty()) return;
  if (!press) {
    // The key that the press mapped; it keeps its mapping until its turn comes again.
    for (const auto& key : spare_) {
      if (key.text == text) {
        XTestFakeKeyEvent(d, key.code, False, CurrentTime);
        return;
      }
    }
    return;
  }
  const uint32_t keysym = KeysymForCharacter(text);
  if (keysym == 0) return;
  SpareKey& key = spare_[next_spare_];
  next_spare_ = (next_spare_ + 1) % spare_.size();
  // The keysym in both columns of the first group, so no level or case rule changes it.
  KeySym syms[2] = {keysym, keysym};
  XChangeKeyboardMapping(d, key.code, 2, syms, 1);
  key.text = text;
  XTestFakeKeyEvent(d, key.code, True, CurrentTime);
}

void XTestSink::PostLocked(::Display* d, const InputEvent& e) {
  if (!checked_) FindSpareKeysLocked(d);
  if (!has_xtest_) return;
  switch (e.type) {
    case EventType::kMouseMoved:
    case EventType::kLeftMouseDragged:
      XTestFakeMotionEvent(d, -1, Pixel(e.location.x), Pixel(e.location.y), CurrentTime);
      break;
    case EventType::kLeftMouseDown:
    case EventType::kRightMouseDown:
    case EventType::kOtherMouseDown:
      XTestFakeButtonEvent(d, XButton(e.button), True, CurrentTime);
      break;
    case EventType::kLeftMouseUp:
    case EventType::kRightMouseUp:
    case EventType::kOtherMouseUp:
      XTestFakeButtonEvent(d, XButton(e.button), False, CurrentTime);
      break;
    case EventType::kKeyDown:
    case EventType::kKeyUp: {
      const bool press = e.type == EventType::kKeyDown;
      if (e.text != 0) {
        TypeLocked(d, e.text, press);
        break;
      }
      const uint32_t keysym = KeysymForKeyCode(e.key_code);
      const KeyCode code = keysym == 0 ? 0 : XKeysymToKeycode(d, keysym);
      if (code == 0) return;
      XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime);
      break;
    }
    case EventType::kScrollWheel:
      WheelClicks(d, e.wheel1, 5, 4);
      WheelClicks(d, e.wheel2, 7, 6);
      break;
  }
  XFlush(d);
}

}  // namespace velbrook::screenshare::input
