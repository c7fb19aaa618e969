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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/actor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "sync/internal/apply/apply.h"
#include "sync/internal/engine/config.h"
#include "sync/internal/engine/local.h"
#include "sync/internal/engine/remote.h"
#include "sync/internal/index/records.h"
#include "sync/internal/watch/watch.h"

namespace velbrook::engine {

class Engine;

// The root directory is missing or not a directory: "root missing: <path>".
base::Error RootMissingError(std::string_view path);
// The identity shared by every RootMissingError, for base::Is.
extern const base::Error kRootMissing;

// The excluded classes of path classification.
bool IsExcludedClass(std::string_view cls);

class root : public std::enable_shared_from_this<root> {
 public:
  root(Engine* e, RootConfig cfg);
  root(const root&) = delete;
  root& operator=(const root&) = delete;
  ~root();

  const std::string& ID() const { return cfg_.ID; }
  const RootConfig& cfg() const { return cfg_; }
  std::string abs(std::string_view rel) const;

  void enqueue(std::function<void()> f) { mailbox_.Enqueue(std::move(f)); }
  void call(std::function<void()> f) { mailbox_.Call(std::move(f)); }

  // ctx is the engine's context; unclean tells that the previous run did not stop
  // cleanly. Returns a RootMissingError or the watcher's creation error.
  base::Error start(const base::Context& ctx, bool unclean);
  void stop();

  bool watchSkip(std::string_view rel) const;
  bool excludedHere(const wire::Change& change) const;
  std::string_view classOf(std::string_view rel, bool isDir, int64_t size,
                           std::function<bool()> sniff) const;
  bool ignored(std::string_view rel) const;
  bool isHome() const;

  // Status published by the actor after every closure.
  int64_t pubPending() const { return pubPending_.load(std::memory_order_relaxed); }
  int64_t pubDeferred() const { return pubDeferred_.load(std::memory_order_relaxed); }
  int64_t pubDeferredOldest() const { return pubDeferredOldest_.load(std::memory_order_relaxed); }
  bool pubScanning() const { return pubScanning_.load(std::memory_order_relaxed); }
  size_t mailboxDepth() const { return mailbox_.depth(); }

  // Whether the initial work checked the receipts of an unclean previous run.
  bool recoveredReceipts() const { return recoveredReceipts_.load(); }
  // Whether the initial scan's completion armed the pinned-content eviction timer.
  bool evictionArmed() const { return evictTimer_.load() != 0; }

  // Local change pipeline (local.cc, scan.cc, deletes.cc, deleteguard.cc). Actor only.
  void onWatchBatch(watch::Batch batch);
  void processLocal(const std::string& rel, bool fromScan);
  // Runs done (may be empty) on the actor once a scan covering rel ("." when empty)
  // has been applied.
  void requestScan(std::string rel, std::function<void()> done);
  void processRename(const std::string& from, const std::string& to);
  void journalDelete(const index::Entry& entry);
  void journalDeleteUnguarded(const index::Entry& entry);
  void deleteSubtree(const std::string& rel);
  void recoverReceipts();
  // content: the file's bytes (a link's target text), or null when not at hand.
  void journalPut(index::Entry entry, const std::optional<index::Entry>& previous,
                  const std::string* content);
  bool isEcho(const std::string& rel, const std::string& hash, const struct stat& st);
  bool deferIfGrowing(const std::string& rel, const struct stat& st);
  bool keepAsBase(int64_t size, const std::string* content, const std::string& abs);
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
  deleteGuard& guard() { return guard_; }
  // Tree walks started since the root was made.
  int64_t scansStarted() const { return scansStarted_; }

  LocalHooks hooks;

  // Remote changes (remote.cc, relay.cc). Actor only. Work for a peer whose done is
  // raised is dropped.
  void applyRemote(const std::shared_ptr<peer>& p, const wire::Change& ch);
  // The outcome: "" applied or nothing to do, a path when conflicted, kDeferred.
  std::string reconcile(const std::shared_ptr<peer>& p, const wire::Change& ch);
  // 0 not merged, 1 merged, 2 deferred for the remote content.
  int tryMerge(const std::shared_ptr<peer>& p, const wire::Change& ch, const index::Entry& entry,
               const std::string& A);
  // The change's content, decoded and checked against its hash.
  std::optional<std::string> inlineOrNil(const wire::Change& ch);
  void rememberAncestor(const std::string& path, const std::string& hash);
  void settleDeferred(const std::shared_ptr<peer>& p, uint64_t seq, const std::string& outcome);
  void flushAcks(const std::shared_ptr<peer>& p);
  relayItem relayBefore(const wire::Change& ch);
  void relayApplied(const std::shared_ptr<peer>& p, const relayItem& item);
  // The acknowledgement state of a peer, made on first use.
  peerAcks& acksOf(const std::string& device) { return acks_[device]; }
  uint64_t highestSeen(const std::string& device) const;

  // Conflicts (conflicts.cc). ch may be null. Returns the path.
  std::string conflictWith(const std::shared_ptr<peer>& p, const wire::Change* ch,
                           const std::string& path, std::string_view kind, const std::string& aHash,
                           const std::string& bHash, const std::string& ancestor);
  void labelConflictAsync(int64_t id, const std::string& path, const std::string& aHash,
                          const std::string& bHash, const std::string& ancestor);
  // The number of deferred sequences and the age of the oldest in ns.
  std::pair<int64_t, int64_t> deferredStats() const;

  // Applying remote changes (applyremote.cc). Actor only.
  void applyPut(const std::shared_ptr<peer>& p, const wire::Change& ch,
                const std::optional<index::Entry>& entry);
  // False when the write did not take effect.
  bool writeFile(const wire::Change& ch, std::string_view content,
                 const std::optional<index::Entry>& entry);
  void preserveOld(const std::optional<index::Entry>& entry);
  // False when the delete did not take effect.
  bool applyDelete(const index::Entry& entry);
  bool applyRename(const wire::Change& ch);
  // prevHash may be null.
  void journalCurrent(const std::string& path, const std::string* prevHash);
  // Set when the last apply did not take effect; reconcile reports the path then.
  bool applyFailed_ = false;
  apply::Writer& writer() { return writer_; }

  // Acknowledgements and compaction (sender.cc). Actor only.
  void onAckStep(const std::shared_ptr<peer>& p, const wire::Ack& ack);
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
  void dropFetchesFor(const peer* p);
  // The path's pending fetch, or null.
  std::shared_ptr<fetch> pendingFetchFor(const std::string& path) const;
  size_t pendingFetchCount() const { return pendingFetch_.size(); }

  // A peer's session ended: drop its fetches, acknowledgement state and highest seen.
  void peerClosed(const peer* p);
  // Wakes barrier waiters of this root.
  void broadcast();

  // Seams of placement, git replication and SQLite replication; until those parts
  // exist they give the neutral answer (content wanted, no repositories, no snapshots).
  wantAnswer wantContent(const wire::Change& ch);
  void stub(const wire::Change& ch, const std::optional<index::Entry>& entry,
            const std::string& reason);
  void touchUsed(const std::string& path);
  void applyGitState(const std::shared_ptr<peer>& p, const wire::GitState& st);
  void markGitAgreed(const index::Record& rec);
  void bundleRepo(const std::string& repo);
  bool applySQLite(const wire::Change& ch, const std::string& tmpPath,
                   const std::optional<index::Entry>& entry);
  std::optional<std::string> snapshotPath(const std::string& hash) const;
  const std::set<std::string>& repos() const { return repos_; }
  void forgetRepo(const std::string& rel) { repos_.erase(rel); }

 private:
  void runActor();
  void publish();
  void forwardBatches();
  void initialWork(bool unclean);
  void initialScanDone();

  // Seam filled by placement.
  void evictPinned();

  // Scans (scan.cc).
  struct scanRun;
  void runPendingScan();
  void scanTreeAt(const std::string& rel, std::function<void()> done);
  void walkTree(std::shared_ptr<scanRun> run);
  void applyScannedDir(const std::string& dir, std::deque<scanItem>& items);
  void applyScannedFile(const std::string& rel, const struct stat& st,
                        const std::optional<index::Entry>& entry, const std::string& h,
                        const std::string* content);

  Engine* const e_;
  const RootConfig cfg_;
  apply::Writer writer_;
  base::Mailbox mailbox_;
  std::shared_ptr<watch::Watcher> w_;
  base::TaskGroup wg_;  // the actor, the watcher's run task, the batch forwarder
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;

  // Actor state.
  bool scanning_ = false;
  bool scanActive_ = false;
  std::atomic<int64_t> lastLocalNS_ = 0;
  std::map<std::string, std::vector<std::function<void()>>> scanPending_;
  int64_t scansStarted_ = 0;
  std::set<std::string> repos_;
  deleteGuard guard_;

  // Remote state.
  std::map<std::string, peerAcks> acks_;
  std::map<std::string, uint64_t> highestSeen_;
  bool deferPut_ = false;
  std::map<std::string, std::shared_ptr<fetch>> pendingFetch_;
  uint64_t compactedTo_ = 0;

  std::atomic<int64_t> pubPending_ = 0;
  std::atomic<int64_t> pubDeferred_ = 0;
  std::atomic<int64_t> pubDeferredOldest_ = 0;
  std::atomic<bool> pubScanning_ = false;

  std::atomic<uint64_t> evictTimer_ = 0;
  std::atomic<bool> recoveredReceipts_ = false;
};

// Delay between the initial scan and the pinned-content eviction.
inline constexpr base::Duration kPinnedEvictDelay = std::chrono::seconds(120);

}  // namespace velbrook::engine
