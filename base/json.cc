#include "base/json.h"

#include "base/encoding.h"

namespace base {
namespace {

// Text of a library exception without its "[json.exception.xxx] " tag.
std::string ExceptionText(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what[0] == '[') {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// "<", ">" and "&" occur in the written text only inside strings.
std::string EscapeHtml(std::string text) {
  size_t extra = 0;
  for (char c : text) extra += (c == '<' || c == '>' || c == '&') ? 5 : 0;
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <typename J>
std::string Write(const J& value, int indent) {
  return EscapeHtml(value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

namespace json_internal {
Error DecodeError(const std::exception& e) { return Errorf("json: {}", ExceptionText(e)); }
}  // namespace json_internal

std::string WriteJson(const Json& value, int indent) { return Write(value, indent); }
std::string WriteJson(const nlohmann::json& value, int indent) { return Write(value, indent); }

Json JsonBytes(std::string_view bytes) { return Base64Encode(bytes); }

Result<std::string> BytesFromJson(const Json& value) {
  if (!value.is_string())
    return Errorf("json: bytes: expected a string, got {}", value.type_name());
  auto bytes = Base64Decode(value.get_ref<const std::string&>());
  if (!bytes.ok()) return Wrap(bytes.error(), "json: bytes");
  return bytes;
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return json_internal::DecodeError(e);
  }
}

}  // namespace base
