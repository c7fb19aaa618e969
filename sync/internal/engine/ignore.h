// A root's own ignore patterns. Pure functions over the configured pattern list; safe
// on any thread (the watcher's event task calls them through the root's skip test).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velbrook::engine {

// Shell-style match of one path segment: "*" any run, "?" one UTF-8 character,
// bracket classes with ranges and "^" negation, "\" escaping the next character. A
// malformed pattern matches nothing.
bool MatchSegment(std::string_view pattern, std::string_view name);

// Whether the patterns cover rel. A pattern beginning with "/", or holding "/" but not
// beginning with "**/", is anchored: plain text matched at the root, covering the path
// and everything below it. Other patterns match any run of consecutive segments.
bool IgnoredBy(const std::vector<std::string>& patterns, std::string_view rel);

}  // namespace velbrook::engine
