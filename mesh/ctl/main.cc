// corvane-ctl <command> [arguments]: drives the helper from a terminal (ctl.h).
#include <signal.h>

#include <iostream>

#include "mesh/ctl/ctl.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  mesh::DaemonClient client;
  int code = mesh::ctl::Run(args, client, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
