// Remote batches: a peer's changes applied together by the root's actor. See batch.cc.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/workpool.h"
#include "sync/internal/apply/apply.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/engine/sender.h"
#include "sync/internal/versions/versions.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::engine {

// Changes (files written among them) of one batch at most, and their inline content at
// most. A commit's cost is mostly the index pages it writes, spread by hash: a thousand
// files share most of them. Two batches, the open one and the one being placed, stay
// within the sender's window of unacknowledged records (kUnackedWindow).
inline constexpr size_t kApplyBatchChanges = 1024;
static_assert(2 * kApplyBatchChanges <= kUnackedWindow);
inline constexpr int64_t kApplyBatchBytes = 16 << 20;
// Changes taken from the queue for one turn of the actor at most. Changes that write
// nothing but rows (a file both sides hold already) go on sharing one batch past
// kApplyBatchChanges: a commit's cost is mostly the index pages it writes, which many
// changes on random hashes share.
inline constexpr size_t kApplyTurnChanges = 2048;
// From this many files on, a batch flushes the whole file system instead of each file
// (the root's applyPool_ writes and flushes them, kApplyPoolThreads at a time).
inline constexpr size_t kApplySyncfsFiles = 32;

// Changes queued by postRemote for one closure of the actor.
struct root::remoteQueue {
  std::deque<remoteChange> items;
  bool closed = false;  // its closure has ended; new changes need a new queue
};

// The actor's closure that applies the changes of a remote queue: one that may run while
// a batch is open or being placed, and add to them (root::runActor).
struct root::remoteTurn {
  std::shared_ptr<root> self;
  std::shared_ptr<remoteQueue> q;
  void operator()() const { self->drainRemote(q); }
};

// The actor's closure that takes the watcher's oldest batch: one that may run while a
// batch is open or being placed, holding the reports on its paths (root::onWatchTurn).
struct root::watchTurn {
  root* self;
  void operator()() const { self->takeWatchBatch(); }
};

// The actor's closure that takes a peer's acknowledgement: one that may run while a batch
// is open or being placed, committing them first only when an acknowledged path meets
// them (root::onAckStep).
struct root::ackTurn {
  std::shared_ptr<root> self;
  std::shared_ptr<peer> p;
  wire::Ack ack;
  void operator()() const { self->onAckStep(p, ack); }
};

// The actor's closures of a scan: its index turns and its end. They may run while a
// batch is open or being placed, and write into its index group: they leave the
// batches' paths to them (root::applyScannedDir).
struct root::scanTurn {
  std::function<void()> fn;
  void operator()() const { fn(); }
};

// A peer's file of the batch: its content until it is written under a temporary name
// (tmp), then that file until it is renamed into place, then its status there. Content
// kept as a merge base stays until the batch has been acknowledged. The temporary file
// is written on the root's pool while the batch's later changes are reconciled; until
// the batch's staging has been waited for, only that task touches the write.
struct stagedWrite {
  std::string path;
  std::string hash;
  bool executable = false;
  int64_t mtimeNS = 0;  // the peer's, then the placed file's
  std::string content;
  bool base = false;  // the content is kept as a merge base
  int64_t size = 0;
  std::string from;  // the peer whose change it is
  uint64_t seq = 0;  // its sequence
  std::optional<apply::TempFile> tmp;
  struct stat placed = {};  // once renamed into place
  bool begun = false;       // the applying note is stored
  base::Error err;
};

struct root::applyBatch {
  applyBatch(base::WorkPool& pool, const apply::Resolver& root)
      : staging(pool), placing(pool), openFolders(root) {}

  bool grouped = false;            // the index group is open
  std::deque<stagedWrite> writes;  // in place while their tasks run
  // The tasks writing the temporary files, then the one flushing and placing them once
  // the applying notes are committed; after writes, so that they end first.
  base::WorkPool::Tasks staging;
  base::WorkPool::Tasks placing;
  int64_t bytes = 0;
  // The free bytes of the root's file system when the batch first looked (fitsDisk).
  std::optional<int64_t> freeBytes;
  size_t changes = 0;             // the peers' changes applied in it, writes or not
  std::set<std::string> files;    // paths of the staged writes
  std::set<std::string> folders;  // every folder above a staged write
  apply::Folders openFolders;     // the folders the staged writes go into, opened once
  // Peers whose acknowledgements wait for the commit, and the acknowledgements made.
  std::vector<std::shared_ptr<peer>> ackPeers;
  std::vector<std::pair<std::shared_ptr<peer>, wire::Ack>> acks;
  // The highest sequence seen of each peer when the batch passed to the pool: what it
  // acknowledges at most. None when it was committed whole.
  std::optional<std::map<std::string, uint64_t>> seenAt;
  // The folders its changes looked into, open until the batch ends.
  std::optional<dirScope> dirs;
  // Whether the root may have an open conflict: looked up once, set again by a
  // conflict the batch opens (root::mayHaveOpenConflict).
  std::optional<bool> openConflicts;

  // Whether applying a change of path (a folder when dir) now could meet a staged
  // write: the same path, a file staged above it, or for a file a staged write below.
  bool meets(const std::string& path, bool dir) const;
  // Whether it holds as many changes or bytes as a batch takes. Changes that write no
  // file count too: a run of them (two sides that hold the same files) is acknowledged
  // a batch at a time, not only once the actor runs out of work, so that the peer's
  // sender does not wait for its whole window to come back.
  bool full() const {
    return changes >= kApplyBatchChanges || writes.size() >= kApplyBatchChanges ||
           bytes >= kApplyBatchBytes;
  }
};

// Writes w's file under a temporary name in its folder (of folders) and starts its
// writeback; a failure goes into w.err.
void stageOne(apply::Writer& writer, apply::Folders& folders, stagedWrite& w);
// Waits for the batch's temporary files (staging), flushes them to disk and renames
// them into place, several at a time on pool; a failure goes into the write's err, and
// leaves no temporary file behind.
void stageAll(base::WorkPool& pool, base::WorkPool::Tasks& staging, apply::Writer& writer,
              std::deque<stagedWrite>& writes);
// Keeps the content of every placed write marked base in store, on the pool of tasks;
// the writes stay with the tasks until they have run.
void keepBases(base::WorkPool::Tasks& tasks, versions::Store& store,
               std::deque<stagedWrite> writes);

}  // namespace velbrook::engine
