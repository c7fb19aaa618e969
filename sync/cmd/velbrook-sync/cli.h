// The velbrook-sync command line: one control request per command, the hook installer
// and the latency bench. Runs on the program's main thread, once per process.
#pragma once

#include <string>
#include <vector>

namespace velbrook::synccli {

// args are the arguments after the program name; returns the exit status.
int Main(const std::vector<std::string>& args);

// The usage text, each line ended by a line feed.
std::string UsageText();

}  // namespace velbrook::synccli
