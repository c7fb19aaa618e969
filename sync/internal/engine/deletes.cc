// Local renames, deletions and the torn-write check after an unclean stop.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

namespace {

constexpr std::chrono::hours kRecoveryWindow{1};

bool isAbsent(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

void root::processRename(const std::string& from, const std::string& to) {
  e_->trace(from, "local rename -> {}", to);
  e_->trace(to, "local rename <- {}", from);
  struct stat st;
  if (::lstat(abs(from).c_str(), &st) == 0) {  // a copy, not a move
    processLocal(from, false);
    processLocal(to, false);
    return;
  }
  auto got = e_->db().GetEntry(ID(), from);
  if (!got.ok()) return;
  const std::optional<index::Entry> src = *got;
  if (!src || watch::IsTempName(from)) {
    processLocal(to, false);
    if (!src) return;
  }
  struct stat ts;
  if (::lstat(abs(to).c_str(), &ts) != 0) {
    if (isAbsent(errno)) processLocal(from, false);
    return;
  }

  if (S_ISDIR(ts.st_mode)) {
    index::Entry d;
    d.Root = ID();
    d.Path = to;
    d.Kind = index::Kind::kDir;
    d.MtimeNS = mtimeNS(ts);
    d.Ancestor = src->Ancestor;
    d.Placement = index::kPlacementPresent;
    index::Record rec = localRecord(ID(), index::Op::kRename, d);
    rec.FromPath = from;
    rec.MtimeNS = 0;
    if (e_->db().AppendRecord(&rec, &d)) return;
    if (auto under = e_->db().EntriesUnder(ID(), from + "/"); under.ok()) {
      for (index::Entry& e : *under) {
        (void)e_->db().DeleteEntry(ID(), e.Path);
        e.Path = to + e.Path.substr(from.size());
        (void)e_->db().PutEntry(&e);
      }
    }
    e_->Metrics.LocalChanges.fetch_add(1, std::memory_order_relaxed);
    wakeSenders();
    return;
  }

  std::string dh;
  if (S_ISREG(ts.st_mode)) {
    auto fh = hashPath(abs(to), ts.st_size, -1, ctx_);
    if (!fh.ok()) return;
    dh = std::move(fh->hash);
  }
  if (src->Kind == index::Kind::kFile && !dh.empty() && src->Hash == dh) {
    auto dst = e_->db().GetEntry(ID(), to);
    std::string anc = dst.ok() && dst->has_value() ? (*dst)->Ancestor : std::string();
    index::Entry e;
    e.Root = ID();
    e.Path = to;
    e.Kind = index::Kind::kFile;
    e.Executable = execState(ts);
    e.Size = ts.st_size;
    e.MtimeNS = mtimeNS(ts);
    e.Hash = dh;
    e.Ancestor = anc;
    e.Placement = index::kPlacementPresent;
    index::Record rec = localRecord(ID(), index::Op::kRename, e);
    rec.FromPath = from;
    if (!e_->db().AppendRecord(&rec, &e)) {
      e_->Metrics.LocalChanges.fetch_add(1, std::memory_order_relaxed);
      wakeSenders();
      return;
    }
  }
  journalDelete(*src);
  processLocal(to, false);
}

void root::journalDelete(const index::Entry& entry) {
  if (shouldHoldDelete(entry)) return;
  journalDeleteUnguarded(entry);
}

void root::journalDeleteUnguarded(const index::Entry& entry) {
  e_->trace(entry.Path, "local delete (had {} anc={})", hexShort(entry.Hash),
            hexShort(entry.Ancestor));
  index::Record rec = localRecord(ID(), index::Op::kDelete, entry);
  rec.Executable = false;
  rec.Size = 0;
  rec.MtimeNS = 0;
  if (base::Error err = e_->db().AppendRecord(&rec, nullptr)) {
    e_->log().Error("journal delete failed", {{"err", err}});
    return;
  }
  (void)e_->db().DeleteReceipt(ID(), entry.Path);
  e_->Metrics.LocalChanges.fetch_add(1, std::memory_order_relaxed);
  lastLocalNS_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count(),
                     std::memory_order_relaxed);
  wakeSenders();
}

void root::deleteSubtree(const std::string& rel) {
  const bool top = rel.empty() || rel == ".";
  const std::string prefix = top ? std::string() : rel + "/";
  if (hooks.captureGit) {
    // A capture of a removed repository forgets it: walk a copy.
    for (const std::string& repo : std::set<std::string>(repos_)) {
      if (top || repo == rel || repo.starts_with(prefix)) hooks.captureGit(repo);
    }
  }
  auto under = e_->db().EntriesUnder(ID(), prefix);
  if (!under.ok()) return;
  for (auto it = under->rbegin(); it != under->rend(); ++it) journalDelete(*it);
  if (top) return;
  if (auto self = e_->db().GetEntry(ID(), rel); self.ok() && self->has_value()) {
    journalDelete(**self);
  }
}

void root::recoverReceipts() {
  recoveredReceipts_ = true;
  int64_t since =
      e_->startNS() - std::chrono::duration_cast<std::chrono::nanoseconds>(kRecoveryWindow).count();
  auto receipts = e_->db().RecentReceipts(ID(), since);
  if (!receipts.ok()) return;
  for (const index::Receipt& rc : *receipts) {
    const std::string a = abs(rc.Path);
    struct stat st;
    if (::lstat(a.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto fh = hashPath(a, st.st_size, -1, ctx_);
    if (!fh.ok() || fh->hash == rc.Hash) continue;
    if (rc.AppliedNS < mtimeNS(st)) {
      (void)e_->db().DeleteReceipt(ID(), rc.Path);
      continue;
    }
    // The bytes may be the user's own (restored with an old time): keep them in the
    // version store before the file goes, and keep the file when that fails.
    auto kept = e_->vstore().PutFile(a);
    if (!kept.ok()) {
      e_->log().Warn("torn write kept: cannot store content",
                     {{"path", rc.Path}, {"err", kept.error()}});
      continue;
    }
    (void)e_->db().AddVersion(ID(), rc.Path, kept->hash, kept->size, "overwritten");
    e_->log().Warn("torn write detected; will re-fetch", {{"path", rc.Path}});
    if (auto got = e_->db().GetEntry(ID(), rc.Path); got.ok() && got->has_value()) {
      index::Entry e = **got;
      e.Placement = index::kPlacementStub;
      (void)e_->db().PutEntry(&e);
    }
    (void)::unlink(a.c_str());
  }
}

}  // namespace velbrook::engine
