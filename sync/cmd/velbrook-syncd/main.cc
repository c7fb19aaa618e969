#include <string>
#include <vector>

#include "sync/cmd/velbrook-syncd/daemon.h"

int main(int argc, char** argv) {
  return velbrook::syncd::Main(std::vector<std::string>(argv + 1, argv + argc));
}
