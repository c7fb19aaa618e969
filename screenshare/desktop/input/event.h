// The input events that the computer-action primitives make, in the fields of the
// platform's own event record (type number, location in points, button, click state,
// flags, virtual key code, one character, two wheel values), and the sink that posts
// them. A sink is used by one thread at a time: the thread that runs the primitive.
#pragma once

#include <cstdint>
#include <vector>

namespace velbrook::screenshare::input {

// A place in global display coordinates, in points: origin at the top-left corner of
// the main display, y growing downwards.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Event type numbers.
enum class EventType : int {
  kLeftMouseDown = 1,
  kLeftMouseUp = 2,
  kRightMouseDown = 3,
  kRightMouseUp = 4,
  kMouseMoved = 5,
  kLeftMouseDragged = 6,
  kKeyDown = 10,
  kKeyUp = 11,
  kScrollWheel = 22,
  kOtherMouseDown = 25,
  kOtherMouseUp = 26,
};

enum class MouseButton : int { kLeft = 0, kRight = 1, kCenter = 2 };

// Event flags of the modifier keys.
inline constexpr uint64_t kFlagNone = 0;
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;

struct InputEvent {
  EventType type = EventType::kMouseMoved;
  Point location;  // mouse events only
  MouseButton button = MouseButton::kLeft;
  int64_t click_state = 0;  // button events of a click only
  uint64_t flags = kFlagNone;
  uint16_t key_code = 0;  // key events only
  char32_t text = 0;      // key events that type one character; 0 for none
  int32_t wheel1 = 0;     // vertical, pixels
  int32_t wheel2 = 0;     // horizontal, pixels
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Posts one event. An event that cannot be made is skipped without a report.
  virtual void Post(const InputEvent& event) = 0;
};

// Keeps every posted event in order.
class RecordingSink final : public EventSink {
 public:
  void Post(const InputEvent& event) override { events.push_back(event); }
  std::vector<InputEvent> events;
};

}  // namespace velbrook::screenshare::input
