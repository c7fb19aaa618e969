// Remote batches: a peer's changes that arrive back to back are applied together.
//
// The changes of a batch are reconciled one by one, in order, as ever; what they do
// to the index goes into one index group. A file taken from a peer is only noted for
// the batch (stageWrite). At the end of the batch (commitBatch) the applying notes of
// all its files are committed in one transaction with what reconciliation stored; then
// the files are written under temporary names, flushed together and renamed into
// place, several at a time on the root's pool, and their receipts and entries, the
// peers' applied sequences and the relay records are committed in a second
// transaction; only then are the acknowledgements sent. The contents kept as merge
// bases go to the version store after that: a base lost to a stop costs a merge, never
// data.
//
// A stop at any point leaves each file either as it was or in place with its applying
// note, which the next start records as applied (recoverApplies); no acknowledgement
// goes out before the records it reports are committed. Changes that do more than put
// a file or a folder (deletes, renames, links, git states, databases) end the batch
// and are applied on their own.
#include "sync/internal/engine/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The writes' indexes with the folders taking turns: a create or a rename holds its
// folder's lock, so that threads working through one folder's files wait on each other.
std::vector<size_t> acrossFolders(const std::vector<stagedWrite>& writes) {
  std::vector<std::vector<size_t>> byFolder;
  std::map<std::string_view, size_t> slot;
  for (size_t i = 0; i < writes.size(); ++i) {
    const std::string& path = writes[i].path;
    const size_t cut = path.rfind('/');
    auto [it, added] = slot.try_emplace(
        std::string_view(path).substr(0, cut == std::string::npos ? 0 : cut), byFolder.size());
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

void stageAll(base::WorkPool& pool, apply::Writer& writer, std::vector<stagedWrite>& writes) {
  const std::vector<size_t> order = acrossFolders(writes);
  const bool many = writes.size() >= kApplySyncfsFiles;
  pool.ForEach(writes.size(), [&](size_t i) {
    stagedWrite& w = writes[order[i]];
    auto tmp = writer.StageFile(w.path, w.content, w.executable, w.mtimeNS);
    if (!tmp.ok()) {
      w.err = tmp.error();
      return;
    }
    w.tmp.emplace(std::move(*tmp));
    if (!w.base) std::string().swap(w.content);
    // The file's writeback starts here, on the pool's threads side by side, rather than
    // all of it inside the one flush below. Only a hint: the flush below makes it durable.
    if (many) (void)::sync_file_range(w.tmp->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
  });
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

void keepBases(base::WorkPool& pool, versions::Store& store, std::vector<stagedWrite>& writes) {
  pool.ForEach(writes.size(), [&](size_t i) {
    const stagedWrite& w = writes[i];
    if (w.base && !w.err) (void)store.PutBase(w.content);
  });
}

void root::postRemote(const std::shared_ptr<peer>& p, wire::Change ch) {
  // Compressed content is decoded here, on the peer's inbox worker, so that the actor
  // only checks its hash; content that does not decode is left for the actor to refuse.
  if (ch.zstd() && ch.kind() == wire::FILE && !ch.inline_content().empty()) {
    if (auto content = inlineContent(ch)) {
      ch.set_inline_content(std::move(*content));
      ch.set_zstd(false);
    }
  }
  std::lock_guard lock(rqMu_);
  const uint64_t queued = queued_.load(std::memory_order_relaxed);
  if (rqOpen_ && !rqOpen_->closed && rqQueuedAt_ == queued) {
    rqOpen_->items.emplace_back(p, std::move(ch));
    return;
  }
  auto q = std::make_shared<remoteQueue>();
  q->items.emplace_back(p, std::move(ch));
  rqOpen_ = q;
  rqQueuedAt_ = queued;
  // Straight into the mailbox: this closure is the one later changes may join.
  mailbox_.Enqueue([self = shared_from_this(), q] { self->drainRemote(q); });
}

void root::drainRemote(const std::shared_ptr<remoteQueue>& q) {
  for (;;) {
    std::vector<std::pair<std::shared_ptr<peer>, wire::Change>> changes;
    {
      std::lock_guard lock(rqMu_);
      int64_t bytes = 0;
      while (!q->items.empty() && changes.size() < kApplyTurnChanges && bytes < kApplyBatchBytes) {
        bytes += static_cast<int64_t>(q->items.front().second.inline_content().size());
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

void root::applyRemoteBatch(std::vector<std::pair<std::shared_ptr<peer>, wire::Change>>& changes) {
  for (auto& [p, ch] : changes) {
    if (!p || p->done().done()) continue;
    if (!batchable(ch)) {
      commitBatch();
      applyRemote(p, ch);
      continue;
    }
    if (batch_ && batch_->meets(ch.path(), ch.kind() == wire::DIR)) commitBatch();
    if (!batch_) openBatch();
    applyRemote(p, ch);
    if (batch_->writes.size() >= kApplyBatchChanges || batch_->bytes >= kApplyBatchBytes) {
      commitBatch();
    }
  }
  commitBatch();
}

void root::openBatch() {
  batch_ = std::make_unique<applyBatch>();
  batch_->dirs.emplace(*this);
  if (base::Error err = e_->db().BeginGroup()) {
    e_->log().Warn("index group not opened", {{"root", ID()}, {"err", err}});
  } else {
    batch_->grouped = true;
  }
}

void root::stageWrite(const wire::Change& ch, std::string_view content, const std::string& from) {
  applyBatch& b = *batch_;
  stagedWrite& w = b.writes.emplace_back();
  w.path = ch.path();
  w.hash = ch.hash();
  w.executable = ch.executable();
  w.mtimeNS = ch.mtime_ns();
  w.content = std::string(content);
  // Content that no merge would take (binary, or too large) is no use as a base, and
  // the acknowledgement's step need not read the file to find that out.
  w.base = mergeInput(content);
  if (!w.base) noteNoBase(w.hash);
  w.size = static_cast<int64_t>(content.size());
  w.from = from;
  w.seq = ch.seq();
  b.bytes += w.size;
  b.files.insert(w.path);
  for (std::string d = parentRel(w.path); d != "."; d = parentRel(d)) {
    if (!b.folders.insert(d).second) break;
  }
}

void root::commitBatch() {
  if (!batch_) return;
  applyBatch& b = *batch_;
  index::DB& db = e_->db();

  // A staged write that did not take effect is reported like any failed write.
  auto failed = [this](stagedWrite& w) {
    w.tmp.reset();  // removes the temporary file
    auto a = acks_.find(w.from);
    if (a == acks_.end()) return;
    auto c = a->second.conflicted.find(w.seq);
    if (c != a->second.conflicted.end() && c->second.empty()) c->second = w.path;
  };
  // A commit that failed lost what the batch stored: the applying notes that did commit
  // are finished as at a start, and the peers' sessions start again from the stored
  // sequences, so that every change of the batch comes again.
  auto abandon = [&](const base::Error& err) {
    e_->log().Error("remote batch commit failed", {{"root", ID()}, {"err", err}});
    for (stagedWrite& w : b.writes) w.tmp.reset();
    recoverApplies();
    for (const auto& p : b.ackPeers) p->close();
    batch_.reset();
  };

  if (!b.writes.empty()) {
    // The applying notes are committed before any file is renamed into place.
    for (stagedWrite& w : b.writes) w.begun = beginApply(w.path, w.hash, w.from);
    if (b.grouped) {
      base::Error err = db.EndGroup();
      b.grouped = false;
      if (err) return abandon(err);
      b.grouped = !db.BeginGroup();
    }
    base::KillPoint("batch-noted", ID());
    stageAll(applyPool_, writer_, b.writes);
    for (stagedWrite& w : b.writes) {
      if (w.err) {
        endApply(w.begun, w.path);
        e_->log().Warn("write failed", {{"path", w.path}, {"err", w.err}});
        failed(w);
        continue;
      }
      notePlaced(w.path, w.placed);
      recordApplied({.Path = w.path,
                     .Executable = w.executable,
                     .Size = w.size,
                     .MtimeNS = w.mtimeNS,
                     .Hash = w.hash},
                    w.from);
      (void)db.RememberAgreed(ID(), w.path, w.hash);
      e_->Metrics.RemoteApplied.fetch_add(1, std::memory_order_relaxed);
    }
    base::KillPoint("batch-commit", ID());
  }

  b.acking = true;
  for (const auto& p : b.ackPeers) flushAcks(p);
  if (b.grouped) {
    base::Error err = db.EndGroup();
    b.grouped = false;
    if (err) return abandon(err);
  }
  auto acks = std::move(b.acks);
  std::vector<stagedWrite> writes = std::move(b.writes);
  batch_.reset();
  for (auto& [p, ack] : acks) (void)p->sendHot(transport::Kind::kAck, ack);
  if (writes.empty()) return;
  // Merge bases only once the files are in place and acknowledged: a base lost to a stop
  // costs a merge, never data.
  keepBases(applyPool_, e_->vstore(), writes);
  broadcast();
}

}  // namespace velbrook::engine
