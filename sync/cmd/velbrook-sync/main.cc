#include <csignal>

#include "sync/cmd/velbrook-sync/cli.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  return velbrook::synccli::Main(std::vector<std::string>(argv + 1, argv + argc));
}
