// The event sink that drives the X server through XTEST, on the display layer's shared
// connection. Points are pixels (the scale is 1); buttons left, right and centre are X
// buttons 1, 3 and 2; virtual key codes go through their keysyms to the server's key
// codes; pixel wheels become clicks of buttons 4/5 (vertical) and 6/7 (horizontal), one
// click per 10 pixels and at least one for a value other than 0. XTEST carries neither
// click state nor flags: the server derives modifiers from the held keys and double clicks
// from timing. A typed character is its keysym mapped onto a spare key code.
//
// Used by one thread at a time (the thread that runs a primitive); each event takes the
// connection's lock. Without a display or without XTEST events are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "screenshare/desktop/display.h"
#include "screenshare/desktop/input/event.h"

namespace velbrook::screenshare::input {

// The most wheel clicks one event makes, so a huge amount cannot stall the caller.
inline constexpr int kMaxWheelClicks = 1000;

class XTestSink final : public EventSink {
 public:
  explicit XTestSink(desktop::XDisplay& display);
  XTestSink(const XTestSink&) = delete;
  XTestSink& operator=(const XTestSink&) = delete;

  void Post(const InputEvent& event) override;

 private:
  // A spare key code and the character it types now (0: not mapped yet).
  struct SpareKey {
    uint8_t code = 0;
    char32_t text = 0;
  };

  void PostLocked(::Display* d, const InputEvent& event);
  void TypeLocked(::Display* d, char32_t text, bool press);
  void FindSpareKeysLocked(::Display* d);

  desktop::XDisplay& display_;
  bool checked_ = false;  // XTEST and the spare codes were looked up
  bool has_xtest_ = false;
  std::vector<SpareKey> spare_;
  size_t next_spare_ = 0;
};

}  // namespace velbrook::screenshare::input
