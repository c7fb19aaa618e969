#include "sync/internal/engine/ignore.h"
#include "base/format.h"

#include <cstdint>

namespace velbrook::engine {
namespace {

// Decodes the UTF-8 character at s[i]; a byte that starts no valid sequence counts as
// one character of its own.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c >= 0xC2 && c < 0xE0 && cont(1)) {
    len = 2;
    return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c < 0xF0 && cont(1) && cont(2)) {
    char32_t r = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      len = 3;
      return r;
    }
  }
  if (c >= 0xF0 && c < 0xF5 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                 (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      len = 4;
      return r;
    }
  }
  len = 1;
  return 0xFFFD;
}

// One character of a bracket class, "\" escapes included. False when malformed.
bool ClassChar(std::string_view p, size_t& i, char32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    if (++i >= p.size()) return false;
  }
  size_t len;
  out = DecodeRune(p, i, len);
  i += len;
  return true;
}

// Parses the class starting after "[" at p[i]; on success i is past "]" and matched
// tells whether r is in the class.
bool MatchClass(std::string_view p, size_t& i, char32_t r, bool& matched) {
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool in = false;
  int ranges = 0;
  for (;;) {
    if (i < p.size() && p[i] == ']' && ranges > 0) {
      ++i;
      break;
    }
    char32_t lo, hi;
    if (!ClassChar(p, i, lo)) return false;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!ClassChar(p, i, hi)) return false;
    }
    if (lo <= r && r <= hi) in = true;
    ++ranges;
  }
  matched = in != negate;
  return true;
}

bool ValidSegment(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      bool unused;
      if (!MatchClass(p, i, 0, unused)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

}  // namespace

bool MatchSegment(std::string_view p, std::string_view s) {
  if (!ValidSegment(p)) return false;
  size_t pi = 0, si = 0;
  // Where the last "*" was and where its current attempt ends in s.
  size_t star_p = std::string_view::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      char c = p[pi];
      if (c == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      size_t len;
      char32_t r = DecodeRune(s, si, len);
      bool ok = false;
      size_t next = pi;
      if (c == '?') {
        ok = true;
        next = pi + 1;
      } else if (c == '[') {
        next = pi + 1;
        MatchClass(p, next, r, ok);  // validated above
      } else {
        size_t at = pi;
        if (c == '\\') ++at;
        size_t plen;
        char32_t want = DecodeRune(p, at, plen);
        ok = want == r && p.substr(at, plen) == s.substr(si, len);
        next = at + plen;
      }
      if (ok) {
        pi = next;
        si += len;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    // Let the last "*" take one more character and retry after it.
    size_t len;
    DecodeRune(s, star_s, len);
    star_s += len;
    si = star_s;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool IgnoredBy(const std::vector<std::string>& patterns, std::string_view rel) {
  if (patterns.empty() || rel.empty() || rel == ".") return false;
  const std::vector<std::string_view> segs = Split(rel);
  for (const std::string& raw : patterns) {
    std::string_view pat = base::TrimASCIISpace(raw);
    if (pat.ends_with('/')) pat.remove_suffix(1);
    if (pat.empty() || pat == "/") continue;
    const bool anchored = pat.starts_with('/') ||
                          (pat.find('/') != std::string_view::npos && !pat.starts_with("**/"));
    if (anchored) {
      if (pat.starts_with('/')) pat.remove_prefix(1);
      if (rel == pat ||
          (rel.starts_with(pat) && rel.size() > pat.size() && rel[pat.size()] == '/')) {
        return true;
      }
      continue;
    }
    if (pat.starts_with("**/")) pat.remove_prefix(3);
    const std::vector<std::string_view> want = Split(pat);
    for (size_t start = 0; start + want.size() <= segs.size(); ++start) {
      bool all = true;
      for (size_t k = 0; k < want.size() && all; ++k) all = MatchSegment(want[k], segs[start + k]);
      if (all) return true;
    }
  }
  return false;
}

}  // namespace velbrook::engine
