// Stand-in for the engine daemon: takes exactly the helper's four arguments, listens on
// the socket and serves the stand-in's local API there (stub_api.h), with the scenario
// and journal beside this program.
//
// Scenario "daemon": {"no_socket": true} never listens; {"hold_until": <file>} listens
// only once the file exists; {"ignore_term": true} ignores SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mesh/helper/tests/stub_api.h"
#include "mesh/helper/tests/stub_common.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string dir = stub::OwnDir();
  stub::Journal(dir, {{"event", "daemon-start"}, {"args", args}, {"pid", ::getpid()}});
  if (args.size() != 4 || !args[0].starts_with("--socket=") || !args[1].starts_with("--state=") ||
      !args[2].starts_with("--statedir=") || args[3] != "--port=0") {
    std::fprintf(stderr, "stub-tailscaled: unexpected command line\n");
    return 2;
  }
  base::Json daemon = stub::Scenario(dir).value("daemon", base::Json::object());
  if (daemon.value("ignore_term", false)) ::signal(SIGTERM, SIG_IGN);
  if (daemon.value("no_socket", false)) {
    for (;;) ::pause();
  }
  std::string hold = daemon.value("hold_until", "");
  while (!hold.empty() && ::access(hold.c_str(), F_OK) != 0) ::usleep(20000);
  std::string socket = args[0].substr(9);
  auto api = stub::LocalApi::Listen(socket, dir);
  if (!api.ok()) {
    std::fprintf(stderr, "stub-tailscaled: listen: %s\n", api.error().message().c_str());
    return 1;
  }
  std::fprintf(stderr, "stub-tailscaled: listening on %s\n", socket.c_str());
  (*api)->Serve();
  return 0;
}
