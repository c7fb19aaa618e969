// Text helpers of the menu-bar app over UTF-8: line splitting and trimming by the
// Unicode character classes the app's files and tool output are read with. Plain
// functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mesh::menubar {

bool IsUTF8(std::string_view text);

// The non-empty lines of text, split at LF, VT, FF, CR, CR LF, U+0085, U+2028 and U+2029.
std::vector<std::string_view> SplitLines(std::string_view text);

// text without the blanks (space, tab and the Unicode space separators) at both ends.
std::string_view TrimBlanks(std::string_view text);

// ASCII letters lower-cased; other bytes kept.
std::string Lowercase(std::string_view text);

}  // namespace mesh::menubar
