#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

void root::applyPut(const std::shared_ptr<peer>& p, const wire::Change& ch,
                    const std::optional<index::Entry>& entry) {
  (void)p;
  (void)ch;
  (void)entry;
}
bool root::writeFile(const wire::Change& ch, std::string_view content,
                     const std::optional<index::Entry>& entry) {
  (void)ch;
  (void)content;
  (void)entry;
  return false;
}
void root::preserveOld(const std::optional<index::Entry>& entry) { (void)entry; }
bool root::applyDelete(const index::Entry& entry) {
  (void)entry;
  return false;
}
bool root::applyRename(const wire::Change& ch) {
  (void)ch;
  return false;
}
void root::journalCurrent(const std::string& path, const std::string* prevHash) {
  (void)path;
  (void)prevHash;
}

}  // namespace velbrook::engine
