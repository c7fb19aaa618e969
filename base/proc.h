// Facts about this process that only the operating system knows. Safe on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace base {

// Resident set size of this process in bytes (0 when unknown).
int64_t ResidentBytes();

// The environment variable's value, or fallback when it is unset or empty.
std::string EnvOr(const char* name, std::string fallback);

// The start time of process pid in clock ticks since boot (field 22 of its stat line);
// none when the process is gone or the line cannot be read.
std::optional<uint64_t> ProcessStartTicks(pid_t pid);

}  // namespace base
