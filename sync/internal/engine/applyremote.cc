// Carrying out a peer's puts, deletes and renames on the root's disk and index.
//
// Every change goes through the root's writer, and every read of a local file here
// goes through its resolver, so a symbolic link in a parent component is never
// followed. An apply that does not take effect sets applyFailed_.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include "base/killpoint.h"
#include "sync/internal/classify/classify.h"
#include "sync/internal/engine/batch.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/local.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {

namespace {

bool isProtectedClass(std::string_view cls) {
  return cls == classify::kSecretExcluded || cls == classify::kLocalOnly;
}

bool below(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// Reads the whole of an open regular file.
base::Result<std::string> readAll(int fd, int64_t sizeHint) {
  std::string out;
  out.resize(static_cast<size_t>(std::max<int64_t>(sizeHint, 0)) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("read", errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Adds ApplyNS when it goes out of scope.
class applyTimer {
 public:
  explicit applyTimer(std::atomic<int64_t>& sum) : sum_(sum), start_(base::Clock::now()) {}
  ~applyTimer() {
    sum_.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now() - start_).count(),
        std::memory_order_relaxed);
  }

 private:
  std::atomic<int64_t>& sum_;
  base::Clock::time_point start_;
};

// What a peer's removal of a folder found below it on disk.
struct subtreeFacts {
  bool unagreed = false;                 // a syncable path is unindexed or not agreed
  std::vector<std::string> protectedAt;  // paths that stay (see removeTree)
};

// Keeps the regular file at rel in the version store under reason; silent on failure.
// The file is found through the resolver; above the stream size it is stored as a
// stream instead of being read whole.
void keepVersion(Engine* e, root* r, const index::Entry& entry, std::string_view reason) {
  auto parent = r->writer().resolver().OpenParent(entry.Path, false);
  if (!parent.ok()) return;
  apply::Fd fd(::openat(parent->dir.get(), parent->name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::string h;
  int64_t size = 0;
  if (st.st_size > kPreserveStreamSize) {
    // The path was just resolved without links on the actor, which alone applies
    // peer changes, so no peer can put a link in its way before the store opens it.
    auto sum = e->vstore().PutFile(r->abs(parent->rel));
    if (!sum.ok()) return;
    h = sum->hash;
    size = sum->size;
  } else {
    auto data = readAll(fd.get(), st.st_size);
    if (!data.ok()) return;
    auto put = e->vstore().Put(*data);
    if (!put.ok()) return;
    h = *put;
    size = static_cast<int64_t>(data->size());
  }
  (void)e->db().AddVersion(r->ID(), entry.Path, h, size, reason);
}

}  // namespace

index::Receipt root::receiptOf(const std::string& path, const std::string& hash, int64_t size,
                               int64_t mtimeNS, bool executable) const {
  return {.Root = ID(),
          .Path = path,
          .Hash = hash,
          .Size = size,
          .MtimeNS = mtimeNS,
          .AppliedNS = nowNS(),
          .Executable = executable};
}

void root::putReceipt(const std::string& path, const std::string& hash, int64_t size,
                      int64_t mtimeNS, bool executable) {
  (void)e_->db().PutReceipt(receiptOf(path, hash, size, mtimeNS, executable));
}

void root::recordApplied(index::Entry en, const std::string& from) {
  const index::Receipt rc = receiptOf(
      en.Path, en.Hash, en.Size, en.Kind == index::Kind::kSymlink ? 0 : en.MtimeNS, en.Executable);
  en.Root = ID();
  en.Ancestor = en.Hash;
  en.Placement = index::kPlacementPresent;
  (void)e_->db().PutApplied(rc, &en, from);
}

bool root::beginApply(const std::string& path, const std::string& hash, const std::string& from) {
  if (from.empty()) return false;
  return !e_->db().BeginApply({.Root = ID(), .Path = path, .Hash = hash, .Device = from});
}

void root::endApply(bool begun, const std::string& path) {
  if (begun) (void)e_->db().EndApply(ID(), path);
}

void root::recoverApplies() {
  auto pending = e_->db().PendingApplies(ID());
  if (!pending.ok()) return;
  for (const index::Applying& a : *pending) {
    struct stat st;
    const std::string abs_path = abs(a.Path);
    bool landed = false;
    if (::lstat(abs_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto fh = hashPath(abs_path, st.st_size, -1, ctx_);
      landed = fh.ok() && fh->hash == a.Hash;
    }
    if (!landed) {
      (void)e_->db().EndApply(ID(), a.Path);
      continue;
    }
    e_->trace(a.Path, "apply of {} from {} finished after a stop", hexShort(a.Hash), a.Device);
    recordApplied({.Path = a.Path,
                   .Executable = execState(st),
                   .Size = st.st_size,
                   .MtimeNS = mtimeNS(st),
                   .Hash = a.Hash},
                  a.Device);
    (void)e_->db().RememberAgreed(ID(), a.Path, a.Hash);
  }
}

void root::recordAppliedDir(const std::string& path, int64_t mtimeNS) {
  index::Entry d{.Root = ID(),
                 .Path = path,
                 .Kind = index::Kind::kDir,
                 .MtimeNS = mtimeNS,
                 .Placement = index::kPlacementPresent};
  (void)e_->db().PutEntry(&d);
}

void root::preserveOld(const std::optional<index::Entry>& entry) {
  if (!entry || entry->Kind != index::Kind::kFile) return;
  keepVersion(e_, this, *entry, "overwritten");
}

void root::applyPut(const std::shared_ptr<peer>& p, const wire::Change& ch,
                    const std::optional<index::Entry>& entry) {
  applyTimer timer(e_->Metrics.ApplyNS);
  const std::string& path = ch.path();

  if (ch.kind() == wire::DIR) {
    // A file that the directory replaces is kept like any overwritten file.
    preserveOld(entry);
    if (base::Error err = writer_.Mkdir(path)) {
      e_->log().Warn("mkdir failed", {{"path", path}, {"err", err}});
      applyFailed_ = true;
      return;
    }
    recordAppliedDir(path, ch.mtime_ns());
    e_->Metrics.RemoteApplied.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  if (ch.kind() == wire::SYMLINK) {
    const std::string& target = ch.inline_content();
    if (hash::Sum(target) != ch.hash()) {
      applyFailed_ = true;
      return;
    }
    preserveOld(entry);
    if (base::Error err = writer_.Symlink(path, target)) {
      e_->log().Warn("symlink failed", {{"path", path}, {"err", err}});
      applyFailed_ = true;
      return;
    }
    recordApplied({.Path = path,
                   .Kind = index::Kind::kSymlink,
                   .Size = ch.size(),
                   .MtimeNS = ch.mtime_ns(),
                   .Hash = ch.hash()},
                  peerID(p));
    e_->Metrics.RemoteApplied.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  wantAnswer want = wantContent(ch);
  if (!want.want) {
    if (want.reason == "low-water") {
      if (auto content = inlineOrNil(ch)) (void)e_->vstore().Put(*content);
    }
    stub(ch, entry, want.reason);
    if (want.reason == "low-water" && !applyFailed_) {
      (void)e_->db().HoldForSpace(
          {.Root = ID(), .Path = path, .Hash = ch.hash(), .Size = ch.size(), .Device = peerID(p)});
    }
    return;
  }

  if (auto content = inlineOrNil(ch)) {
    if (ch.origin() != "sqlite" && !hasSQLiteHeader(*content)) {
      writeFile(ch, std::move(*content), entry, peerID(p));
      return;
    }
    auto tmp = writer_.StageTemp(path);
    base::Error err = tmp.ok() ? base::Error() : tmp.error();
    if (!err) {
      const char* data = content->data();
      size_t left = content->size();
      while (!err && left > 0) {
        ssize_t n = ::write(tmp->fd(), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = base::ErrnoError("write", errno);
          break;
        }
        data += n;
        left -= static_cast<size_t>(n);
      }
      if (!err) err = tmp->Close();
    }
    if (err) {
      e_->log().Warn("write failed", {{"path", path}, {"err", err}});
      applyFailed_ = true;
      return;
    }
    // A snapshot that was installed has left its temporary name; one that was not is
    // removed with tmp.
    if (!applySQLite(p, ch, tmp->path(), entry, peerID(p))) applyFailed_ = true;
    return;
  }

  std::optional<index::Entry> hydrating;
  if (entry) {
    hydrating = *entry;
    hydrating->Placement = index::kPlacementHydrating;
    (void)e_->db().PutEntry(&*hydrating);
  }
  startFetch(p, ch, hydrating ? hydrating : entry);
  if (auto f = hydrating ? fetchOrRevert(*entry, *hydrating) : pendingFetchFor(path)) {
    if (ch.seq() != 0) {
      f->ackSeq = ch.seq();
      deferPut_ = true;
    }
    return;
  }
  applyFailed_ = true;
}

bool root::writeFile(const wire::Change& ch, std::string content,
                     const std::optional<index::Entry>& entry, const std::string& from) {
  e_->trace(ch.path(), "apply write {} exec={}", hexShort(ch.hash()), ch.executable());
  preserveOld(entry);
  if (batch_ && !from.empty() && ch.seq() != 0) {
    // Placed and recorded with the rest of the batch (commitBatch).
    stageWrite(ch, std::move(content), from);
    return true;
  }
  const bool begun = beginApply(ch.path(), ch.hash(), from);
  auto mtime = writer_.WriteFile(ch.path(), content, ch.executable(), ch.mtime_ns());
  if (!mtime.ok()) {
    endApply(begun, ch.path());
    e_->log().Warn("write failed", {{"path", ch.path()}, {"err", mtime.error()}});
    applyFailed_ = true;
    return false;
  }
  base::KillPoint("placed", ch.path());
  recordApplied({.Path = ch.path(),
                 .Executable = ch.executable(),
                 .Size = static_cast<int64_t>(content.size()),
                 .MtimeNS = *mtime,
                 .Hash = ch.hash()},
                from);
  (void)e_->db().RememberAgreed(ID(), ch.path(), ch.hash());
  // Content that no merge would take (binary, or too large) is no use as a base.
  if (mergeInput(content)) {
    (void)e_->vstore().PutBase(content, ch.hash());
  } else {
    noteNoBase(ch.hash());
  }
  e_->Metrics.RemoteApplied.fetch_add(1, std::memory_order_relaxed);
  return true;
}

namespace {

// Walks the directory open at fd (owned) with root-relative path rel, never through
// a link. visit gets each child's relative path and status and returns whether to
// descend into it.
template <typename Visit>
void walkAt(int fd, const std::string& rel, Visit& visit) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  for (const std::string& name : sortedNames(d)) {
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string child = childRel(rel, name);
    if (!visit(child, name, st) || !S_ISDIR(st.st_mode)) continue;
    int sub = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) walkAt(sub, child, visit);
  }
  ::closedir(d);
}

// The status of rel itself, found without following any link.
bool statHere(const apply::Writer& w, const std::string& rel, struct stat* st) {
  auto parent = w.resolver().OpenParent(rel, false);
  return parent.ok() &&
         ::fstatat(parent->dir.get(), parent->name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the entry's path on disk is what the entry records: a directory for a
// directory, a link to the recorded target for a link, a file of the recorded size,
// time and mode for a file.
bool onDiskAsIndexed(const apply::Writer& w, const index::Entry& en) {
  auto parent = w.resolver().OpenParent(en.Path, false);
  struct stat st;
  if (!parent.ok() ||
      ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  switch (en.Kind) {
    case index::Kind::kDir:
      return S_ISDIR(st.st_mode);
    case index::Kind::kFile:
      return fileStatUnchanged(en, st);
    case index::Kind::kSymlink: {
      if (!S_ISLNK(st.st_mode)) return false;
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n =
          ::readlinkat(parent->dir.get(), parent->name.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return false;
      target.resize(static_cast<size_t>(n));
      return hash::Sum(target) == en.Hash;
    }
  }
  return false;
}

bool existsHere(const apply::Writer& w, const std::string& rel) {
  struct stat st;
  return statHere(w, rel, &st);
}

// Opens the directory rel of r without following links, or returns -1.
int openDir(root* r, const std::string& rel) {
  auto parent = r->writer().resolver().OpenParent(rel, false);
  if (!parent.ok()) return -1;
  return ::openat(parent->dir.get(), parent->name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the file or link rel has an entry, or is as this daemon wrote it for a peer
// (its receipt, which the local pipeline keeps only for an echo, matches it).
bool indexedOrWritten(Engine* e, root* r, const std::string& rel, const struct stat& st) {
  auto got = e->db().GetEntry(r->ID(), rel);
  if (!got.ok()) return false;
  if (got->has_value()) return true;
  auto rc = e->db().GetReceipt(r->ID(), rel);
  if (!rc.ok() || !rc->has_value()) return false;
  return S_ISLNK(st.st_mode) || ((*rc)->Size == st.st_size && (*rc)->MtimeNS == mtimeNS(st));
}

// Indexes what is on disk below dir now, as a scan would, and tells whether anything
// there must not be removed by a peer's removal of dir.
subtreeFacts refreshSubtree(Engine* e, root* r, const std::string& dir, bool keepExcluded) {
  subtreeFacts facts;
  std::set<std::string> seen;
  auto visit = [&](const std::string& rel, const std::string& name, const struct stat& st) {
    if (watch::IsTempName(name)) return false;
    seen.insert(rel);
    const bool isDir = S_ISDIR(st.st_mode);
    if (isDir && name == ".git") return false;  // kept as a bundle before the removal
    const std::string a = r->abs(rel);
    std::string_view cls =
        r->classOf(rel, isDir, isDir ? 0 : st.st_size, [&a] { return isSQLiteHeader(a); });
    if (isProtectedClass(cls) ||
        (keepExcluded && IsExcludedClass(cls) && cls != classify::kGitDir)) {
      facts.protectedAt.push_back(rel);
      return false;
    }
    // Other excluded paths are not synchronised but may hold protected ones.
    if (IsExcludedClass(cls)) return isDir;
    r->processLocal(rel, true);
    if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && !indexedOrWritten(e, r, rel, st)) {
      facts.unagreed = true;
    }
    return isDir;
  };
  int fd = openDir(r, dir);
  if (fd < 0) return facts;  // nothing left on disk to lose
  walkAt(fd, dir, visit);

  // Entries whose paths are gone are journaled as deleted, as a scan does.
  auto under = e->db().EntriesUnder(r->ID(), dir + "/");
  if (!under.ok()) {
    facts.unagreed = true;
    return facts;
  }
  for (const index::Entry& en : *under) {
    if (!seen.count(en.Path) && en.Placement == index::kPlacementPresent) {
      r->processLocal(en.Path, false);
    }
  }
  under = e->db().EntriesUnder(r->ID(), dir + "/");
  if (!under.ok()) {
    facts.unagreed = true;
    return facts;
  }
  for (const index::Entry& en : *under) {
    if (en.Kind != index::Kind::kDir && en.Hash != en.Ancestor) facts.unagreed = true;
  }
  return facts;
}

}  // namespace

root::treeRemoval root::removeTree(const std::string& path, bool keepExcluded) {
  subtreeFacts facts = refreshSubtree(e_, this, path, keepExcluded);
  if (facts.unagreed) {
    e_->trace(path, "removal kept: local changes not yet agreed");
    return treeRemoval::kUnagreed;
  }
  auto dropEntries = [&](bool onlyGone) {
    auto under = e_->db().EntriesUnder(ID(), path + "/");
    if (!under.ok()) return;
    for (const index::Entry& en : *under) {
      if (onlyGone && existsHere(writer_, en.Path)) continue;
      (void)e_->db().DeleteEntry(ID(), en.Path);
      (void)e_->db().DeleteReceipt(ID(), en.Path);
    }
  };
  if (facts.protectedAt.empty()) {
    if (base::Error err = writer_.Remove(path)) {
      e_->log().Warn("remove failed", {{"path", path}, {"err", err}});
      return treeRemoval::kFailed;
    }
    dropEntries(false);
    return treeRemoval::kRemoved;
  }
  // Everything else goes; the protected paths and the folders holding them stay with
  // their entries.
  const std::set<std::string> kept(facts.protectedAt.begin(), facts.protectedAt.end());
  std::set<std::string> holders;
  for (const std::string& p : facts.protectedAt) {
    for (std::string d = parentRel(p); below(d, path); d = parentRel(d)) holders.insert(d);
  }
  std::vector<std::string> remove;
  auto visit = [&](const std::string& rel, const std::string&, const struct stat&) {
    if (kept.count(rel)) return false;
    if (holders.count(rel)) return true;
    remove.push_back(rel);
    return false;
  };
  int fd = openDir(this, path);
  if (fd >= 0) walkAt(fd, path, visit);
  bool failed = false;
  for (const std::string& rel : remove) {
    if (base::Error err = writer_.Remove(rel)) {
      e_->log().Warn("remove failed", {{"path", rel}, {"err", err}});
      failed = true;
    }
  }
  dropEntries(true);
  e_->trace(path, "removal kept {} protected path(s){}", facts.protectedAt.size(),
            failed ? "; some removals failed" : "");
  return failed ? treeRemoval::kFailed : treeRemoval::kPartly;
}

bool root::applyDelete(const index::Entry& entry) {
  const std::string& path = entry.Path;
  e_->trace(path, "apply delete (had {})", hexShort(entry.Hash));

  if (entry.Kind == index::Kind::kDir) {
    e_->trace(path, "apply dir delete");
    const std::vector<std::string> tracked(repos().begin(), repos().end());
    for (const std::string& repo : tracked) {
      if (repo == path || below(repo, path)) {
        bundleRepo(repo);
        forgetRepo(repo);
      }
    }
    processLocal(path, true);
    auto self = e_->db().GetEntry(ID(), path);
    if (!self.ok()) {
      applyFailed_ = true;
      return false;
    }
    if (self->has_value() && (*self)->Kind != index::Kind::kDir) {
      e_->trace(path, "dir delete kept: no longer a directory here");
      applyFailed_ = true;
      return false;
    }
    if (removeTree(path, false) != treeRemoval::kRemoved) {
      applyFailed_ = true;
      return false;
    }
    (void)e_->db().DeleteEntry(ID(), path);
    (void)e_->db().DeleteReceipt(ID(), path);
    e_->Metrics.RemoteApplied.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  struct stat st;
  if (statHere(writer_, path, &st) && S_ISDIR(st.st_mode)) {
    // A directory made here where the peer's file was is not the peer's to remove.
    e_->trace(path, "delete kept: a directory is here now");
    applyFailed_ = true;
    return false;
  }
  if (entry.Kind == index::Kind::kFile) keepVersion(e_, this, entry, "deleted");

  if (base::Error err = writer_.Remove(path)) {
    e_->log().Warn("remove failed", {{"path", path}, {"err", err}});
    applyFailed_ = true;
    return false;
  }
  (void)e_->db().DeleteEntry(ID(), path);
  (void)e_->db().DeleteReceipt(ID(), path);
  e_->Metrics.RemoteApplied.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool root::applyRename(const wire::Change& ch, const std::shared_ptr<peer>& p) {
  const std::string& from = ch.from_path();
  const std::string& to = ch.path();
  auto got = e_->db().GetEntry(ID(), from);
  const std::optional<index::Entry> src = got.ok() ? *got : std::nullopt;
  e_->trace(from, "recv rename -> {} (R={}) from-entry={}", to, hexShort(ch.hash()),
            src.has_value());
  e_->trace(to, "recv rename <- {} (R={}) from-entry={}", from, hexShort(ch.hash()),
            src.has_value());
  if (!src) return false;
  if (src->Kind == index::Kind::kFile && src->Hash != ch.hash()) return false;

  auto dgot = e_->db().GetEntry(ID(), to);
  const std::optional<index::Entry> dst = dgot.ok() ? *dgot : std::nullopt;
  if (dst && dst->Kind != index::Kind::kDir && dst->Hash != ch.hash() &&
      dst->Hash != dst->Ancestor) {
    e_->trace(to,
              "rename onto locally modified destination; source {} removed, destination "
              "reconciled",
              from);
    if (src->Kind == index::Kind::kDir) {
      // A directory goes only as a guarded delete would take it.
      applyDelete(*src);
      return false;
    }
    preserveOld(src);
    if (base::Error err = writer_.Remove(from)) {
      e_->log().Warn("remove failed", {{"path", from}, {"err", err}});
      applyFailed_ = true;
      return false;
    }
    (void)e_->db().DeleteEntry(ID(), from);
    (void)e_->db().DeleteReceipt(ID(), from);
    return false;
  }

  // Only a destination that is on disk what its entry says, and agreed or the renamed
  // content itself, is replaced by the move (a directory only while empty); anything
  // else there makes the move fail and the destination is reconciled as a PUT.
  apply::Replace replace = apply::Replace::kNever;
  if (dst && onDiskAsIndexed(writer_, *dst)) {
    replace = apply::Replace::kChecked;
    if (dst->Hash != ch.hash()) preserveOld(dst);
  }
  if (base::Error err = writer_.Rename(from, to, replace)) {
    e_->trace(to, "rename apply failed: {}", err.message());
    applyFailed_ = true;
    return false;
  }
  e_->trace(to, "rename applied from {}", from);
  (void)e_->db().DeleteEntry(ID(), from);
  (void)e_->db().DeleteReceipt(ID(), from);

  if (src->Kind == index::Kind::kDir) {
    if (auto under = e_->db().EntriesUnder(ID(), from + "/"); under.ok()) {
      for (index::Entry& en : *under) {
        // Whose change an entry holds moves with it.
        const std::string by = e_->db().AppliedFrom(ID(), en.Path, en.Hash);
        (void)e_->db().DeleteEntry(ID(), en.Path);
        en.Path = to + en.Path.substr(from.size());
        (void)e_->db().PutEntry(&en);
        if (!by.empty()) (void)e_->db().SetAppliedFrom(ID(), en.Path, by, en.Hash);
      }
    }
    recordAppliedDir(to, ch.mtime_ns());
  } else {
    // The moved file keeps its own time; its mode follows the peer's.
    int64_t mtime = ch.mtime_ns();
    if (src->Kind == index::Kind::kFile) {
      if (src->Executable != ch.executable()) writer_.Chmod(to, ch.executable());
      struct stat st;
      if (statHere(writer_, to, &st)) mtime = mtimeNS(st);
    }
    // The moved content is the peer's, as much as one it wrote: its next change of the
    // destination follows on from it even before it hears of this one.
    recordApplied({.Path = to,
                   .Kind = src->Kind,
                   .Executable = ch.executable(),
                   .Size = ch.size(),
                   .MtimeNS = mtime,
                   .Hash = ch.hash()},
                  peerID(p));
  }
  e_->Metrics.RemoteApplied.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void root::journalCurrent(const std::string& path, const std::string* prevHash) {
  e_->trace(path, "journalCurrent");
  auto got = e_->db().GetEntry(ID(), path);
  if (got.ok() && got->has_value()) {
    index::Entry en = **got;
    index::Record rec = localRecord(ID(), index::Op::kPut, en);
    rec.Origin = "resolve";
    (void)e_->db().AppendRecord(&rec, &en);
  } else {
    index::Record rec;
    rec.Root = ID();
    rec.Op = index::Op::kDelete;
    rec.Path = path;
    rec.Origin = "resolve";
    if (prevHash && !prevHash->empty()) {
      rec.Kind = index::Kind::kFile;
      rec.Hash = *prevHash;
      rec.Ancestor = *prevHash;
    }
    (void)e_->db().AppendRecord(&rec, nullptr);
  }
  wakeSenders();
}

}  // namespace velbrook::engine
