// Path helpers of the engine and the daemon. Pure functions, safe on
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/fs.h"

namespace velbrook::engine {

using base::CleanPath;
using base::JoinPath;

// The user's home folder from $HOME; empty when unknown.
std::string HomeDir();

}  // namespace velbrook::engine
