// Lexical path helpers shared by the engine and the daemon. Pure functions, safe on
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace velbrook::engine {

// Removes ".", "..", doubled and trailing "/" without touching the file system.
// "" becomes "."; ".." at the start of a relative path is kept; "/.." is "/".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// The user's home folder from $HOME; empty when unknown.
std::string HomeDir();

}  // namespace velbrook::engine
