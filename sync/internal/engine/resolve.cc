#include <unistd.h>

#include <limits>

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/errors.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

base::Error root::resolveConflict(const index::Conflict& c, std::string_view choice) {
  e_->trace(c.Path, "RESOLVE {} (A={} B={})", choice, hexShort(c.AHash), hexShort(c.BHash));
  auto entry = e_->db().GetEntry(ID(), c.Path).value_or(std::nullopt);
  // Compared as the conflict recorded its local side: a directory is "dir".
  std::string current = entry ? sideOf(*entry) : "";

  if (choice == "b" && current != c.AHash) {
    e_->trace(c.Path, "RESOLVE superseded (local now {})", hexShort(current));
    return e_->db().ResolveConflict(c.ID, "superseded");
  }

  if (choice == "a") {
    cancelFetch(c.Path);
    if (entry) {
      index::Entry en = *entry;
      en.Ancestor.clear();
      index::Record rec = localRecord(ID(), index::Op::kPut, en);
      rec.Ancestor.clear();
      (void)e_->db().AppendRecord(&rec, &en);
    } else {
      index::Record rec;
      rec.Root = ID();
      rec.Op = index::Op::kDelete;
      rec.Path = c.Path;
      rec.Origin = "local";
      if (!c.BHash.empty()) {
        rec.Kind = index::Kind::kFile;
        rec.Hash = c.BHash;
        rec.Ancestor = c.BHash;
      }
      (void)e_->db().AppendRecord(&rec, nullptr);
    }
    wakeSenders();
  } else if (choice == "b") {
    if (!c.BHash.empty()) {
      wire::Change ch;
      ch.set_root_id(ID());
      ch.set_path(c.Path);
      ch.set_kind(wire::FILE);
      ch.set_hash(c.BHash);
      // The local executable bit stays: a forced 0644 would win the peers' tie-break.
      ch.set_executable(entry && entry->Executable);
      auto content = e_->vstore().Get(c.BHash);
      std::vector<std::shared_ptr<peer>> sources;  // peers to fetch the side from
      if (!content.ok()) {
        for (const auto& p : e_->peerList()) {
          if (p->id() == c.BDevice) sources.push_back(p);
        }
        // Nothing can bring the peer's side: the conflict stays open.
        if (sources.empty()) return kOffline;
      }
      if (entry && entry->Kind == index::Kind::kDir) {
        // The peer's file takes the place of the directory only as the peer's delete of
        // the directory would: nothing unagreed or protected below it is removed.
        if (!applyDelete(*entry)) {
          applyFailed_ = false;
          return base::Errorf("resolve {}: the directory here holds changes not yet agreed",
                              c.Path);
        }
        entry.reset();
      }
      if (content.ok()) {
        ch.set_size(static_cast<int64_t>(content->size()));
        // A database goes through the replication install, which checks for a local
        // writer; a failed write leaves the conflict open.
        bool written = false;
        if (content->starts_with("SQLite format 3")) {
          if (auto tmp = writer_.StageTemp(c.Path); tmp.ok()) {
            bool filled = ::write(tmp->fd(), content->data(), content->size()) ==
                              static_cast<ssize_t>(content->size()) &&
                          !tmp->Close();
            if (filled && applySQLite(nullptr, ch, tmp->path(), entry)) {
              tmp->Release();
              written = true;
            }
          }
        } else {
          written = writeFile(ch, *content, entry);
        }
        if (!written) {
          applyFailed_ = false;
          return base::Errorf("resolve {}: writing the peer's side failed", c.Path);
        }
        journalCurrent(c.Path, nullptr);
      } else {
        // The conflict keeps no size of the peer's side; the fetched content is taken
        // by its hash alone.
        ch.set_size(std::numeric_limits<int64_t>::max());
        bool fetching = false;
        for (const auto& p : sources) {
          startFetch(p, ch, entry);
          if (auto f = pendingFetchFor(c.Path)) {
            f->force = true;
            fetching = true;
          }
        }
        // Nothing can bring the peer's side: the conflict stays open.
        if (!fetching) return kOffline;
      }
    } else if (entry) {
      std::string had = entry->Hash;
      if (!applyDelete(*entry)) {
        applyFailed_ = false;
        return base::Errorf("resolve {}: deleting the local side failed", c.Path);
      }
      journalCurrent(c.Path, &had);
    }
  }
  return e_->db().ResolveConflict(c.ID, choice);
}

}  // namespace velbrook::engine
