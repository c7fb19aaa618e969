#include "mesh/helper/text.h"

#include "base/format.h"

namespace mesh::helper {

std::string Utf8OrEmpty(std::string text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    char32_t rune;
    size_t n = base::DecodeRune(rest, &rune);
    if (n == 0) return {};
    rest.remove_prefix(n);
  }
  return text;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

base::Result<base::Json> ParseResponse(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (doc.ok()) return doc;
  std::string message = doc.error().message();
  if (size_t echo = message.find("; last read: "); echo != std::string::npos) {
    message.erase(echo);
  }
  return base::Error::New(std::move(message));
}

}  // namespace mesh::helper
