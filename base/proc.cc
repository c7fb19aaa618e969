#include "base/proc.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/fs.h"

namespace base {

int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::optional<uint64_t> ProcessStartTicks(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses of its own.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ") " come fields 3 onwards; the start time is the 20th of them.
  size_t at = close + 2;
  for (int field = 3; field < 22; ++field) {
    at = text->find(' ', at);
    if (at == std::string::npos) return std::nullopt;
    ++at;
  }
  return std::strtoull(text->c_str() + at, nullptr, 10);
}

}  // namespace base
