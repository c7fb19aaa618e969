#include "sync/internal/engine/errors.h"

namespace velbrook::engine {

const base::Error kOffline = base::Error::New("offline");
const base::Error kWaitTimeout = base::Error::New("timeout");
const base::Error kUnknownRoot = base::Error::New("unknown root");
const base::Error kConflictNotFound = base::Error::New("conflict not found");

}  // namespace velbrook::engine
