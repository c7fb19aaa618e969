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
