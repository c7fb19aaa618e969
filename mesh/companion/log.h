// The companion agent's log: time-stamped lines tagged "[corvane-companion] " on standard
// output, which RedirectLogsToFile points at ~/.velbrook/logs/corvane-companion.log.
// Safe from any thread: each line is one write call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace mesh::companion {

inline constexpr const char* kLogRelativePath = ".velbrook/logs/corvane-companion.log";

// "[2026-12-16T14:30:00Z] [corvane-companion] <message>\n".
std::string LogLine(std::chrono::system_clock::time_point when, std::string_view message);
void Log(std::string_view message);

// Standard output and standard error to the log file under home, appended (created 0644
// with its folders). When the folder or the file cannot be made, nothing changes.
void RedirectLogsToFile(const std::string& home);

}  // namespace mesh::companion
