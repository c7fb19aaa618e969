// Builders of expected input events and their comparison with readable failures, for the
// tests of the primitives and of their callers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screenshare/desktop/input/event.h"

namespace velbrook::screenshare::input::testing::events {

inline InputEvent Key(EventType type, uint16_t code, uint64_t flags, char32_t text = 0) {
  InputEvent e;
  e.type = type;
  e.key_code = code;
  e.flags = flags;
  e.text = text;
  return e;
}
inline InputEvent Down(uint16_t code, uint64_t flags = kFlagNone) {
  return Key(EventType::kKeyDown, code, flags);
}
inline InputEvent Up(uint16_t code, uint64_t flags = kFlagNone) {
  return Key(EventType::kKeyUp, code, flags);
}
inline InputEvent Mouse(EventType type, double x, double y, MouseButton b = MouseButton::kLeft,
                        int64_t clicks = 0) {
  InputEvent e;
  e.type = type;
  e.location = {x, y};
  e.button = b;
  e.click_state = clicks;
  return e;
}
inline InputEvent Wheel(int32_t vertical, int32_t horizontal) {
  InputEvent e;
  e.type = EventType::kScrollWheel;
  e.wheel1 = vertical;
  e.wheel2 = horizontal;
  return e;
}

inline std::string Describe(const InputEvent& e) {
  return "type=" + std::to_string(static_cast<int>(e.type)) +
         " at=" + std::to_string(e.location.x) + "," + std::to_string(e.location.y) +
         " button=" + std::to_string(static_cast<int>(e.button)) +
         " clicks=" + std::to_string(e.click_state) + " flags=" + std::to_string(e.flags) +
         " key=" + std::to_string(e.key_code) + " text=" + std::to_string(e.text) +
         " wheel=" + std::to_string(e.wheel1) + "," + std::to_string(e.wheel2);
}

inline void ExpectEvents(const std::vector<InputEvent>& got, const std::vector<InputEvent>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << "event " << i << ": got " << Describe(got[i]) << ", want "
                               << Describe(want[i]);
  }
}

}  // namespace velbrook::screenshare::input::testing::events
