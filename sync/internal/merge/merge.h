// Line-based three-way merge of text files, as a version-control merge does it.
//
// Pure functions without state or input/output; safe to call from any thread. Lines are
// views into the caller's texts, which must outlive them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::merge {

// One change from text X to text Y: lines [AStart, AEnd) of X are replaced by lines
// [BStart, BEnd) of Y.
struct Edit {
  int64_t AStart = 0;
  int64_t AEnd = 0;
  int64_t BStart = 0;
  int64_t BEnd = 0;
  bool operator==(const Edit&) const = default;
};

// Past this edit distance a diff gives up on finding the shortest script.
inline constexpr int64_t kMaxEditDistance = 4096;

// The lines of text, each with its newline; the text after the last newline is a
// line of its own. An empty text has none.
std::vector<std::string_view> Lines(std::string_view text);

// The edits that turn x into y, ordered by position, no two touching. Past
// kMaxEditDistance the differing middle is one replacement.
std::vector<Edit> Diff(const std::vector<std::string_view>& x,
                       const std::vector<std::string_view>& y);

struct MergeResult {
  std::string merged;
  int64_t conflicts = 0;
  bool clean = false;
  // "a" or "b" when merged equals that input, else empty.
  std::string side;
};

// Merges the edits of a and b since base; a is the local side, b the peer's. A merge
// that is not clean holds conflict blocks and must not be used as the file.
MergeResult Merge3(std::string_view base, std::string_view a, std::string_view b);

}  // namespace velbrook::merge
