#include "mesh/menubar/text.h"

#include "base/format.h"

namespace mesh::menubar {

namespace {

bool IsLineEnd(char32_t r) {
  return r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == 0x85 || r == 0x2028 ||
         r == 0x2029;
}

bool IsBlank(char32_t r) {
  return r == ' ' || r == '\t' || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

// The rune at the start of s and its length; an invalid byte is one rune of its own.
size_t Next(std::string_view s, char32_t* r) {
  size_t n = base::DecodeRune(s, r);
  if (n == 0) {
    *r = 0xFFFD;
    return 1;
  }
  return n;
}

// The length of the rune that ends s (s is valid UTF-8 there, or one byte).
size_t Last(std::string_view s, char32_t* r) {
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    char32_t got;
    if (base::DecodeRune(s.substr(s.size() - n), &got) == n) {
      *r = got;
      return n;
    }
  }
  *r = 0xFFFD;
  return 1;
}

template <typename Pred>
std::string_view Trim(std::string_view s, Pred drop) {
  char32_t r;
  while (!s.empty()) {
    size_t n = Next(s, &r);
    if (!drop(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = Last(s, &r);
    if (!drop(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

bool IsUTF8(std::string_view text) {
  char32_t r;
  while (!text.empty()) {
    size_t n = base::DecodeRune(text, &r);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    char32_t r;
    size_t n = Next(text.substr(i), &r);
    if (IsLineEnd(r)) {
      if (i > start) lines.push_back(text.substr(start, i - start));
      if (r == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++n;
      start = i + n;
    }
    i += n;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view TrimBlanks(std::string_view text) { return Trim(text, IsBlank); }

std::string Lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace mesh::menubar
