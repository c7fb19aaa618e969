// Text as the programs compare and split it: full lower-casing, user-perceived characters
// and the normalised form under which canonically equivalent texts compare equal and others
// order by their scalar values. UTF-8 in and out (invalid sequences become U+FFFD, except
// in FirstCharacters, which keeps the bytes it is given). Plain functions, safe on any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base::unicode {

// The full Unicode lower-case mapping, free of any locale's tailoring.
std::string Lowercase(std::string_view text);

// The extended grapheme clusters of text, in order: a base with its combining marks.
std::vector<std::string> Characters(std::string_view text);

// The first n extended grapheme clusters of text: its bytes up to the end of the n-th, so
// that no character is split; the whole text when it has n or fewer.
std::string_view FirstCharacters(std::string_view text, size_t n);

// The NFC form. Two texts compare as texts by comparing their keys byte by byte: UTF-8
// byte order is scalar-value order.
std::string ComparisonKey(std::string_view text);

}  // namespace base::unicode
