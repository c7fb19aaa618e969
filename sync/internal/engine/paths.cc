#include "sync/internal/engine/paths.h"

#include <cstdlib>
#include <vector>

namespace velbrook::engine {

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

}  // namespace velbrook::engine
