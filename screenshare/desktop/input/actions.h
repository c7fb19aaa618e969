// Readers of JSON values shared by the computer-use actions, the remote-control
// messages and the desktop-control actions, and the computer-use action vocabulary.
// Plain functions that never fail; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "screenshare/desktop/input/event.h"

namespace velbrook::screenshare::input {

// A JSON value as floating point: a number, or a text that reads completely as one in
// the C locale (decimal or hexadecimal notation, "inf" and "nan" included, no blanks
// around it); none for anything else.
std::optional<double> NumberValue(const base::Json& value);

// The value under key read with NumberValue; 0 when missing or unreadable.
double Double(const base::Json& object, std::string_view key);

// A list of texts unchanged, a single text as a list of one; otherwise empty.
std::vector<std::string> StringArray(const base::Json& object, std::string_view key);

// "path" as points: objects read with Double("x"/"y") and lists of at least two numbers
// (the first two); other elements are skipped.
std::vector<Point> DragPath(const base::Json& object);

// "button" as a text in lower case: "right", "middle"/"center"; anything else is left.
MouseButton MouseButtonOf(const base::Json& object);

namespace action {
struct Click {
  double x = 0, y = 0;
  MouseButton button = MouseButton::kLeft;
  std::vector<std::string> keys;
  friend bool operator==(const Click&, const Click&) = default;
};
struct DoubleClick {
  double x = 0, y = 0;
  MouseButton button = MouseButton::kLeft;
  std::vector<std::string> keys;
  friend bool operator==(const DoubleClick&, const DoubleClick&) = default;
};
struct Drag {
  std::vector<Point> path;
  std::vector<std::string> keys;
  friend bool operator==(const Drag&, const Drag&) = default;
};
struct Move {
  double x = 0, y = 0;
  std::vector<std::string> keys;
  friend bool operator==(const Move&, const Move&) = default;
};
struct Scroll {
  double x = 0, y = 0, scroll_x = 0, scroll_y = 0;
  std::vector<std::string> keys;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Type {
  std::string text;
  friend bool operator==(const Type&, const Type&) = default;
};
struct Keypress {
  std::vector<std::string> keys;
  friend bool operator==(const Keypress&, const Keypress&) = default;
};
struct Wait {
  friend bool operator==(const Wait&, const Wait&) = default;
};
struct Screenshot {
  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};
}  // namespace action

using ComputerAction =
    std::variant<action::Click, action::DoubleClick, action::Drag, action::Move, action::Scroll,
                 action::Type, action::Keypress, action::Wait, action::Screenshot>;

// One action of a computer call; none without a text "type" or for an unsupported type,
// which is written to log ("Ignoring unsupported OpenAI Computer Use action: <type>").
std::optional<ComputerAction> ParseComputerAction(const base::Json& object,
                                                  const std::function<void(std::string_view)>& log);

}  // namespace velbrook::screenshare::input
