// File-system helpers shared by every program: lexical path handling, reading a whole
// small file and replacing one atomically. Plain functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Removes ".", "..", doubled and trailing "/" without touching the file system.
// "" becomes "."; ".." at the start of a relative path is kept; "/.." is "/".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// Creates path and its missing parents with mode 0700 (like mkdir -p); an existing
// directory is fine, anything else at path is "mkdir <path>: not a directory".
Error MakeDirs(const std::string& path);

// The whole content of a file; "read <path>: <cause>" when it cannot be read.
Result<std::string> ReadFile(const std::string& path);

// Replaces path with content atomically: a temporary file in the same folder, written,
// given mode, synced and renamed over path, so a reader sees the old or the new content,
// never a part. The temporary file is removed on failure.
Error ReplaceFile(const std::string& path, std::string_view content, unsigned mode);

}  // namespace base
