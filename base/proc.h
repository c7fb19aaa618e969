// Facts about this process that only the operating system knows. Safe on any thread.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// Resident set size of this process in bytes (0 when unknown).
int64_t ResidentBytes();

// The environment variable's value, or fallback when it is unset or empty.
std::string EnvOr(const char* name, std::string fallback);

}  // namespace base
