// Whole-file helpers of the control tests; plain functions for the test's thread.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace velbrook::ctl {

// Creates or replaces path with content; the parent must exist.
inline void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The content of path; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

}  // namespace velbrook::ctl
