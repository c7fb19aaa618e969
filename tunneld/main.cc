#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tunneld/tunneld.h"

int main(int argc, char** argv) {
  // A peer that goes away mid-write must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (base::Error e = velbrook::tunneld::Run(args)) {
    std::string line = "velbrook-tunneld: " + e.message() + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  return 0;
}
