// The input primitives: typing, key combinations by name, held modifier keys, clicks,
// drags, moves and scrolls, each a fixed sequence of events posted to a sink. They keep
// no state, never wait between events and run on the caller's thread; modifier keys they
// press are released before they return.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "screenshare/desktop/input/event.h"

namespace velbrook::screenshare::input {

// Presses the modifier keys among names (flags none), runs perform, releases them in
// reverse order (flags none). Other names are ignored.
void WithModifierKeys(EventSink& sink, const std::vector<std::string>& names,
                      const std::function<void()>& perform);

// Presses the names as one combination: modifiers down in order, each other key down and
// up, all with the whole flag set; then modifiers up in reverse order with flags none.
// Unknown names are dropped. trim_names trims white space from each name first (the
// desktop-control variant).
void Keypress(EventSink& sink, const std::vector<std::string>& names, bool trim_names = false);

// Each Unicode character of the UTF-8 text as a key down and up of virtual key 0 that
// carry it; invalid UTF-8 reads as U+FFFD.
void TypeText(EventSink& sink, std::string_view text);

// One move to at, then max(click_count, 1) down/up pairs of button with click state
// click_count.
void Click(EventSink& sink, Point at, MouseButton button, int64_t click_count);

// A button down and up at a point, with no move and no click state.
void PressAndRelease(EventSink& sink, Point at, MouseButton button);

// Move and left down at the first point, left-dragged at each following one, left up at
// the last; nothing for an empty path.
void Drag(EventSink& sink, const std::vector<Point>& points);

// One mouse-moved event (which carries the left button).
void MoveMouse(EventSink& sink, Point to);

// The desktop-control scroll: pixel wheel values deltaY / -10 and deltaX / -10.
void Scroll(EventSink& sink, double delta_x, double delta_y);

// One scroll-wheel event in pixels; wheel 1 vertical, wheel 2 horizontal.
void PostScrollWheel(EventSink& sink, int32_t vertical, int32_t horizontal);

// A wheel amount as a whole number: rounded half away from zero, clamped to the signed
// 32-bit range; a value that is not finite counts as 0.
int32_t WheelValue(double amount);

}  // namespace velbrook::screenshare::input
