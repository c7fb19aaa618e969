// The git-bridge mode of velbrook-syncd: git's remote shell during a fetch from a peer.
//
// Run connects git's pipe (this process's standard input and output) to the running
// daemon's git-bridge socket, sends one header line naming the root, repository and
// peer, and copies bytes both ways until the first direction ends. It owns the whole
// process while it runs (it ignores SIGPIPE); call it once from main.
#pragma once

#include <string>
#include <vector>

namespace velbrook::bridge {

// Exit codes: 0 for "-G" or a copy that ended cleanly; 1 when connecting, the header
// or a copy failed; 2 when the environment lacks the socket, root or peer.
int Run(const std::vector<std::string>& args);

}  // namespace velbrook::bridge
