// The zuri command line: run a command on the laptop (or here when this is the
// laptop), reachability, where, and port forwards. Runs on the program's main thread,
// once per process.
#pragma once

#include <string>
#include <vector>

namespace velbrook::zuri {

// args are the arguments after the program name; returns the exit status.
int Main(const std::vector<std::string>& args);

// The usage text, each line ended by a line feed.
std::string UsageText();

// True when arg names an existing file (links followed) or begins with "/", "." or "~".
bool fileLike(const std::string& arg);

}  // namespace velbrook::zuri
