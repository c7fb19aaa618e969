// The engine's fixed errors, compared with base::Is. Immutable; any thread.
#pragma once

#include "base/error.h"

namespace velbrook::engine {

extern const base::Error kOffline;           // "offline": no peer is connected
extern const base::Error kWaitTimeout;       // "timeout": a wait ran out of time
extern const base::Error kUnknownRoot;       // "unknown root"
extern const base::Error kConflictNotFound;  // "conflict not found"

}  // namespace velbrook::engine
