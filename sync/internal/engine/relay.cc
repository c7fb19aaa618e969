#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

relayItem root::relayBefore(const wire::Change& ch) {
  relayItem item;
  item.ch = ch;
  return item;
}
void root::relayApplied(const std::shared_ptr<peer>& p, const relayItem& item) {
  (void)p;
  (void)item;
}

}  // namespace velbrook::engine
