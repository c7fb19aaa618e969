#include "screenshare/computeruse/api_key.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "base/format.h"

namespace velbrook::computeruse {
namespace {

// The line breaks beyond ASCII, in UTF-8: U+0085, U+2028, U+2029.
constexpr std::string_view kWideBreaks[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

// The length of the line break that starts text, or 0.
size_t BreakAt(std::string_view text) {
  if (text.empty()) return 0;
  const char c = text.front();
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  for (std::string_view b : kWideBreaks) {
    if (text.starts_with(b)) return b.size();
  }
  return 0;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    if (size_t n = BreakAt(text.substr(i))) {
      lines.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  lines.push_back(text.substr(start));
  return lines;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (std::string_view(s).substr(i).starts_with(from)) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  s = std::move(out);
}

}  // namespace

std::optional<std::string> LoadAPIKey(const char* env_value, const std::string& home) {
  if (env_value != nullptr) {
    std::string_view key = TrimSpace(env_value);
    if (!key.empty()) return std::string(key);
  }
  return LoadEnvValue("OPENAI_API_KEY", home + "/.velbrook/.env");
}

std::optional<std::string> LoadEnvValue(std::string_view name, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buf.str();
  if (!base::ValidUTF8(text)) return std::nullopt;
  for (std::string_view line : SplitLines(text)) {
    line = TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line = TrimSpace(line.substr(7));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimSpace(line.substr(0, eq)) != name) continue;
    std::string value = UnquoteEnvValue(TrimSpace(line.substr(eq + 1)));
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::string UnquoteEnvValue(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string inner(value.substr(1, value.size() - 2));
    ReplaceAll(inner, "\\n", "\n");
    ReplaceAll(inner, "\\\"", "\"");
    ReplaceAll(inner, "\\\\", "\\");
    return inner;
  }
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

}  // namespace velbrook::computeruse
