#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"

namespace velbrook::engine {

void peer::onForwardOpen(const wire::ForwardOpen&) {}
void peer::onForwardData(const wire::ForwardData&) {}

}  // namespace velbrook::engine
