// Remote batches: a peer's changes that arrive back to back are applied together.
//
// The changes of a batch are reconciled one by one, in order, as ever; what they do
// to the index goes into one index group. A file taken from a peer is only noted for
// the batch (stageWrite), and written under a temporary name on the root's pool while
// the batch's later changes are reconciled. At the end of the batch (commitBatch) the
// applying notes of all its files are committed in one transaction with what
// reconciliation stored. Then the pool flushes the files together and renames them
// into place while the actor reconciles the next batch. Their receipts and entries,
// the peers' applied sequences and the relay records go into the next batch's group
// and are committed with its applying notes, or on their own once the actor has
// nothing else to do or before a closure of another kind (a peer's acknowledgement
// and a scan's turns join their group instead); only then are the acknowledgements
// sent. A batch with room left stays open from one remote turn to the next, with the
// watcher's turns in between (their reports on its paths wait, and a scan leaves its
// paths to it). The contents kept as merge bases go to the version store after that:
// a base lost to a stop costs a merge, never data.
//
// A stop at any point leaves each file either as it was or in place with its applying
// note, which the next start records as applied (recoverApplies); no acknowledgement
// goes out before the records it reports are committed, and a batch acknowledges no
// change that was seen after it ended. Changes that do more than put a file or a
// folder (deletes, renames, links, git states, databases) end the batch and are
// applied on their own.
#include "sync/internal/engine/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string_view>

#include "base/killpoint.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/local.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/remote.h"

namespace velbrook::engine {

namespace {

// Whether a change only puts a file or a folder (or only advances the sequence), so
// that it can share a batch with others.
bool batchable(const wire::Change& ch) {
  if (static_cast<int>(ch.op()) == kOpAdvance) return true;
  return ch.op() == wire::PUT && (ch.kind() == wire::FILE || ch.kind() == wire::DIR) &&
         ch.origin() != "sqlite";
}

// The folder of a root-relative path, "" for the root.
std::string_view folderOf(const std::string& path) {
  const size_t cut = path.rfind('/');
  return std::string_view(path).substr(0, cut == std::string::npos ? 0 : cut);
}

// The writes' indexes with the folders taking turns: a create or a rename holds its
// folder's lock, so that threads working through one folder's files wait on each other.
std::vector<size_t> acrossFolders(const std::deque<stagedWrite>& writes) {
  std::vector<std::vector<size_t>> byFolder;
  std::map<std::string_view, size_t> slot;
  for (size_t i = 0; i < writes.size(); ++i) {
    auto [it, added] = slot.try_emplace(folderOf(writes[i].path), byFolder.size());
    if (added) byFolder.emplace_back();
    byFolder[it->second].push_back(i);
  }
  std::vector<size_t> order;
  order.reserve(writes.size());
  for (size_t turn = 0; order.size() < writes.size(); ++turn) {
    for (const auto& files : byFolder) {
      if (turn < files.size()) order.push_back(files[turn]);
    }
  }
  return order;
}

}  // namespace

bool root::applyBatch::meets(const std::string& path, bool dir) const {
  if (files.count(path) != 0) return true;
  if (!dir && folders.count(path) != 0) return true;
  for (std::string d = parentRel(path); d != "."; d = parentRel(d)) {
    if (files.count(d) != 0) return true;
  }
  return false;
}

void stageOne(apply::Writer& writer, apply::Folders& folders, stagedWrite& w) {
  auto tmp = writer.StageFile(w.path, w.content, w.executable, w.mtimeNS, &folders);
  if (!tmp.ok()) {
    w.err = tmp.error();
    return;
  }
  w.tmp.emplace(std::move(*tmp));
  if (!w.base) std::string().swap(w.content);
  // The file's writeback starts now, beside the reconciliation of the batch's later
  // changes, rather than all of it inside the batch's flush. Only a hint: the flush
  // makes it durable.
  (void)::sync_file_range(w.tmp->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

void stageAll(base::WorkPool& pool, base::WorkPool::Tasks& staging, apply::Writer& writer,
              std::deque<stagedWrite>& writes) {
  staging.Wait();
  const std::vector<size_t> order = acrossFolders(writes);
  const bool many = writes.size() >= kApplySyncfsFiles;
  // Many files: one pass over the file system's dirty data costs less than a flush per
  // file, each of which waits for its own inode write.
  bool flushed = false;
  if (many) {
    for (stagedWrite& w : writes) {
      if (!w.tmp || w.err) continue;
      flushed = ::syncfs(w.tmp->fd()) == 0;
      break;  // otherwise flushed one by one below
    }
  }
  pool.ForEach(writes.size(), [&](size_t i) {
    stagedWrite& w = writes[order[i]];
    if (!w.tmp || w.err) return;
    while (!flushed && ::fdatasync(w.tmp->fd()) != 0) {
      if (errno == EINTR) continue;
      w.err = base::ErrnoError(fmt::format("write {}: sync", w.path), errno);
      return;
    }
    // The renames of one batch go to many folders, which take them side by side.
    auto mtime = writer.Place(w.path, *w.tmp, &w.placed);
    if (!mtime.ok()) {
      w.err = mtime.error();
      return;
    }
    w.mtimeNS = *mtime;
    w.tmp.reset();
    base::KillPoint("placed", w.path);
  });
}

void keepBases(base::WorkPool::Tasks& tasks, versions::Store& store,
               std::deque<stagedWrite> writes) {
  auto kept = std::make_shared<std::deque<stagedWrite>>(std::move(writes));
  for (size_t i = 0; i < kept->size(); ++i) {
    const stagedWrite& w = (*kept)[i];
    if (!w.base || w.err) continue;
    // Each in a lane of its own: the store's files go to folders by hash.
    tasks.Run([&store, kept, &w] { (void)store.PutBase(w.content, w.hash); }, ~uint64_t{0} - i);
  }
}

void root::postRemote(const std::shared_ptr<peer>& p, wire::Change ch) {
  // A file's content is decoded and checked against its hash here, on the peer's inbox
  // worker, rather than on the actor; content that does not decode or match is left for
  // the actor to refuse.
  bool checked = false;
  if (ch.kind() == wire::FILE && !ch.inline_content().empty()) {
    if (ch.zstd()) {
      if (auto content = inlineContent(ch)) {
        ch.set_inline_content(std::move(*content));
        ch.set_zstd(false);
        checked = true;
      }
    } else {
      checked = hash::Sum(ch.inline_content()) == ch.hash();
    }
  }
  remoteChange item{p, std::move(ch), checked};
  std::lock_guard lock(rqMu_);
  const uint64_t queued = queued_.load(std::memory_order_relaxed);
  if (rqOpen_ && !rqOpen_->closed && rqQueuedAt_ == queued) {
    rqOpen_->items.push_back(std::move(item));
    return;
  }
  auto q = std::make_shared<remoteQueue>();
  q->items.push_back(std::move(item));
  // Straight into the mailbox: this closure is the one later changes may join. A closed
  // mailbox drops it, and the root keeps nothing of it (its peer would keep the root).
  if (!mailbox_.Enqueue(remoteTurn{shared_from_this(), q})) return;
  rqOpen_ = q;
  rqQueuedAt_ = queued;
}

void root::drainRemote(const std::shared_ptr<remoteQueue>& q) {
  quietTurn_ = true;
  for (;;) {
    std::vector<remoteChange> changes;
    {
      std::lock_guard lock(rqMu_);
      int64_t bytes = 0;
      while (!q->items.empty() && changes.size() < kApplyTurnChanges && bytes < kApplyBatchBytes) {
        bytes += static_cast<int64_t>(q->items.front().ch.inline_content().size());
        changes.push_back(std::move(q->items.front()));
        q->items.pop_front();
      }
      if (changes.empty()) {
        q->closed = true;
        if (rqOpen_ == q) rqOpen_.reset();
        return;
      }
    }
    applyRemoteBatch(changes);
  }
}

void root::applyRemoteBatch(std::vector<remoteChange>& changes, bool released) {
  for (remoteChange& item : changes) {
    const std::shared_ptr<peer>& p = item.p;
    const wire::Change& ch = item.ch;
    // A batch whose group has lost its records goes no further: the peers' changes come
    // again.
    if (batch_ && e_->db().GroupLost()) commitBatch();
    if (!p || p->done().done()) continue;
    if (!released && (!scanHeld_.empty() || (!firstScanDone_.load() && waitsForScan(ch)))) {
      scanHeld_.push_back(std::move(item));
      continue;
    }
    // postRemote's check stands for the change only as it is taken now: a later
    // reconciliation (a fetch's) brings content of its own.
    auto take = [&] {
      checkedChange_ = item.checked ? &ch : nullptr;
      applyRemote(p, ch);
      checkedChange_ = nullptr;
    };
    if (!batchable(ch)) {
      quietTurn_ = false;
      commitBatch();
      take();
      continue;
    }
    if (meetsBatches(ch.path(), ch.kind() == wire::DIR)) commitBatch();
    if (!batch_) openBatch();
    convergedQuietly_ = false;
    take();
    if (!convergedQuietly_) quietTurn_ = false;
    ++batch_->changes;
    if (batch_->full()) commitBatch(true);
  }
  // A batch with room left stays open for the next remote turn; a full one has passed
  // to the pool and is placed while the actor goes on. Either is committed before any
  // closure but a remote, a watcher's, an acknowledgement's or a scan's turn, or once
  // the actor is idle (runActor).
}

void root::openBatch() {
  batch_ = std::make_unique<applyBatch>(applyPool_, writer_.resolver());
  batch_->dirs.emplace(*this);
  // The group fails whole, so that its calls take no savepoint each: a failed call loses
  // the batches' records, which commitBatch then abandons, as it does a failed commit.
  if (base::Error err = e_->db().BeginGroup(index::GroupFailure::kGroup)) {
    e_->log().Warn("index group not opened", {{"root", ID()}, {"err", err}});
  } else {
    batch_->grouped = true;
  }
}

void root::stageWrite(const wire::Change& ch, std::string content, const std::string& from) {
  applyBatch& b = *batch_;
  stagedWrite& w = b.writes.emplace_back();
  w.path = ch.path();
  w.hash = ch.hash();
  w.executable = ch.executable();
  w.mtimeNS = ch.mtime_ns();
  w.content = std::move(content);
  // Content that no merge would take (binary, or too large) is no use as a base, and
  // the acknowledgement's step need not read the file to find that out.
  w.base = mergeInput(w.content);
  if (!w.base) noteNoBase(w.hash);
  w.size = static_cast<int64_t>(w.content.size());
  w.from = from;
  w.seq = ch.seq();
  b.bytes += w.size;
  b.files.insert(w.path);
  for (std::string d = parentRel(w.path); d != "."; d = parentRel(d)) {
    if (!b.folders.insert(d).second) break;
  }
  // A file made in a folder holds the folder's lock: one folder's files take turns.
  b.staging.Run([&writer = writer_, &folders = b.openFolders, &w] { stageOne(writer, folders, w); },
                std::hash<std::string_view>{}(folderOf(w.path)));
}

void root::settleBatch(applyBatch& b) {
  b.placing.Wait();
  if (!b.writes.empty()) {
    for (stagedWrite& w : b.writes) {
      if (w.err) {
        // A staged write that did not take effect is reported like any failed write.
        endApply(w.begun, w.path);
        e_->log().Warn("write failed", {{"path", w.path}, {"err", w.err}});
        w.tmp.reset();  // removes the temporary file
        auto a = acks_.find(w.from);
        if (a == acks_.end()) continue;
        auto c = a->second.conflicted.find(w.seq);
        if (c != a->second.conflicted.end() && c->second.empty()) c->second = w.path;
        continue;
      }
      notePlaced(w.path, w.placed);
      recordApplied({.Path = w.path,
                     .Executable = w.executable,
                     .Size = w.size,
                     .MtimeNS = w.mtimeNS,
                     .Hash = w.hash},
                    w.from);
      (void)e_->db().RememberAgreed(ID(), w.path, w.hash);
      e_->Metrics.RemoteApplied.fetch_add(1, std::memory_order_relaxed);
    }
    base::KillPoint("batch-commit", ID());
  }
  acking_ = &b;
  for (const auto& p : b.ackPeers) flushAcks(p);
  acking_ = nullptr;
}

void root::placeBatch(applyBatch& b) {
  if (const auto& hook = e_->cfg().TestBeforePlace) hook();
  stageAll(applyPool_, b.staging, writer_, b.writes);
  // A scan's look at a file placed now may be older than the placement, and no closure
  // ends after it when the actor places a batch once idle: its items are looked at anew.
  treeTurns_.fetch_add(1, std::memory_order_release);
}

void root::commitBatch(bool pass) {
  if (!batch_ && !placing_) return;
  // The placed batch's records go into the open batch's group: one is opened for them.
  if (!batch_) openBatch();
  applyBatch& b = *batch_;
  std::unique_ptr<applyBatch> placed = std::move(placing_);
  index::DB& db = e_->db();

  // A commit that failed lost what the batches stored: the applying notes that did
  // commit are finished as at a start, and the peers' sessions start again from the
  // stored sequences, so that every change of the batches comes again.
  auto abandon = [&](const base::Error& err) {
    e_->log().Error("remote batch commit failed", {{"root", ID()}, {"err", err}});
    quietTurn_ = false;
    for (applyBatch* x : {placed.get(), &b}) {
      if (x == nullptr) continue;
      x->placing.Wait();
      x->staging.Wait();
      for (stagedWrite& w : x->writes) w.tmp.reset();
    }
    recoverApplies();
    for (applyBatch* x : {placed.get(), &b}) {
      if (x == nullptr) continue;
      for (const auto& p : x->ackPeers) p->close();
    }
    batch_.reset();
    releaseHeldWatch();
  };
  auto endGroup = [&] {
    base::Error err = b.grouped ? db.EndGroup() : base::Error();
    b.grouped = false;
    return err;
  };
  // Once the batches' records are committed: the acknowledgements go out, and the
  // contents kept as merge bases go to the version store, where a base lost to a stop
  // costs a merge, never data.
  auto release = [&](std::unique_ptr<applyBatch> x) {
    if (!x) return;
    for (auto& [p, ack] : x->acks) (void)p->sendHot(transport::Kind::kAck, ack);
    if (x->writes.empty()) return;
    keepBases(bases_, e_->vstore(), std::move(x->writes));
    broadcast();
  };

  if (placed) settleBatch(*placed);
  // The applying notes are committed before any file is renamed into place.
  for (stagedWrite& w : b.writes) w.begun = beginApply(w.path, w.hash, w.from);
  if (pass && !b.writes.empty()) {
    if (base::Error err = endGroup()) return abandon(err);
    base::KillPoint("batch-noted", ID());
    release(std::move(placed));
    b.seenAt = highestSeen_;
    b.dirs.reset();  // the next batch holds the folders it looks into
    b.placing.Run([this, &b] { placeBatch(b); });
    placing_ = std::move(batch_);
    releaseHeldWatch();
    return;
  }
  if (!b.writes.empty()) {
    if (base::Error err = endGroup()) return abandon(err);
    b.grouped = !db.BeginGroup(index::GroupFailure::kGroup);
    base::KillPoint("batch-noted", ID());
    release(std::move(placed));
    placeBatch(b);
  }
  settleBatch(b);
  if (base::Error err = endGroup()) return abandon(err);
  release(std::move(placed));
  release(std::move(batch_));
  releaseHeldWatch();
}

}  // namespace velbrook::engine
