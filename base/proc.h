// Facts about this process that only the operating system knows. Safe on any thread.
#pragma once

#include <cstdint>

namespace base {

// Resident set size of this process in bytes (0 when unknown).
int64_t ResidentBytes();

}  // namespace base
