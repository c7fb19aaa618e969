// root: one synchronised directory tree of the engine and its actor.
//
// All state of a root, and every index write for it, changes only inside closures
// that run on the root's actor thread, one at a time in queue order. Other threads
// hand work over with enqueue (fire and forget) or call (wait until run or the end).
// The configuration and the published status atomics may be read from any thread.
// Created by Engine::New, started once by start, stopped once by stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/actor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timer.h"
#include "base/wakeup.h"
#include "base/workpool.h"
#include "sync/internal/apply/apply.h"
#include "sync/internal/engine/config.h"
#include "sync/internal/engine/git.h"
#include "sync/internal/engine/local.h"
#include "sync/internal/engine/remote.h"
#include "sync/internal/gitrepl/gitrepl.h"
#include "sync/internal/index/records.h"
#include "sync/internal/watch/watch.h"

namespace velbrook::engine {

class Engine;
struct sqliteSnapshot;

// Replication state of one SQLite database of a root (sqlite.cc); actor only. Timer
// fields hold the id of a pending timer, 0 when none.
struct sqliteState {
  uint64_t timer = 0;             // quiet period before a snapshot
  std::string snapshot;           // newest snapshot file, or empty
  std::deque<std::string> older;  // up to kSQLiteOlderSnapshots earlier files, oldest first
  std::string sig;      // signature when the newest snapshot started or a peer's was installed
  std::string seenSig;  // signature seen by the latest event
  int64_t lastLocalWriteNS = 0;  // when a snapshot of our own was journaled; 0 never
  bool snapshotting = false;
  bool dirty = false;  // changed again while the snapshot ran
  uint64_t poll = 0;
  base::Clock::time_point pollUntil{};
};

// Threads of a root's pool that write and flush the files of a remote batch.
inline constexpr size_t kApplyPoolThreads = 8;

inline constexpr base::Duration kSQLiteQuiet = std::chrono::milliseconds(500);
inline constexpr base::Duration kSQLitePollPeriod = std::chrono::seconds(1);
inline constexpr base::Duration kSQLitePollWindow = std::chrono::seconds(600);
inline constexpr base::Duration kSQLiteOwnWriteWindow = std::chrono::seconds(10);
inline constexpr size_t kSQLiteOlderSnapshots = 3;
inline constexpr int kVacuumBusyTimeoutMs = 2000;
inline constexpr int kWriterTestBusyTimeoutMs = 100;

// Whether bytes begin with the SQLite database header (16 bytes at least).
bool hasSQLiteHeader(std::string_view bytes);
// A transaction-consistent copy of the database at source, written to target through
// a read-only connection. interrupt, when given, is polled and stops the copy.
base::Error vacuumInto(const std::string& source, const std::string& target,
                       std::function<bool()> interrupt = nullptr);
// Whether a program holds the database's write lock: a read-write connection cannot
// begin an immediate transaction within kWriterTestBusyTimeoutMs.
bool sqliteHasWriter(const std::string& path);
// Whether another process has the database open: a lock on its "-shm" file (probed
// without taking it) or an existing "-journal".
bool sqliteOpenElsewhere(const std::string& path);

// The root directory is missing or not a directory: "root missing: <path>".
base::Error RootMissingError(std::string_view path);
// The identity shared by every RootMissingError, for base::Is.
extern const base::Error kRootMissing;

// The excluded classes of path classification.
bool IsExcludedClass(std::string_view cls);

// Placement helpers (placement.cc), safe from any thread.
// Bytes free to unprivileged users on the file system holding path; -1 when the query
// fails.
int64_t freeBytes(const std::string& path);
// The bundle folder that path lies in (the first folder on the way whose extension is a
// bundle extension), else path itself.
std::string unitOf(std::string_view path);
// A Unix time in ns as last-used text ("472222h13m20.5s"), and back; text that does not
// parse reads as 0, the zero time.
std::string formatUsedTime(int64_t ns);
int64_t parseUsedTime(std::string_view text);

class root : public std::enable_shared_from_this<root> {
 public:
  root(Engine* e, RootConfig cfg);
  root(const root&) = delete;
  root& operator=(const root&) = delete;
  ~root();

  const std::string& ID() const { return cfg_.ID; }
  const RootConfig& cfg() const { return cfg_; }
  std::string abs(std::string_view rel) const;

  void enqueue(std::function<void()> f) {
    queued_.fetch_add(1, std::memory_order_relaxed);
    mailbox_.Enqueue(std::move(f));
  }
  void call(std::function<void()> f) {
    queued_.fetch_add(1, std::memory_order_relaxed);
    mailbox_.Call(std::move(f));
  }
  // Queues a peer's change for applyRemote. Changes queued one after another with no
  // other closure queued through enqueue or call in between run in one closure, as
  // batches (applyRemoteBatch), so the actor's order of work stays as if each change
  // had a closure of its own.
  void postRemote(const std::shared_ptr<peer>& p, wire::Change ch);
  // Queues a peer's acknowledgement for onAckStep, in a closure that may run while a
  // remote batch is open or being placed (runActor).
  void postAck(const std::shared_ptr<peer>& p, wire::Ack ack);
  base::Mailbox& mailbox() { return mailbox_; }

  // ctx is the engine's context; unclean tells that the previous run did not stop
  // cleanly. Returns a RootMissingError or the watcher's creation error.
  base::Error start(const base::Context& ctx, bool unclean);
  void stop();

  bool watchSkip(std::string_view rel) const;
  bool excludedHere(const wire::Change& change) const;
  std::string_view classOf(std::string_view rel, bool isDir, int64_t size,
                           std::function<bool()> sniff) const;
  bool ignored(std::string_view rel) const;
  // Whether the root is the home folder, which classifies its top-level names apart.
  bool isHome() const { return isHome_; }

  // Status published by the actor after every closure.
  int64_t pubPending() const { return pubPending_.load(std::memory_order_relaxed); }
  int64_t pubDeferred() const { return pubDeferred_.load(std::memory_order_relaxed); }
  int64_t pubDeferredOldest() const { return pubDeferredOldest_.load(std::memory_order_relaxed); }
  bool pubScanning() const { return pubScanning_.load(std::memory_order_relaxed); }
  size_t mailboxDepth() const { return mailbox_.depth(); }

  // Whether the first scan since the start has been applied. Any thread.
  bool firstScanDone() const { return firstScanDone_.load(); }
  // Whether the initial work checked the receipts of an unclean previous run.
  bool recoveredReceipts() const { return recoveredReceipts_.load(); }
  // Whether the initial scan's completion armed the pinned-content eviction timer.
  bool evictionArmed() const { return evictTimer_.load() != 0; }

  // Local change pipeline (local.cc, scan.cc, deletes.cc, deleteguard.cc). Actor only.
  void onWatchBatch(watch::Batch batch);
  // onWatchBatch for a batch the watcher delivered, holding the reports on paths of the
  // open batch or the batch being placed until their files are recorded.
  void onWatchTurn(watch::Batch batch);
  // movedIn: the watcher saw the path arrive by a rename from outside the tree, so a
  // large file is hashed at once rather than watched for growth.
  void processLocal(const std::string& rel, bool fromScan, bool movedIn = false);
  // Runs done (may be empty) on the actor once a scan covering rel ("." when empty)
  // has been applied.
  void requestScan(std::string rel, std::function<void()> done);
  void processRename(const std::string& from, const std::string& to);
  void journalDelete(const index::Entry& entry);
  void journalDeleteUnguarded(const index::Entry& entry);
  void deleteSubtree(const std::string& rel);
  void recoverReceipts();
  // content: the file's bytes (a link's target text), or null when not at hand;
  // baseStored: the version store holds content already (a scan's hashing worker
  // wrote it).
  void journalPut(index::Entry entry, const std::optional<index::Entry>& previous,
                  const std::string* content, bool baseStored = false);
  // Keeps a journaled file's content as a merge base when it qualifies (wantsBase).
  void keepLocalBase(const index::Entry& entry, const std::string* content, bool baseStored);
  bool isEcho(const std::string& rel, const std::string& hash, const struct stat& st);
  // Whether the watcher's report of rel renamed into place from a temporary name is the
  // remote batch's own rename of a file that is unchanged since (notePlaced).
  bool placedUnchanged(const std::string& rel);
  bool deferIfGrowing(const std::string& rel, const struct stat& st);
  bool keepAsBase(int64_t size, const std::string* content, const std::string& abs);
  // Notes that the content of hash is never kept as a base (too large, or binary), so
  // that rememberAncestor need not read its file again. With the path of a file that
  // holds it, the index keeps that across restarts too. Actor only.
  void noteNoBase(const std::string& hash);
  void noteNoBase(const std::string& path, const std::string& hash);
  // Whether journaling a FILE of this path, size and time keeps its content as a merge
  // base (keepAsBase, for this device's placement). Safe on any thread.
  bool wantsBase(std::string_view rel, int64_t size, int64_t mtimeNS, const std::string* content,
                 const std::string& abs);
  base::Result<FileHash> hashFile(const std::string& abs, const struct stat& st);
  void wakeSenders();
  bool pinned(std::string_view rel) const;
  void noteRepo(const std::string& rel);
  // Delete guard.
  bool shouldHoldDelete(const index::Entry& entry);
  bool rootPresent() const;
  std::vector<std::string> heldDeletes() const;
  int64_t releaseHeldDeletes();
  int64_t discardHeldDeletes();
  // Whether a held deletion still stands: the path is absent and its entry is still the
  // one that was held (its agreed hash aside).
  bool stillDeleted(const index::Entry& held);
  deleteGuard& guard() { return guard_; }
  // Tree walks started since the root was made.
  int64_t scansStarted() const { return scansStarted_; }

  LocalHooks hooks;

  // Remote changes (remote.cc, relay.cc). Actor only. Work for a peer whose done is
  // raised is dropped.
  // A peer's change on its way to the actor. checked: its inline content was decoded
  // and found to hold the change's hash on the way (postRemote), so that the actor does
  // not hash it again.
  struct remoteChange {
    std::shared_ptr<peer> p;
    wire::Change ch;
    bool checked = false;
  };
  // Applies changes in order; runs of file and folder puts share one index transaction
  // and one flush of their files (batch.cc).
  // released: the changes come from scanHeld_ and wait for the scan no longer.
  void applyRemoteBatch(std::vector<remoteChange>& changes, bool released = false);
  void applyRemote(const std::shared_ptr<peer>& p, const wire::Change& ch);
  // The outcome: "" applied or nothing to do, a path when conflicted, kDeferred.
  std::string reconcile(const std::shared_ptr<peer>& p, const wire::Change& ch);
  // 0 not merged, 1 merged, 2 deferred for the remote content.
  int tryMerge(const std::shared_ptr<peer>& p, const wire::Change& ch, const index::Entry& entry,
               const std::string& A);
  // The change's content, decoded and checked against its hash.
  std::optional<std::string> inlineOrNil(const wire::Change& ch);
  void rememberAncestor(const std::string& path, const std::string& hash);
  // Records that entry, which holds hash, is agreed on it with a peer: the ancestor
  // becomes hash, with the agreed hash, and a file's content is kept as a base. An entry
  // whose ancestor is hash already only gets a missing agreed hash.
  void agreeOn(const index::Entry& entry, const std::string& hash);
  void settleDeferred(const std::shared_ptr<peer>& p, uint64_t seq, const std::string& outcome);
  void flushAcks(const std::shared_ptr<peer>& p);
  // Reads the entry the change finds and keeps it for the reconciliation (readAhead_).
  relayItem relayBefore(const wire::Change& ch);
  void relayApplied(const std::shared_ptr<peer>& p, const relayItem& item);
  // Journals the removal of the source of a RENAME that was not applied as a move, when
  // reconcile removed that source; also for a conflicted destination.
  void relayRemovedSource(const std::shared_ptr<peer>& p, const relayItem& item);
  // Notes on the relay item of the peer's seq, if any, what a RENAME did here.
  void noteRenameOutcome(const std::shared_ptr<peer>& p, uint64_t seq, bool moved,
                         const std::optional<index::Entry>& removedSource);
  // Indexes path at once when the disk holds something the entry does not say (a new,
  // edited or removed file); returns the entry then.
  std::optional<index::Entry> refreshEntry(const std::string& path);
  // The entry relayBefore read for the change being reconciled, by path: the first
  // refreshEntry takes it rather than reading it again, when it is of the same path and
  // nothing wrote the index in between (cancelFetch drops it when it does).
  std::optional<std::pair<std::string, std::optional<index::Entry>>> readAhead_;
  // The acknowledgement state of a peer, made on first use.
  peerAcks& acksOf(const std::string& device) { return acks_[device]; }
  uint64_t highestSeen(const std::string& device) const;
  // Whether a peer's path may be used here: safePeerPath, and no directory on the way
  // is a symbolic link.
  bool peerPathUsable(const std::string& rel, bool git) const;
  // The same for a peer's repository path ("." for the root), whose folder may not be
  // a symbolic link either. Safe off the actor.
  bool repoPathUsable(const std::string& rel) const;
  // The regular file rel, read without following a link in any component; an error
  // when it is larger than maxSize (no limit when negative). Actor only.
  base::Result<std::string> readInRoot(const std::string& rel, int64_t maxSize) const;
  // lstat of rel, through its folder when a dirScope holds that open or can open it;
  // 0, or -1 with errno set. Actor only.
  int lstatInRoot(const std::string& rel, struct stat* st) const;
  // The directory holding rel, opened without following a link, and rel's last name.
  // While a dirScope is open the directories found stay open for the next calls; the
  // descriptor is valid until the next call or the scope's end. Actor only.
  struct heldParent {
    int dir = -1;
    std::string name;
    apply::Fd owned;  // the descriptor when the scope does not keep it
  };
  base::Result<heldParent> parentOf(const std::string& rel) const;
  // Keeps the directories parentOf opens from its making to its end, where nested in
  // another one it does nothing. For work that looks at many paths of a few folders in
  // one turn of the actor (a remote batch, an acknowledgement's walk), which reads
  // the disk where it decides nothing on its own: writes resolve their paths afresh.
  class dirScope {
   public:
    explicit dirScope(const root& r);
    ~dirScope();
    dirScope(const dirScope&) = delete;
    dirScope& operator=(const dirScope&) = delete;

   private:
    const root& r_;
    bool owner_ = false;
  };

  // Conflicts (conflicts.cc). Whether the root may have an open conflict; false only
  // inside a remote batch that found none.
  bool mayHaveOpenConflict();
  // ch may be null. Returns the path.
  std::string conflictWith(const std::shared_ptr<peer>& p, const wire::Change* ch,
                           const std::string& path, std::string_view kind, const std::string& aHash,
                           const std::string& bHash, const std::string& ancestor);
  void labelConflictAsync(int64_t id, const std::string& path, const std::string& aHash,
                          const std::string& bHash, const std::string& ancestor);
  // Resolves an open conflict of this root with choice "a" (keep this side), "b" (take
  // the peer's) or any other text (only marked resolved). Actor only (resolve.cc).
  base::Error resolveConflict(const index::Conflict& c, std::string_view choice);
  // The number of deferred sequences and the age of the oldest in ns.
  std::pair<int64_t, int64_t> deferredStats() const;
  // Settles deferred sequences that no pending fetch will settle and that have waited
  // kStuckDeferredNS or longer, reporting their paths as conflicted.
  void reapStuckDeferred();

  // Applying remote changes (applyremote.cc). Actor only.
  void applyPut(const std::shared_ptr<peer>& p, const wire::Change& ch,
                const std::optional<index::Entry>& entry);
  // False when the write did not take effect. from: as for recordApplied.
  bool writeFile(const wire::Change& ch, std::string content,
                 const std::optional<index::Entry>& entry, const std::string& from = {});
  void preserveOld(const std::optional<index::Entry>& entry);
  // Records content written here for a peer: a receipt, so that the watcher does not take
  // it for a local change, and the entry, present and agreed on its hash. A link's receipt
  // carries no time. from, when not empty, is the peer whose own change this content is
  // (a plain apply, fetch or move of it): that peer's next change of the path follows on
  // from it. All of it is stored in one transaction.
  void recordApplied(index::Entry en, const std::string& from = {});
  // Notes a peer's own change (from not empty) as on its way before its content is
  // renamed over path, so that a stop before recordApplied is finished by the next start
  // (recoverApplies) instead of being taken for a local edit. False when nothing was noted.
  bool beginApply(const std::string& path, const std::string& hash, const std::string& from);
  void endApply(bool begun, const std::string& path);
  // At start-up: a noted change whose content is on disk is recorded as applied; the
  // other notes are dropped.
  void recoverApplies();
  void putReceipt(const std::string& path, const std::string& hash, int64_t size, int64_t mtimeNS,
                  bool executable);
  index::Receipt receiptOf(const std::string& path, const std::string& hash, int64_t size,
                           int64_t mtimeNS, bool executable) const;
  // Records a folder made here for a peer.
  void recordAppliedDir(const std::string& path, int64_t mtimeNS);
  // False when the delete did not take effect.
  bool applyDelete(const index::Entry& entry);
  // How a peer's removal of a folder ended.
  enum class treeRemoval { kRemoved, kPartly, kUnagreed, kFailed };
  // Removes the folder rel and the entries below it for a peer (rel's own entry is the
  // caller's), after indexing what is on disk there as a scan would. Nothing goes while a
  // path below is unindexed or holds a change not yet agreed. Paths of class
  // secret-excluded or local-only, and with keepExcluded those of every other excluded
  // class but git's own folders, stay with the folders holding them and their entries.
  treeRemoval removeTree(const std::string& rel, bool keepExcluded);
  // p is the peer whose change it is, or null.
  bool applyRename(const wire::Change& ch, const std::shared_ptr<peer>& p = nullptr);
  // prevHash may be null.
  void journalCurrent(const std::string& path, const std::string* prevHash);
  // Set when the last apply did not take effect; reconcile reports the path then.
  bool applyFailed_ = false;
  // Relay records (relay.cc): a PUT or RENAME of the item's destination, and a DELETE
  // of path unless it has an entry again or its latest record is a DELETE (true when
  // appended).
  void relayPut(const std::shared_ptr<peer>& p, const relayItem& item);
  bool relayDelete(const std::shared_ptr<peer>& p, const std::string& path,
                   const std::string& prevHash, index::Kind prevKind);
  apply::Writer& writer() { return writer_; }

  // Acknowledgements and compaction (sender.cc). Actor only.
  // It may run beside an open batch or one being placed: its writes join the batch's
  // index group, and both are committed first when an acknowledged path meets them.
  void onAckStep(const std::shared_ptr<peer>& p, const wire::Ack& ack);
  // Gives the entries of the records in (after, applied] that the peer now holds their
  // hash as agreed ancestor, except the conflicted paths.
  void agreeAcknowledged(uint64_t after, uint64_t applied, const std::set<std::string>& conflicted);
  // A new session of p found that p applied (after, applied]: agrees those records, then
  // stores applied as p's acknowledged sequence while the session lasts.
  void takeAcknowledged(const std::shared_ptr<peer>& p, uint64_t after, uint64_t applied);
  void compactStep(uint64_t low);
  uint64_t compactedTo() const { return compactedTo_; }

  // Content fetching (fetch.cc). Actor only.
  void startFetch(const std::shared_ptr<peer>& p, const wire::Change& ch,
                  const std::optional<index::Entry>& local);
  void startFetchReconcile(const std::shared_ptr<peer>& p, const wire::Change& ch,
                           const index::Entry& local);
  void finishFetch(const std::shared_ptr<fetch>& f);
  void cancelFetch(const std::string& path);
  void revertHydrating(const fetch& f);
  // After startFetch for a path whose entry before was stored as marked ("hydrating"):
  // the path's pending fetch, or null when none started; then the entry is put back as
  // it was, unless the attempt changed it.
  std::shared_ptr<fetch> fetchOrRevert(const index::Entry& before, const index::Entry& marked);
  // Cancels the pending fetches of p (of every peer when null) and their temp files.
  void dropFetchesFor(const peer* p);
  // The path's pending fetch, or null.
  std::shared_ptr<fetch> pendingFetchFor(const std::string& path) const;
  size_t pendingFetchCount() const { return pendingFetch_.size(); }

  // A peer's session ended: drop its fetches, acknowledgement state and highest seen.
  void peerClosed(const peer* p);
  // Barrier waiters (barrier.cc): broadcast wakes every subscriber of the root without
  // waiting. drainLocal waits, within ctx, until changes made on disk are journaled.
  void broadcast();
  std::shared_ptr<base::Wakeup> subscribe();
  void unsubscribe(const std::shared_ptr<base::Wakeup>& w);
  void drainLocal(const base::Context& ctx);
  // Whether the local pipeline has run every watch batch up to the delivered-th (the
  // watcher's Delivered count) and no growing file waits for its re-check. Any thread.
  bool localCaughtUp(uint64_t delivered) const;

  // Placement (placement.cc). Actor only. wantContent decides whether a remote file's
  // content is written here; stub records it without content instead.
  wantAnswer wantContent(const wire::Change& ch);
  wantAnswer fitsDisk(int64_t size, const std::string& reason);
  // Whether size more bytes leave the low-water mark free, given free bytes (negative:
  // unknown) and the fetches under way.
  bool roomFor(int64_t free, int64_t size) const;
  int64_t pendingFetchBytes() const;
  // Runs git on the actor: whether git tracks the file rel.
  bool gitTracked(const std::string& rel);
  bool inKnownRepo(std::string_view rel) const;
  void stub(const wire::Change& ch, const std::optional<index::Entry>& entry,
            const std::string& reason);
  std::string unitOfOnDisk(const std::string& rel) const;
  // Starts fetches from p for the stubs of rel's unit that fit on disk; returns how many.
  int64_t hydrate(const std::shared_ptr<peer>& p, const std::string& rel);
  // Content held back by the low-water mark is fetched once it fits on disk again, from
  // the peer that sent it when connected, else from another.
  void fetchHeld();
  void evictPinned();
  void evictLazy();
  // Unix ns; 0 when unknown.
  int64_t lastUsed(const std::string& path);
  void touchUsed(const std::string& path);

  // SQLite replication (sqlite.cc). Actor only, except snapshotPath, which only looks
  // at the file system. rel may name the database or one of its side files.
  void onSQLiteEvent(const std::string& rel);
  void armPoll(const std::string& rel, sqliteState& st);
  void pollSQLite(const std::string& rel);
  void snapshotSQLite(const std::string& rel);
  // Installs a peer's database from the staged file (removed unless installed). p is
  // the peer whose change it is, or null; from as for recordApplied. False when refused
  // or failed.
  bool applySQLite(const std::shared_ptr<peer>& p, const wire::Change& ch,
                   const std::string& staged, const std::optional<index::Entry>& entry,
                   const std::string& from = {});
  // The kept snapshot file whose content has hash, when it exists.
  std::optional<std::string> snapshotPath(const std::string& hash) const;
  // The same, made again from the database rel when its file is gone and the database's
  // entry still holds hash; when the database holds other content by now, none, and a
  // new snapshot is started. Any thread; it blocks for the copy.
  std::optional<std::string> snapshotFor(const std::string& rel, const std::string& hash);
  // Sizes and modification times of the database file and its "-wal" file.
  std::string sqliteSig(const std::string& rel) const;
  // The folder of this root's snapshot files.
  std::string snapshotDir() const;
  const sqliteState* sqliteStateOf(const std::string& rel) const;

  // Git state capture (gitcapture.cc). Actor only.
  void onGitDirEvent(const std::string& rel);
  // The capture side of noteRepo: registers rel and schedules its first capture.
  void noteGitRepo(const std::string& rel);
  void scheduleGitStateAfter(const std::string& rel, base::Duration delay);
  void captureGitStateAsync(const std::string& rel);
  void captureGitState(const std::string& rel);
  void finishGitCapture(const std::string& rel, gitCapture c);
  std::string repoAbs(const std::string& rel) const;
  void journalGitState(const std::string& rel, const wire::GitState& st);
  std::map<std::string, std::string> loadAgreed(const std::string& rel);
  void saveAgreed(const std::string& rel, const std::map<std::string, std::string>& agreed);
  void markGitAgreed(const index::Record& rec);
  // Whether a repository has a capture armed, running or owed.
  bool gitCapturePending() const;
  const std::map<std::string, gitRepo>& gitRepos() const { return gitRepos_; }

  // Applying remote git state (gitapply.cc). Actor only.
  void applyGitState(const std::shared_ptr<peer>& p, const wire::GitState& st);
  void observeGitState(const std::string& rel, const std::string& abs, const wire::GitState& st);
  std::vector<std::string> trackedStubs(const gitrepl::Repo& repo, const std::string& rel,
                                        const wire::GitState& st);
  void materializeTracked(const gitrepl::Repo& repo, const std::string& rel);
  // Whether the repository was made here for a peer's state that is not applied yet;
  // its captures are not journaled meanwhile.
  bool gitAdopting(const std::string& rel);
  void setGitAdopting(const std::string& rel, bool on);
  // Whether a branch of the repository has an open conflict.
  bool gitBranchConflicted(const std::string& rel);
  void resolveConvergedRefs(const gitrepl::Repo& repo, const std::string& rel,
                            const wire::GitState& st);
  void reapplyGitAfter(const std::string& rel, base::Duration delay);
  // Git object transfer: the fetch environment, and the bundle kept before a
  // repository is removed (true when it may be removed).
  std::vector<std::string> bridgeEnv(const peer& p, const std::string& rel) const;
  bool bundleRepo(const std::string& repo);

  const std::set<std::string>& repos() const { return repos_; }
  void forgetRepo(const std::string& rel);

 private:
  void runActor();
  void publish();
  // Handles the watcher's oldest batch (one closure for each batch it delivered).
  void takeWatchBatch();
  // Handles the held reports that no batch holds up any longer (onWatchTurn).
  void releaseHeldWatch();
  // Whether applying a change of path (a folder when dir) could meet the open batch or
  // the batch being placed (applyBatch::meets).
  bool meetsBatches(const std::string& path, bool dir) const;
  void initialWork(bool unclean);
  void initialScanDone();
  // Whether a peer's change finds its path (or a rename's source) on disk but not yet
  // in the index while the first scan runs: indexing it on demand would hash it on the
  // actor, ahead of the scan that is about to index it anyway (applyRemoteBatch).
  bool waitsForScan(const wire::Change& ch);
  // Applies the changes held for the first scan, in the order they came: all of them
  // once the scan is done, and while it runs those before the first that still waits
  // for it (after each of the scan's index turns), so that the peers' changes go on
  // with the scan rather than after it.
  void releaseScanHeld();
  void queueScanRelease();

  // SQLite replication (sqlite.cc).
  void finishSnapshot(sqliteState& st, const sqliteSnapshot& snap);
  // Makes file the newest snapshot; the replaced one joins older, and the oldest of
  // older past the limit is deleted unless another database still names it.
  void keepSnapshot(sqliteState& st, const std::string& file);
  // Whether a database other than owner's still names the snapshot file.
  bool snapshotNamedElsewhere(const sqliteState& owner, const std::string& file);
  void forgetSQLite(const std::string& rel);
  bool sqliteWriterActive(const std::string& rel, const sqliteState& st);
  // Keeps the database at rel in the version store before it is replaced.
  void preserveDatabase(const std::string& rel);
  void refuseSQLite(const std::shared_ptr<peer>& p, const wire::Change& ch,
                    const std::string& staged, const std::optional<index::Entry>& entry);

  // Marks the stub en "hydrating" and fetches its content from p; false (and en left a
  // stub) when no fetch could start.
  bool fetchStub(const std::shared_ptr<peer>& p, index::Entry en);
  // Whether eviction may remove the present file of en (cutoff in Unix ns).
  bool evictable(const index::Entry& en, int64_t cutoff);
  // Removes en's file and records it as a stub; false when the file stays.
  bool evictFile(index::Entry en);

  // Remote batches (batch.cc).
  struct remoteQueue;
  struct remoteTurn;
  struct watchTurn;
  struct ackTurn;
  struct applyBatch;
  void drainRemote(const std::shared_ptr<remoteQueue>& q);
  void openBatch();
  // Flushes, places and records the batch's staged files, stores the acknowledgements
  // in the same transaction and sends them once it is committed; the same for the batch
  // being placed, first. Nothing when no batch is open or being placed. With pass, the
  // open batch only gets its applying notes committed (with the placed batch's records
  // and acknowledgements), and the pool flushes and places its files while the actor
  // goes on with the next batch.
  void commitBatch(bool pass = false);
  // Records the files of batch b, placed by now, in the open index group, and stores
  // its acknowledgements into b.acks.
  void settleBatch(applyBatch& b);
  // Flushes and places batch b's staged files (on the actor or on the pool); the
  // placement counts as a tree turn.
  void placeBatch(applyBatch& b);
  // Adds a peer's file content to the open batch, which writes, places and records it.
  void stageWrite(const wire::Change& ch, std::string content, const std::string& from);

  // Reconcile's apply steps (remote.cc): the outcome of an apply, the path when it did
  // not take effect.
  std::string applyOutcome(const std::string& path);
  std::string putChange(const std::shared_ptr<peer>& p, const wire::Change& ch,
                        const std::optional<index::Entry>& entry);
  std::string deleteEntry(const index::Entry& entry);

  // Scans (scan.cc).
  struct scanRun;
  struct scanTurn;
  void runPendingScan();
  void scanTreeAt(const std::string& rel, std::function<void()> done);
  void walkTree(std::shared_ptr<scanRun> run);
  // On a hashing worker: writes a hashed file's content to the version store when its
  // journaling will keep it as a merge base; true when the store holds it. The actor
  // still names it (journalPut).
  bool prestoreBase(const scanItem& item, const std::string& abs);
  struct scanBatch;
  class scanGroup;
  // On the actor: the batches whose hashes are in, in one index group.
  void applyReady(const std::shared_ptr<scanRun>& run);
  void applyScannedDir(scanGroup& group, scanBatch& b);
  void applyScannedFile(const std::string& rel, const struct stat& st,
                        const std::optional<index::Entry>& entry, const std::string& h,
                        const std::string* content, bool baseStored = false);

  Engine* const e_;
  const RootConfig cfg_;
  const bool isHome_;  // looked up once: every change's path is classified with it
  apply::Writer writer_;
  base::Mailbox mailbox_;
  std::shared_ptr<watch::Watcher> w_;
  base::TaskGroup wg_;  // the actor, the watcher's run task, the batch forwarder
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;

  // Actor state.
  // Turns that may have changed the tree: the actor's closures that ended, but for a
  // scan's index turns (applyReady) and quiet turns, which change nothing on disk, and
  // each placement of a remote batch's files. A scan item whose file was looked at after
  // the count it carries was read cannot have been changed by the actor since.
  std::atomic<uint64_t> treeTurns_ = 0;
  bool indexTurn_ = false;  // the running closure is a scan's index turn
  // The running closure takes a peer's changes or acknowledgement and has changed nothing
  // on disk: every change it took waits for the scan or found the file already as the
  // peer has it (reconcile sets convergedQuietly_ for those). Such a closure is no tree
  // turn either.
  bool quietTurn_ = false;
  bool convergedQuietly_ = false;
  bool scanning_ = false;
  bool scanActive_ = false;
  std::atomic<int64_t> lastLocalNS_ = 0;
  // Watch batches run to their end, and growth re-checks scheduled but not yet run: with
  // the watcher's Delivered count they tell whether local changes are all journaled.
  std::atomic<uint64_t> batchesDone_ = 0;
  std::atomic<int64_t> rechecksDue_ = 0;
  std::map<std::string, std::vector<std::function<void()>>> scanPending_;
  int64_t scansStarted_ = 0;
  std::set<std::string> repos_;
  // Git replication state, keyed by repository rel.
  std::map<std::string, gitRepo> gitRepos_;
  std::map<std::string, gitLatest> gitLatest_;
  std::map<std::string, int> gitRetries_;
  std::map<std::string, int> gitApplyRetries_;
  std::map<std::string, std::string> gitObserved_;
  deleteGuard guard_;
  std::map<std::string, sqliteState> sqlite_;
  std::mutex freshMu_;  // one snapshot made again at a time (snapshotFor, any thread)

  // Remote batches: the queue that postRemote still adds to (guarded by rqMu_), the
  // closures queued through enqueue and call when it was made, and the batch being
  // applied (actor only).
  std::mutex rqMu_;
  std::shared_ptr<remoteQueue> rqOpen_;
  uint64_t rqQueuedAt_ = 0;
  std::atomic<uint64_t> queued_ = 0;
  // Peers' changes held for the first scan, from the first that waitsForScan on: the
  // later ones wait behind it, so that each peer's changes still apply in their order.
  // Their acknowledgement waits too, which holds each sender at its window.
  std::deque<remoteChange> scanHeld_;
  bool releaseQueued_ = false;  // a closure of releaseScanHeld is queued
  // The change applyRemoteBatch is taking when postRemote checked its content: the
  // content inlineOrNil returns for it needs no second look.
  const wire::Change* checkedChange_ = nullptr;
  // Writes and flushes a batch's files (stageWrite, stageAll); its threads start with
  // the first batch and stay for the next ones. Before batch_, which waits for it.
  base::WorkPool applyPool_{kApplyPoolThreads};
  // The batch being reconciled, which may stay open from one remote turn to the next,
  // and the one whose files the pool flushes and places meanwhile. Both are committed
  // before any closure but a remote turn, a watcher's, an acknowledgement's or a
  // scan's, or once the actor is idle.
  std::unique_ptr<applyBatch> batch_;
  std::unique_ptr<applyBatch> placing_;
  // The watcher's reports on paths of those batches, held until their files are placed
  // and recorded (onWatchTurn), and the number of batches they came from.
  watch::Batch heldWatch_;
  uint64_t heldBatches_ = 0;
  // The batch whose acknowledgements flushAcks makes now (settleBatch).
  applyBatch* acking_ = nullptr;
  // Merge bases being kept by the pool (keepBases).
  base::WorkPool::Tasks bases_{applyPool_};
  // The files a remote batch renamed into place, as they stood then, until the watcher
  // reports the rename (placedUnchanged). A write changes the change time, and also the
  // modification time, which the batch set to the peer's: where the kernel stamps files
  // with a clock of a few milliseconds' ticks, the change time alone can miss a write
  // that follows the rename at once.
  void notePlaced(const std::string& rel, const struct stat& st);
  std::unordered_map<std::string, fileLook> placed_;

  // Remote state.
  std::map<std::string, peerAcks> acks_;
  std::map<std::string, uint64_t> highestSeen_;
  bool deferPut_ = false;
  std::map<std::string, std::shared_ptr<fetch>> pendingFetch_;
  uint64_t compactedTo_ = 0;
  // Hashes whose content is never a base (noteNoBase); emptied when it grows too large.
  std::unordered_set<std::string> noBase_;
  // Directories kept open by the dirScope in force, by their root-relative path ("" for
  // the root itself).
  mutable std::unique_ptr<std::unordered_map<std::string, apply::Fd>> dirs_;

  std::atomic<int64_t> pubPending_ = 0;
  std::atomic<int64_t> pubDeferred_ = 0;
  std::atomic<int64_t> pubDeferredOldest_ = 0;
  std::atomic<bool> pubScanning_ = false;

  std::atomic<uint64_t> evictTimer_ = 0;
  std::atomic<bool> recoveredReceipts_ = false;
  std::atomic<bool> firstScanDone_ = false;
};

// Delay between the initial scan and the pinned-content eviction.
inline constexpr base::Duration kPinnedEvictDelay = std::chrono::seconds(120);

}  // namespace velbrook::engine
