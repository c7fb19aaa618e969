// Neutral answers of the parts of the engine that are not in this build yet:
// placement keeps every file, no repository is tracked, no SQLite snapshot exists,
// and no barrier waits.
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

wantAnswer root::wantContent(const wire::Change&) { return {}; }
void root::stub(const wire::Change&, const std::optional<index::Entry>&, const std::string&) {}
void root::touchUsed(const std::string&) {}
void root::applyGitState(const std::shared_ptr<peer>&, const wire::GitState&) {}
void root::markGitAgreed(const index::Record&) {}
void root::bundleRepo(const std::string&) {}
bool root::applySQLite(const wire::Change&, const std::string&,
                       const std::optional<index::Entry>&) {
  return false;
}
std::optional<std::string> root::snapshotPath(const std::string&) const { return std::nullopt; }
void root::broadcast() {}

}  // namespace velbrook::engine
