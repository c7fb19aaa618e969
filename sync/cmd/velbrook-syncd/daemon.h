// The entry point of velbrook-syncd: the git-bridge mode, or the daemon's start-up,
// wait for a termination signal and shutdown. Runs on the main thread, once.
#pragma once

#include <string>
#include <vector>

#include "sync/internal/ctl/version.h"

namespace velbrook::syncd {

using ctl::kVersion;

// args are the command-line arguments after the program name; returns the exit code.
int Main(const std::vector<std::string>& args);

}  // namespace velbrook::syncd
