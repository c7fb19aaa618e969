#include "sync/internal/engine/sender.h"

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

sender::sender(peer* p, std::shared_ptr<root> r, bool seeding)
    : p_(p), r_(std::move(r)), seeding_(seeding) {}

void sender::run() {}
base::Error sender::drain() { return base::Error(); }
std::optional<wire::Change> sender::changeFor(const index::Record& rec) {
  (void)rec;
  return std::nullopt;
}

void root::onAckStep(const std::shared_ptr<peer>& p, const wire::Ack& ack) {
  (void)p;
  (void)ack;
}
void root::compactStep(uint64_t low) { (void)low; }

}  // namespace velbrook::engine
