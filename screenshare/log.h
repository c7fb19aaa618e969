// The companion's log: lines on standard output, each tagged with the component's name,
// and the file logging that sends standard output and standard error to the log file.
//
// Log is safe from any thread; a line reaches standard output in one piece.
// CompanionFileLogging runs once, first thing at start, on the main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::screenshare {

// "[livekit-companion] ", in front of every line the companion writes.
inline constexpr std::string_view kLogTag = "[livekit-companion] ";

// Writes kLogTag, text and a line feed to standard output.
void Log(std::string_view text);

// Where the log goes: --velbrook-log-path, else VELBROOK_LIVEKIT_COMPANION_LOG_PATH, else
// .velbrook/logs/livekit-companion.log in home; a value present but empty is kept. A
// leading "~" or "~user" is expanded and a relative path is taken from cwd.
std::string LogFilePath(const std::vector<std::string>& args, const char* env_value,
                        const std::string& home, const std::string& cwd);

struct CompanionFileLogging {
  // Creates the log file's folder chain, appends standard output and standard error to
  // the file and writes the time-stamped first line that names it. On failure one
  // tagged line goes to the standard error the parent gave, which stays as it was.
  static void InstallFromCommandLine(const std::vector<std::string>& args);
};

// The user's home folder: $HOME, else the password database's entry.
std::string HomeFolder();

}  // namespace velbrook::screenshare
