#include "base/killpoint.h"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace base {

namespace {

const std::string& killAt() {
  static const std::string at = [] {
    const char* v = std::getenv("VELBROOK_KILL_AT");
    return v ? std::string(v) : std::string();
  }();
  return at;
}

}  // namespace

void KillPoint(std::string_view point, std::string_view argument) {
  const std::string& at = killAt();
  if (at.empty()) return;
  if (at.size() != point.size() + 1 + argument.size() || !at.starts_with(point) ||
      at[point.size()] != ':' || !at.ends_with(argument)) {
    return;
  }
  ::raise(SIGKILL);
}

}  // namespace base
