// Remote changes: taking a peer's change, deciding what it does to the local copy,
// three-way merges and the acknowledgements that report the outcome.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "sync/internal/engine/batch.h"
#include "sync/internal/engine/codec.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/hash/hash.h"
#include "sync/internal/merge/merge.h"

namespace velbrook::engine {

namespace {

index::Kind kindOf(const wire::Change& ch) { return static_cast<index::Kind>(ch.kind()); }

std::optional<index::Entry> entryOf(index::DB& db, const std::string& root,
                                    const std::string& path) {
  auto got = db.GetEntry(root, path);
  if (!got.ok()) return std::nullopt;  // a failed read counts as absence
  return *got;
}

}  // namespace

bool mergeInput(std::string_view content) {
  if (static_cast<int64_t>(content.size()) > kMergeMaxSize) return false;
  return std::memchr(content.data(), 0, std::min(content.size(), kBinaryProbeBytes)) == nullptr;
}

bool safePeerPath(std::string_view path, bool git) {
  if (path.empty() || path == ".") return git;
  if (path.size() > kMaxPeerPath) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  // Only the canonical spelling: a path the writer would clean to another one would
  // be applied there while the index keys the raw text.
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.size() > kMaxPeerName) return false;
    // The writer's own temporary files are never a peer's.
    if (seg.starts_with(apply::kTempPrefix)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool root::peerPathUsable(const std::string& rel, bool git) const {
  if (!safePeerPath(rel, git)) return false;
  if (rel.empty() || rel == ".") return true;
  // A directory on the way that is a symbolic link would lead the change elsewhere.
  auto parent = parentOf(rel);
  return parent.ok() || !base::Is(parent.error(), apply::kThroughSymlink);
}

root::dirScope::dirScope(const root& r) : r_(r) {
  if (r_.dirs_) return;
  r_.dirs_ = std::make_unique<std::unordered_map<std::string, apply::Fd>>();
  owner_ = true;
}

root::dirScope::~dirScope() {
  if (owner_) r_.dirs_.reset();
}

base::Result<root::heldParent> root::parentOf(const std::string& rel) const {
  const size_t slash = rel.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  if (dirs_) {
    if (auto it = dirs_->find(dir); it != dirs_->end()) {
      return heldParent{.dir = it->second.get(), .name = rel.substr(slash + 1), .owned = {}};
    }
  }
  VB_ASSIGN_OR_RETURN(apply::Resolver::Parent parent, writer_.resolver().OpenParent(rel, false));
  heldParent held{.dir = parent.dir.get(), .name = std::move(parent.name), .owned = {}};
  if (!dirs_) {
    held.owned = std::move(parent.dir);
    return held;
  }
  // Work that goes through paths in order meets their folders one after another: a full
  // set is dropped rather than grown (no caller holds a descriptor of it now).
  if (dirs_->size() >= kHeldDirs) dirs_->clear();
  dirs_->emplace(dir, std::move(parent.dir));
  return held;
}

base::Result<std::string> root::readInRoot(const std::string& rel, int64_t maxSize) const {
  VB_ASSIGN_OR_RETURN(heldParent parent, parentOf(rel));
  apply::Fd fd(
      ::openat(parent.dir, parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError(fmt::format("open {}", rel), errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError(fmt::format("stat {}", rel), errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("read {}: not a regular file", rel);
  if (maxSize >= 0 && st.st_size > maxSize) return base::Errorf("read {}: too large", rel);
  // One byte more than the file holds: the read that finds its end then needs no more
  // room unless the file grew.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == data.size()) data.resize(data.size() + 65536);
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError(fmt::format("read {}", rel), errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

void root::applyRemote(const std::shared_ptr<peer>& p, const wire::Change& ch) {
  if (!p || p->done().done()) return;
  const uint64_t seq = ch.seq();
  auto state = e_->db().GetPeer(p->id(), ID());
  const uint64_t applied = state.ok() ? state->AppliedPeerSeq : 0;
  if (applied >= seq) {
    wire::Ack ack;
    ack.set_root_id(ID());
    ack.set_applied_seq(applied);
    (void)p->sendHot(transport::Kind::kAck, ack);
    return;
  }

  uint64_t& seen = highestSeen_[p->id()];
  if (seen < seq) seen = seq;
  peerAcks& a = acks_[p->id()];

  if (static_cast<int>(ch.op()) == kOpAdvance) {
    a.conflicted[seq] = "";
    flushAcks(p);
    return;
  }

  const bool git = ch.op() == wire::GIT;
  const bool renames = ch.op() == wire::RENAME && !ch.from_path().empty();
  if (!peerPathUsable(ch.path(), git) || (renames && !peerPathUsable(ch.from_path(), false))) {
    e_->log().Warn("refused a change with an unsafe path", {{"root", ID()},
                                                            {"peer", p->id()},
                                                            {"seq", seq},
                                                            {"path", ch.path()},
                                                            {"from", ch.from_path()}});
    a.conflicted[seq] = ch.path();
    flushAcks(p);
    broadcast();
    return;
  }

  if (e_->cfg().Role == "hub") a.relay[seq] = relayBefore(ch);
  a.deferred.insert(seq);
  std::string outcome = reconcile(p, ch);
  readAhead_.reset();
  if (outcome != kDeferred) {
    a.deferred.erase(seq);
    a.conflicted[seq] = std::move(outcome);
  } else if (a.conflicted.count(seq) != 0) {
    a.deferred.erase(seq);  // settled while reconcile ran
  } else {
    a.deferredAt[seq] = deferInfo{ch.path(), nowNS()};
  }
  flushAcks(p);
  broadcast();
}

void root::flushAcks(const std::shared_ptr<peer>& p) {
  if (!p || p->done().done()) return;
  // Inside a batch the acknowledgement waits for the batch's commit (commitBatch).
  if (batch_ && acking_ == nullptr) {
    if (std::find(batch_->ackPeers.begin(), batch_->ackPeers.end(), p) == batch_->ackPeers.end()) {
      batch_->ackPeers.push_back(p);
    }
    return;
  }
  // A group that has lost its transaction stores no applied sequence: it would commit on
  // its own, past records the group lost, and the batch is abandoned (commitBatch), so
  // that the changes come again.
  if (e_->db().GroupLost()) return;
  auto state = e_->db().GetPeer(p->id(), ID());
  const uint64_t P = state.ok() ? state->AppliedPeerSeq : 0;
  peerAcks& a = acks_[p->id()];
  // A batch acknowledges only what was seen before it passed: later changes may be
  // staged in the next one.
  uint64_t seen = highestSeen(p->id());
  if (acking_ != nullptr && acking_->seenAt) {
    auto at = acking_->seenAt->find(p->id());
    seen = std::min(seen, at == acking_->seenAt->end() ? 0 : at->second);
  }

  // The smallest sequence above n that any of the maps knows; sequences in between
  // were never sent and pass like applied ones.
  auto nextKnown = [&a](uint64_t n) {
    uint64_t best = UINT64_MAX;
    if (auto it = a.deferred.upper_bound(n); it != a.deferred.end()) best = std::min(best, *it);
    if (auto it = a.conflicted.upper_bound(n); it != a.conflicted.end()) {
      best = std::min(best, it->first);
    }
    if (auto it = a.relay.upper_bound(n); it != a.relay.end()) best = std::min(best, it->first);
    return best;
  };

  uint64_t n = P;
  std::vector<std::string> paths;
  while (n < seen) {
    uint64_t known = nextKnown(n);
    if (known > n + 1) {
      n = std::min(seen, known - 1);
      continue;
    }
    const uint64_t next = n + 1;
    if (a.deferred.count(next) != 0) break;
    auto c = a.conflicted.find(next);
    const bool settled = c != a.conflicted.end();
    if (settled && !c->second.empty()) paths.push_back(c->second);
    if (auto r = a.relay.find(next); r != a.relay.end()) {
      if (settled && c->second.empty()) {
        relayApplied(p, r->second);
      } else {
        e_->trace(r->second.ch.path(), "relay skipped for peer seq {} (conflicted={})", next,
                  base::Quote(settled ? c->second : std::string()));
        // The source of a RENAME whose destination conflicted may be gone all the same.
        if (settled) relayRemovedSource(p, r->second);
      }
      a.relay.erase(r);
    }
    if (settled) a.conflicted.erase(c);
    n = next;
  }
  // Outcomes at or below the acknowledged sequence are of no further use.
  a.conflicted.erase(a.conflicted.begin(), a.conflicted.upper_bound(n));
  a.relay.erase(a.relay.begin(), a.relay.upper_bound(n));
  if (n <= P) return;
  (void)e_->db().SetAppliedPeerSeq(p->id(), ID(), n);
  wire::Ack ack;
  ack.set_root_id(ID());
  ack.set_applied_seq(n);
  for (std::string& path : paths) ack.add_conflicted_paths(std::move(path));
  if (acking_ != nullptr) {
    acking_->acks.emplace_back(p, std::move(ack));
    return;
  }
  (void)p->sendHot(transport::Kind::kAck, ack);
}

void root::settleDeferred(const std::shared_ptr<peer>& p, uint64_t seq,
                          const std::string& outcome) {
  if (!p || p->done().done()) return;
  peerAcks& a = acks_[p->id()];
  a.deferred.erase(seq);
  a.deferredAt.erase(seq);
  a.conflicted[seq] = outcome;
  flushAcks(p);
}

std::string root::applyOutcome(const std::string& path) {
  const bool failed = applyFailed_;
  applyFailed_ = false;
  return failed ? path : std::string();
}

std::string root::putChange(const std::shared_ptr<peer>& p, const wire::Change& ch,
                            const std::optional<index::Entry>& entry) {
  deferPut_ = false;
  applyFailed_ = false;
  applyPut(p, ch, entry);
  if (deferPut_) {
    deferPut_ = false;
    applyFailed_ = false;
    return kDeferred;
  }
  return applyOutcome(ch.path());
}

std::string root::deleteEntry(const index::Entry& entry) {
  applyFailed_ = false;
  const bool ok = applyDelete(entry);
  std::string out = applyOutcome(entry.Path);
  return ok ? out : entry.Path;
}

int root::lstatInRoot(const std::string& rel, struct stat* st) const {
  if (dirs_) {
    if (auto parent = parentOf(rel); parent.ok()) {
      return ::fstatat(parent->dir, parent->name.c_str(), st, AT_SYMLINK_NOFOLLOW);
    }
  }
  return ::lstat(abs(rel).c_str(), st);
}

bool root::waitsForScan(const wire::Change& ch) {
  if (ch.op() == wire::GIT) return false;
  // Nothing here changes the tree: the path's folder is opened once for both looks.
  const dirScope dirs(*this);
  auto unindexed = [this](const std::string& path) {
    if (path.empty() || entryOf(e_->db(), ID(), path) || !peerPathUsable(path, false)) return false;
    struct stat st;
    return lstatInRoot(path, &st) == 0;
  };
  return unindexed(ch.path()) || (ch.op() == wire::RENAME && unindexed(ch.from_path()));
}

std::optional<index::Entry> root::refreshEntry(const std::string& path) {
  std::optional<index::Entry> entry;
  if (readAhead_ && readAhead_->first == path) {
    entry = std::move(readAhead_->second);
  } else {
    entry = entryOf(e_->db(), ID(), path);
  }
  readAhead_.reset();
  struct stat st;
  if (!entry) {
    if (lstatInRoot(path, &st) == 0) {
      processLocal(path, true);
      entry = entryOf(e_->db(), ID(), path);
      if (entry) e_->trace(path, "indexed on demand before reconcile");
    }
  } else if (entry->Kind == index::Kind::kFile && entry->Placement == index::kPlacementPresent) {
    if (lstatInRoot(path, &st) == 0) {
      if (S_ISREG(st.st_mode) && !fileStatUnchanged(*entry, st)) {
        processLocal(path, true);
        entry = entryOf(e_->db(), ID(), path);
        e_->trace(path, "pending local edit indexed before reconcile");
      }
    } else if (errno == ENOENT || errno == ENOTDIR) {
      processLocal(path, true);
      entry = entryOf(e_->db(), ID(), path);
      e_->trace(path, "pending local delete indexed before reconcile");
    }
  }
  return entry;
}

std::string root::reconcile(const std::shared_ptr<peer>& p, const wire::Change& received) {
  // 1. Git state.
  if (received.op() == wire::GIT) {
    if (IsExcludedClass(classOf(received.path(), true, 0, nullptr))) {
      e_->trace(received.path(), "git state for a repository excluded here; ignored");
      return "";
    }
    wire::GitState st;
    if (!st.ParseFromString(received.inline_content())) return "";
    applyGitState(p, st);
    // An open branch conflict keeps the state unagreed on the sender's side too.
    return gitBranchConflicted(st.repo_path().empty() ? "." : st.repo_path()) ? received.path()
                                                                              : "";
  }
  // 2. A path this device excludes.
  if (excludedHere(received)) {
    e_->trace(received.path(), "recv seq={} for a path excluded here; ignored", received.seq());
    return "";
  }

  const wire::Change* chp = &received;
  wire::Change asPut;
  // 3. A rename that cannot be applied as a move becomes a PUT of its destination.
  if (received.op() == wire::RENAME && !received.from_path().empty()) {
    const std::string& from = received.from_path();
    cancelFetch(from);
    // Both ends as the disk holds them now: a source edited here is not moved, and
    // what stands at the destination is judged by its entry.
    const std::optional<index::Entry> before = refreshEntry(from);
    (void)refreshEntry(received.path());
    applyFailed_ = false;
    if (applyRename(received, p)) {
      applyFailed_ = false;
      noteRenameOutcome(p, received.seq(), true, std::nullopt);
      return "";
    }
    applyFailed_ = false;  // the fallback below decides the outcome
    if (auto src = entryOf(e_->db(), ID(), from);
        src && src->Kind == index::Kind::kFile &&
        (src->Hash == src->Ancestor || src->Hash == received.hash())) {
      e_->trace(from, "rename source removed (destination reconciled separately)");
      applyDelete(*src);
      applyFailed_ = false;
    }
    const bool removed = before && !entryOf(e_->db(), ID(), from);
    noteRenameOutcome(p, received.seq(), false, removed ? before : std::optional<index::Entry>());
    asPut = received;
    asPut.set_op(wire::PUT);
    asPut.clear_ancestor();
    chp = &asPut;
  }
  const wire::Change& ch = *chp;
  const std::string& path = ch.path();

  // 4. A newer change supersedes a pending fetch of the path.
  cancelFetch(path);

  // 5. The index catches up with the disk for this path.
  std::optional<index::Entry> entry = refreshEntry(path);

  // 6. The values of the decision.
  const bool isDelete = ch.op() == wire::DELETE;
  const bool hub = e_->cfg().Role == "hub";
  std::string L, A;
  if (entry) {
    L = sideOf(*entry);
    A = entry->Ancestor;
  }
  const std::string R = isDelete ? std::string() : ch.kind() == wire::DIR ? kDirSide : ch.hash();
  const std::string& B = ch.ancestor();
  e_->trace(path, "recv seq={} op={} R={} base={} origin={} | L={} A={}", ch.seq(),
            static_cast<int>(ch.op()), hexShort(R), hexShort(B), ch.origin(), hexShort(L),
            hexShort(A));

  // 7. Converged.
  if (entry.has_value() == !isDelete && L == R && (!entry || entry->Kind == kindOf(ch))) {
    if (mayHaveOpenConflict()) {
      if (auto open = e_->db().OpenConflictFor(ID(), path); open.ok() && open->has_value()) {
        (void)e_->db().ResolveConflict((*open)->ID, "converged");
      }
    }
    if (entry) {
      index::Entry e = *entry;
      bool modeChanged = false;
      if (e.Executable != ch.executable() && ch.kind() == wire::FILE) {
        auto last = e_->db().LatestLocalRecord(ID(), path);
        const std::string peerID = p ? p->id() : std::string();
        const bool keepLocal =
            last && last->Hash == L && last->Executable == e.Executable &&
            (last->CreatedNS > ch.changed_ns() ||
             (last->CreatedNS == ch.changed_ns() && e_->cfg().DeviceID > peerID));
        if (!keepLocal) {
          writer_.Chmod(path, ch.executable());
          e.Executable = ch.executable();
          modeChanged = true;
          if (auto rc = e_->db().GetReceipt(ID(), path); rc.ok() && rc->has_value()) {
            index::Receipt r = **rc;
            r.Executable = ch.executable();
            (void)e_->db().PutReceipt(r);
          }
        }
      }
      e.Ancestor = ch.kind() == wire::DIR ? std::string() : R;
      const bool agreedBefore = entry->Ancestor == e.Ancestor;
      if (ch.kind() == wire::FILE && !modeChanged) {
        agreeOn(*entry, R);
      } else if (modeChanged || !agreedBefore) {
        if (ch.kind() == wire::FILE) {
          if (!agreedBefore) rememberAncestor(path, R);
          (void)e_->db().RememberAgreed(ID(), path, R);
        }
        (void)e_->db().PutEntry(&e);
      }
      convergedQuietly_ = !modeChanged;
    } else {
      convergedQuietly_ = true;
    }
    return "";
  }

  // 8. Whether the local side holds only what both sides agreed on.
  bool localClean =
      !entry || L == A || (entry->Kind == index::Kind::kDir && ch.kind() == wire::DIR);

  // The entry holds, unchanged since, exactly what this peer sent last: the peer's newer
  // change follows on from it, whether or not its base reached the peer as agreed yet
  // (a file written just after it was created, or versions compacted away meanwhile).
  const bool followsPeer = localClean && entry && entry->Kind != index::Kind::kDir && L == A && p &&
                           e_->db().AppliedFrom(ID(), path, L) == p->id();
  if (followsPeer) e_->trace(path, "follows the peer's own change {}", hexShort(L));

  // 9. The base of a file edit.
  const bool resolve = ch.origin() == "resolve";
  if (!resolve && !isDelete && localClean && !followsPeer && entry &&
      entry->Kind == index::Kind::kFile && ch.kind() == wire::FILE && !A.empty()) {
    if (B.empty()) {
      localClean = false;
    } else if (B != A && B != L) {
      localClean = e_->db().WasAgreed(ID(), path, B);
    }
    // A hub fast-forwards only from exactly its current content.
    if (hub && B != L && R != L) localClean = false;
  }

  // 10. DELETE.
  if (isDelete) {
    if (!entry) return "";
    if (entry->Kind == index::Kind::kDir) return deleteEntry(*entry);
    if (!ch.hash().empty() && ch.hash() == L) return deleteEntry(*entry);
    if (followsPeer) return deleteEntry(*entry);
    if (hub && !ch.hash().empty() && entry->Kind == index::Kind::kFile) {
      return conflictWith(p, nullptr, path, "delete-edit", L, "", A);
    }
    if (localClean && (B.empty() || B == L || B == A)) return deleteEntry(*entry);
    return conflictWith(p, nullptr, path, "delete-edit", L, "", A);
  }

  // 11. PUT.
  if (!resolve && ch.kind() == wire::FILE && !B.empty() && R == B) {
    if (entry ? L != R : e_->db().WasAgreed(ID(), path, R)) {
      e_->trace(path, "metadata-only record ignored (L={})", hexShort(L));
      return "";
    }
  }
  if (!entry && ch.kind() == wire::FILE && !B.empty() && R != B &&
      e_->db().WasAgreed(ID(), path, B)) {
    return conflictWith(p, nullptr, path, "delete-edit", "", R, B);
  }
  if (entry && entry->Kind != kindOf(ch)) {
    if (localClean) return putChange(p, ch, entry);
    return conflictWith(p, nullptr, path, "type", L, R, A);
  }
  if (localClean) return putChange(p, ch, entry);
  if (ch.kind() == wire::FILE && entry->Kind == index::Kind::kFile) {
    int merged = tryMerge(p, ch, *entry, A);
    if (merged == 1) return "";
    if (merged == 2) return kDeferred;
  }
  return conflictWith(p, &ch, path, "content", L, R, A);
}

int root::tryMerge(const std::shared_ptr<peer>& p, const wire::Change& ch,
                   const index::Entry& entry, const std::string& A) {
  const std::string& path = ch.path();
  std::string baseHash = ch.ancestor();
  if (baseHash.empty()) {
    if (e_->cfg().Role == "hub") return 0;  // a hub never merges without the peer's base
    baseHash = A;
  }
  if (baseHash.empty() || ch.size() > kMergeMaxSize || entry.Size > kMergeMaxSize) return 0;

  auto base = e_->vstore().Get(baseHash);
  if (!base.ok()) return 0;
  auto local = readInRoot(path, kMergeMaxSize);
  if (!local.ok() || hash::Sum(*local) != entry.Hash) return 0;  // moved on since indexed
  std::optional<std::string> remote = inlineOrNil(ch);
  if (!remote) {
    if (pendingFetchFor(path)) return 0;
    startFetchReconcile(p, ch, entry);
    return pendingFetchFor(path) ? 2 : 0;
  }
  if (!mergeInput(*base) || !mergeInput(*local) || !mergeInput(*remote)) return 0;

  merge::MergeResult res = merge::Merge3(*base, *local, *remote);
  if (!res.clean) return 0;
  const std::string mergedHash = hash::Sum(res.merged);
  const int64_t size = static_cast<int64_t>(res.merged.size());
  const std::string& R = ch.hash();
  e_->Metrics.Merges.fetch_add(1, std::memory_order_relaxed);
  e_->trace(path, "MERGE A={} L={} R={} -> {}", hexShort(baseHash), hexShort(entry.Hash),
            hexShort(R), hexShort(mergedHash));

  if (e_->vstore().Put(*local).ok()) {
    (void)e_->db().AddVersion(ID(), path, entry.Hash, entry.Size, "merge-input");
  }
  (void)e_->vstore().PutBase(*remote, R);

  auto mtime = writer_.WriteFile(path, res.merged, ch.executable(), 0);
  if (!mtime.ok()) return 0;

  index::Entry e;
  e.Root = ID();
  e.Path = path;
  e.Kind = index::Kind::kFile;
  e.Executable = ch.executable();
  e.Size = size;
  e.MtimeNS = *mtime;
  e.Hash = mergedHash;
  e.Ancestor = R;  // the peer holds R and takes the merge as a fast-forward
  e.Placement = index::kPlacementPresent;
  index::Record rec = localRecord(ID(), index::Op::kPut, e);
  rec.Origin = "merge";
  if (e_->db().AppendRecord(&rec, &e)) return 0;
  // After the record: a stop in between then leaves the merge to be found by the scan as
  // a local change, never as an echo of a write the entry does not hold.
  putReceipt(path, mergedHash, size, *mtime, ch.executable());

  (void)e_->vstore().PutBase(res.merged, mergedHash);
  (void)e_->db().RememberAgreed(ID(), path, R);
  wakeSenders();
  return 1;
}

std::optional<std::string> root::inlineOrNil(const wire::Change& ch) {
  if (&ch == checkedChange_) return ch.inline_content();
  return inlineContent(ch);
}

std::optional<std::string> inlineContent(const wire::Change& ch) {
  if (ch.inline_content().empty() && ch.size() > 0) return std::nullopt;
  std::string content;
  if (ch.zstd()) {
    // Content never exceeds the size the change declares, and the peer declares it.
    const int64_t limit = std::clamp<int64_t>(ch.size(), 0, kInlineDecodedMax);
    auto decoded = decompress(ch.inline_content(), static_cast<size_t>(limit));
    if (!decoded.ok()) return std::nullopt;
    content = std::move(*decoded);
  } else {
    content = ch.inline_content();
  }
  if (hash::Sum(content) != ch.hash()) return std::nullopt;
  return content;
}

void root::agreeOn(const index::Entry& entry, const std::string& hash) {
  index::DB& db = e_->db();
  if (entry.Ancestor != hash) {
    (void)db.SetAncestor(ID(), entry.Path, hash);  // stores the agreed hash too
    if (entry.Kind == index::Kind::kFile && entry.Size <= kBaseMaxSize) {
      rememberAncestor(entry.Path, hash);
    }
  } else if (!db.WasAgreed(ID(), entry.Path, hash)) {
    // Agreed on it before (the peer's acknowledgement of the same content, or its own
    // change of it, may have come first): the base was looked at then.
    (void)db.RememberAgreed(ID(), entry.Path, hash);
  }
}

void root::rememberAncestor(const std::string& path, const std::string& hash) {
  if (hash.empty() || noBase_.count(hash) != 0) return;
  if (e_->db().NoBase(ID(), path, hash) || e_->vstore().Has(hash)) return;
  if (e_->cfg().Role != e_->cfg().Placement.Anchor && pinned(path)) return;
  auto content = readInRoot(path, kBaseMaxSize);
  if (!content.ok() || hash::Sum(*content) != hash) return;
  if (!baseContent(*content)) return noteNoBase(path, hash);
  if (keepAsBase(static_cast<int64_t>(content->size()), &*content, abs(path))) {
    (void)e_->vstore().PutBase(*content, hash);
  }
}

uint64_t root::highestSeen(const std::string& device) const {
  auto it = highestSeen_.find(device);
  return it == highestSeen_.end() ? 0 : it->second;
}

void root::peerClosed(const peer* p) {
  if (!p) return;
  dropFetchesFor(p);
  std::erase_if(scanHeld_, [p](const remoteChange& held) { return held.p.get() == p; });
  acks_.erase(p->id());
  highestSeen_.erase(p->id());
}

}  // namespace velbrook::engine
