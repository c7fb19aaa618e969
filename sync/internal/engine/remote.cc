#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

bool safePeerPath(std::string_view path, bool git) {
  (void)path;
  (void)git;
  return true;
}

void root::applyRemote(const std::shared_ptr<peer>& p, const wire::Change& ch) {
  (void)p;
  (void)ch;
}
std::string root::reconcile(const std::shared_ptr<peer>& p, const wire::Change& ch) {
  (void)p;
  (void)ch;
  return "";
}
int root::tryMerge(const std::shared_ptr<peer>& p, const wire::Change& ch,
                   const index::Entry& entry, const std::string& A) {
  (void)p;
  (void)ch;
  (void)entry;
  (void)A;
  return 0;
}
std::optional<std::string> root::inlineOrNil(const wire::Change& ch) {
  (void)ch;
  return std::nullopt;
}
void root::rememberAncestor(const std::string& path, const std::string& hash) {
  (void)path;
  (void)hash;
}
void root::settleDeferred(const std::shared_ptr<peer>& p, uint64_t seq,
                          const std::string& outcome) {
  (void)p;
  (void)seq;
  (void)outcome;
}
void root::flushAcks(const std::shared_ptr<peer>& p) { (void)p; }
uint64_t root::highestSeen(const std::string& device) const {
  auto it = highestSeen_.find(device);
  return it == highestSeen_.end() ? 0 : it->second;
}
void root::peerClosed(const peer* p) { (void)p; }

}  // namespace velbrook::engine
