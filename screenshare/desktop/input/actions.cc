#include "screenshare/desktop/input/actions.h"

#include <locale.h>
#include <cctype>
#include <clocale>
#include <cstdlib>

namespace velbrook::screenshare::input {
namespace {

const base::Json* Member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<double> ParseNumberText(const std::string& text) {
  if (text.empty() || IsBlank(text.front()) || IsBlank(text.back())) return std::nullopt;
  char* end = nullptr;
  double value = strtod_l(text.c_str(), &end, CLocale());
  if (end != text.c_str() + text.size()) return std::nullopt;  // NUL inside or trailing rest
  return value;
}

}  // namespace

std::optional<double> NumberValue(const base::Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return ParseNumberText(value.get_ref<const std::string&>());
  return std::nullopt;
}

double Double(const base::Json& object, std::string_view key) {
  const base::Json* v = Member(object, key);
  return v ? NumberValue(*v).value_or(0) : 0;
}

std::vector<std::string> StringArray(const base::Json& object, std::string_view key) {
  const base::Json* v = Member(object, key);
  if (!v) return {};
  if (v->is_string()) return {v->get<std::string>()};
  if (!v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<Point> DragPath(const base::Json& object) {
  const base::Json* v = Member(object, "path");
  if (!v || !v->is_array()) return {};
  std::vector<Point> out;
  for (const auto& e : *v) {
    if (e.is_object()) {
      out.push_back({Double(e, "x"), Double(e, "y")});
    } else if (e.is_array() && e.size() >= 2 && e[0].is_number() && e[1].is_number()) {
      out.push_back({e[0].get<double>(), e[1].get<double>()});
    }
  }
  return out;
}

MouseButton MouseButtonOf(const base::Json& object) {
  const base::Json* v = Member(object, "button");
  if (!v || !v->is_string()) return MouseButton::kLeft;
  std::string name = v->get<std::string>();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "right") return MouseButton::kRight;
  if (name == "middle" || name == "center") return MouseButton::kCenter;
  return MouseButton::kLeft;
}

std::optional<ComputerAction> ParseComputerAction(
    const base::Json& object, const std::function<void(std::string_view)>& log) {
  const base::Json* t = Member(object, "type");
  if (!t || !t->is_string()) return std::nullopt;
  const std::string& type = t->get_ref<const std::string&>();
  const double x = Double(object, "x");
  const double y = Double(object, "y");
  if (type == "click") {
    return action::Click{x, y, MouseButtonOf(object), StringArray(object, "keys")};
  }
  if (type == "double_click") {
    return action::DoubleClick{x, y, MouseButtonOf(object), StringArray(object, "keys")};
  }
  if (type == "drag") return action::Drag{DragPath(object), StringArray(object, "keys")};
  if (type == "move") return action::Move{x, y, StringArray(object, "keys")};
  if (type == "scroll") {
    return action::Scroll{x, y, Double(object, "scrollX"), Double(object, "scrollY"),
                          StringArray(object, "keys")};
  }
  if (type == "type") {
    const base::Json* text = Member(object, "text");
    return action::Type{text && text->is_string() ? text->get<std::string>() : std::string()};
  }
  if (type == "keypress") {
    std::vector<std::string> keys = StringArray(object, "keys");
    if (keys.empty()) keys = StringArray(object, "key");
    return action::Keypress{std::move(keys)};
  }
  if (type == "wait") return action::Wait{};
  if (type == "screenshot") return action::Screenshot{};
  if (log) log("Ignoring unsupported OpenAI Computer Use action: " + type);
  return std::nullopt;
}

}  // namespace velbrook::screenshare::input
