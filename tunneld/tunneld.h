// velbrook-tunneld: the subcommand dispatcher, the serve flags and start-up, and the
// helpers that the subcommands share (state folder, host name, app address, log).
//
// Run is called once by main on the main thread; serve blocks there for the life of the
// process while its services run on threads of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/proc.h"
#include "base/log.h"
#include "base/result.h"

namespace velbrook::tunneld {

// The process-wide logger: "yyyy/mm/dd hh:mm:ss message" lines on standard error.
const base::LineLogger& Log();

struct serveConfig {
  std::string hostname;
  std::string stateDir;
  std::string authKey;
  std::string controlURL;
  std::string localAPI;
  bool ephemeral = false;
};

// Runs the subcommand named by args[0] (serve when absent, empty or a flag); args excludes
// the program name. An error is for main to print.
base::Error Run(const std::vector<std::string>& args);

base::Result<serveConfig> parseServeFlags(const std::vector<std::string>& args);
base::Error runServe(const std::vector<std::string>& args);

// $HOME/.velbrook/<name>, or the relative .velbrook/<name> without a home folder.
std::string defaultStateDir(std::string_view name);
// The node name made from this machine's host name.
std::string defaultHostname();
// The rule of defaultHostname applied to a given host name.
std::string hostnameFrom(std::string_view host);
// The environment variable's value, or fallback when it is unset or empty.
using base::EnvOr;
// mkdir -p with mode 0700 for every folder it makes.
using base::MakeDirs;
// "127.0.0.1:<port>" from the value of VELBROOK_ZEVOV_CLI_PORT; 7999 when empty.
base::Result<std::string> resolveVelbrookLocalAddr(std::string_view value);

}  // namespace velbrook::tunneld
