// Text forms shared by every program's messages: %q quoting, %v of durations and
// lists, %x of bytes, and duration parsing with the unit suffixes ns, us, ms, s, m, h.
// Plain functions without state; safe for concurrent use.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace base {

// %q: text in double quotes with backslash escapes (\n, \t, \", \\, \x00, \u0085...).
// Bytes that are not valid UTF-8 are written as \xNN.
std::string Quote(std::string_view text);

// Decodes one UTF-8 sequence at the start of non-empty s. Returns its length, or 0 when
// the bytes are not a valid, shortest-form encoding of a rune outside the surrogates.
size_t DecodeRune(std::string_view s, char32_t* out);
// Every byte of s belongs to a sequence that DecodeRune accepts.
bool ValidUTF8(std::string_view s);

// True when Quote would keep the rune as it is. Blanks other than U+0020 are not printable.
bool IsPrintableRune(char32_t r);

// s without Unicode's white space and line ends at both ends; a byte that is not valid
// UTF-8 ends the trim on its side.
std::string_view TrimSpace(std::string_view s);

// s without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view TrimASCIISpace(std::string_view s);

// %v of a duration: "0s", "300ms", "1.5s", "10m0s", "1h30m0s", "-2µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// A duration written as one or more numbers with units ("300ms", "1h30m", "1.5s",
// "-2m"); a lone "0" needs no unit. Overflow and a missing or unknown unit are errors.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// An RFC 3339 time ("2026-03-04T08:09:10Z", "...10.123456789+02:00"); fractions beyond
// nanoseconds are cut. Nothing for any other text.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// %x of bytes: lower-case hexadecimal.
std::string FormatHex(std::string_view bytes);

// Writes line and a newline on standard output and flushes it.
void PrintLine(std::string_view line);

// %v of one value: errors by message (through their formatter), bools as true/false,
// durations as FormatDuration, anything else as fmt's "{}".
template <typename T>
std::string FormatValue(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(value); }) {
    return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else {
    return fmt::format("{}", value);
  }
}

// %v of a list: the items' %v separated by blanks inside square brackets ("[a b c]").
template <typename Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += FormatValue(item);
  }
  out += ']';
  return out;
}

}  // namespace base
