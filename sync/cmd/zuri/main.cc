#include <unistd.h>

#include <csignal>

#include "sync/cmd/zuri/cli.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int status = velbrook::zuri::Main(std::vector<std::string>(argv + 1, argv + argc));
  // The remote run's stdin pump may still be blocked reading: end without waiting for
  // it (all output went out through write(2), nothing is buffered).
  ::_exit(status);
}
