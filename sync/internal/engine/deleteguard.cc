// The delete guard: holds a burst of local deletions until the user confirms it.
#include <sys/stat.h>

#include <cerrno>

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::engine {

bool root::rootPresent() const {
  struct stat st;
  return ::stat(cfg_.Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool root::shouldHoldDelete(const index::Entry& entry) {
  if (!rootPresent()) {
    e_->log().Error("root missing; pausing deletions", {{"root", ID()}, {"path", cfg_.Path}});
    return true;
  }
  deleteGuard& g = guard_;
  base::Clock::time_point now = g.now();
  if (now - g.windowStart > kGuardWindow) {
    g.windowStart = now;
    g.count = 0;
  }
  ++g.count;
  if (g.held) {
    g.heldEntries.push_back(entry);
    return true;
  }
  auto n = e_->db().CountEntries(ID());
  if (!n.ok()) return false;
  bool hold = g.count >= kGuardAbsolute ||
              (*n >= kGuardMinEntries &&
               static_cast<double>(g.count) >= kGuardFraction * static_cast<double>(*n));
  if (!hold) return false;
  g.held = true;
  g.heldEntries.push_back(entry);
  e_->log().Warn("mass delete held for confirmation",
                 {{"root", ID()}, {"count", g.count}, {"entries", *n}});
  return true;
}

std::vector<std::string> root::heldDeletes() const {
  std::vector<std::string> out;
  out.reserve(guard_.heldEntries.size());
  for (const index::Entry& e : guard_.heldEntries) out.push_back(e.Path);
  return out;
}

bool root::stillDeleted(const index::Entry& held) {
  struct stat st;
  if (::lstat(abs(held.Path).c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
    return false;
  }
  auto now = e_->db().GetEntry(ID(), held.Path);
  if (!now.ok() || !*now) return false;
  // An acknowledgement that arrived meanwhile changes only what is agreed.
  index::Entry cur = **now;
  cur.Ancestor = held.Ancestor;
  return cur == held;
}

int64_t root::releaseHeldDeletes() {
  int64_t n = 0;
  for (const index::Entry& e : guard_.take()) {
    if (!stillDeleted(e)) continue;
    journalDeleteUnguarded(e);
    ++n;
  }
  return n;
}

int64_t root::discardHeldDeletes() {
  // Only what is still deleted, with the entry it had when held, is brought back; a
  // path made again here or changed by a peer meanwhile is left as it is.
  std::vector<index::Entry> marked;
  for (index::Entry& e : guard_.take()) {
    if (!stillDeleted(e)) continue;
    e.Placement = index::kPlacementStub;
    (void)e_->db().PutEntry(&e);
    marked.push_back(std::move(e));
  }
  for (const index::Entry& e : marked) {
    if (e.Kind != index::Kind::kFile) continue;
    auto peers = e_->peerList();
    if (peers.empty() || !hooks.forcedFetch) continue;
    wire::Change c;
    c.set_root_id(ID());
    c.set_path(e.Path);
    c.set_kind(wire::FILE);
    c.set_executable(e.Executable);
    c.set_size(e.Size);
    c.set_mtime_ns(e.MtimeNS);
    c.set_hash(e.Hash);
    hooks.forcedFetch(peers.front(), c);
  }
  return static_cast<int64_t>(marked.size());
}

std::vector<std::string> Engine::HeldDeletes(std::string_view rootID) {
  std::shared_ptr<root> r = rootByID(rootID);
  if (!r) return {};
  auto out = std::make_shared<std::vector<std::string>>();
  r->call([r, out] { *out = r->heldDeletes(); });
  return *out;
}

int64_t Engine::ReleaseHeldDeletes(std::string_view rootID) {
  std::shared_ptr<root> r = rootByID(rootID);
  if (!r) return 0;
  auto out = std::make_shared<int64_t>(0);
  r->call([r, out] { *out = r->releaseHeldDeletes(); });
  return *out;
}

int64_t Engine::DiscardHeldDeletes(std::string_view rootID) {
  std::shared_ptr<root> r = rootByID(rootID);
  if (!r) return 0;
  auto out = std::make_shared<int64_t>(0);
  r->call([r, out] { *out = r->discardHeldDeletes(); });
  return *out;
}

}  // namespace velbrook::engine
