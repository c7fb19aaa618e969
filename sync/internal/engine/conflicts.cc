#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

std::string root::conflictWith(const std::shared_ptr<peer>& p, const wire::Change* ch,
                               const std::string& path, std::string_view kind,
                               const std::string& aHash, const std::string& bHash,
                               const std::string& ancestor) {
  (void)p;
  (void)ch;
  (void)kind;
  (void)aHash;
  (void)bHash;
  (void)ancestor;
  return path;
}
void root::labelConflictAsync(int64_t id, const std::string& path, const std::string& aHash,
                              const std::string& bHash, const std::string& ancestor) {
  (void)id;
  (void)path;
  (void)aHash;
  (void)bHash;
  (void)ancestor;
}
std::pair<int64_t, int64_t> root::deferredStats() const { return {0, 0}; }

}  // namespace velbrook::engine
