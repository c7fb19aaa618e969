// File helpers of the installer. Plain functions.
#pragma once

#include <sys/types.h>
#include <string>

#include "base/error.h"

namespace velbrook::hooks {

// Creates dir and its missing parents with mode (before the umask).
base::Error MkdirAll(const std::string& dir, mode_t mode);

}  // namespace velbrook::hooks
