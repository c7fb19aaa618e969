#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

base::Error contentError(std::string_view s) { return base::Errorf("content: {}", s); }

void root::startFetch(const std::shared_ptr<peer>& p, const wire::Change& ch,
                      const std::optional<index::Entry>& local) {
  (void)p;
  (void)ch;
  (void)local;
}
void root::startFetchReconcile(const std::shared_ptr<peer>& p, const wire::Change& ch,
                               const index::Entry& local) {
  (void)p;
  (void)ch;
  (void)local;
}
void root::finishFetch(const std::shared_ptr<fetch>& f) { (void)f; }
void root::cancelFetch(const std::string& path) { (void)path; }
void root::revertHydrating(const fetch& f) { (void)f; }
void root::dropFetchesFor(const peer* p) { (void)p; }
std::shared_ptr<fetch> root::pendingFetchFor(const std::string& path) const {
  auto it = pendingFetch_.find(path);
  return it == pendingFetch_.end() ? nullptr : it->second;
}

void peer::addFetch(const std::shared_ptr<fetch>& f) { (void)f; }
void peer::removeFetch(const fetch& f) { (void)f; }
void peer::onContentData(const wire::ContentData& d) { (void)d; }
void peer::serveContent(const wire::ContentRequest& req) { (void)req; }

}  // namespace velbrook::engine
