// Helpers shared by the command-line clients velbrook-sync and zuri: the home folder,
// absolute paths, option parsing with the clients' exit codes, and printing reply data.
// Plain functions; called from a client's main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/options.h"

namespace velbrook::ctl {

// $HOME, else the password database's home folder; empty when neither is known.
std::string HomeDir();

// path joined to the current directory when relative, then cleaned; symbolic links are
// not resolved. Empty when the current directory cannot be read.
std::string AbsPath(std::string_view path);

// The current directory, or empty.
std::string WorkingDir();

// Parses args with the clients' exit codes: nullopt when parsing succeeded, 0 after a
// help request, 2 after an option error (the parser has printed its message and list).
std::optional<int> ParseOptions(base::FlagSet& flags, const std::vector<std::string>& args);

// Reply data re-indented with two blanks per level, members and numbers as received,
// plus a line feed; data that is not JSON is printed as it came.
std::string IndentedData(std::string_view data);

// Writes text to standard output or error; write failures are ignored.
void Out(std::string_view text);
void Err(std::string_view text);

}  // namespace velbrook::ctl
