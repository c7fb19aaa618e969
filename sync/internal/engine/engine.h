// Engine: the sync service of one device. From New to Stop it owns the index
// database, the version store, one root per configured root and one peer per
// connected device; a hub listens for sessions, an edge dials its hub.
//
// New, Start and Stop are called once each, in that order, by the daemon's main
// thread. The accessors, RootForAbsPath, Peers and trace are safe from any thread
// while the engine runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/actor.h"
#include "base/context.h"
#include "base/log.h"
#include "base/net.h"
#include "base/result.h"
#include "sync/internal/engine/barrier.h"
#include "sync/internal/engine/config.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/engine/status.h"
#include "sync/internal/engine/streams.h"
#include "sync/internal/index/db.h"
#include "sync/internal/transport/session.h"
#include "sync/internal/versions/versions.h"

namespace velbrook::engine {

// The engine's counters, added to by the tasks that do the work.
struct Metrics {
  std::atomic<int64_t> LocalChanges = 0;
  std::atomic<int64_t> RemoteApplied = 0;
  std::atomic<int64_t> Conflicts = 0;
  std::atomic<int64_t> Merges = 0;
  std::atomic<int64_t> BytesSent = 0;
  std::atomic<int64_t> BytesReceived = 0;
  std::atomic<int64_t> ContentFetches = 0;
  std::atomic<int64_t> EchoesDropped = 0;
  std::atomic<int64_t> ApplyNS = 0;
};

// The first dial back-off, the cap below which it doubles, and the dial time limit.
inline constexpr base::Duration kDialBackoffStart = std::chrono::milliseconds(100);
inline constexpr base::Duration kDialBackoffCap = std::chrono::seconds(5);
inline constexpr base::Duration kDialTimeout = std::chrono::seconds(5);
// A session that ends sooner than this after it began was most likely replaced at the hub
// by another daemon with the same device id; the edge then backs off before redialing.
inline constexpr base::Duration kShortSession = std::chrono::seconds(5);
inline constexpr size_t kTraceLines = 200;

// The wait after a back-off of d.
base::Duration nextBackoff(base::Duration d);

// A socket path that fits the platform's limit: paths of 97 bytes or more become
// "/tmp/vlsync-<tag>-<12 hex digits of the path's hash>.sock".
std::string ShortSocketPath(std::string_view path, std::string_view tag);
// "~" for the home folder, "~/rest" below it, "" otherwise or when home is unknown.
std::string homeRel(std::string_view path);
// The first 12 lowercase hex digits of a hash (all of a shorter one); "-" for none.
std::string hexShort(std::string_view hash);
// known_edges after device joined: the list with device appended unless present.
std::string addKnownEdge(std::string_view known, std::string_view device);

class Engine {
 public:
  static base::Result<std::unique_ptr<Engine>> New(Config cfg);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // An engine whose Start ran but whose Stop did not is taken down without recording
  // a clean shutdown, so the next start treats this run as unclean.
  ~Engine();

  base::Error Start(const base::Context& ctx);
  void Stop();

  const Config& cfg() const { return cfg_; }
  const base::Logger& log() const { return log_; }
  index::DB& db() { return *db_; }
  versions::Store& vstore() { return *vstore_; }

  std::vector<std::string> Peers() const;
  std::vector<std::string> RootIDs() const;

  struct RootMatch {
    std::shared_ptr<root> r;
    std::string rel;  // "." for the root itself
  };
  std::optional<RootMatch> RootForAbsPath(std::string_view path) const;
  std::shared_ptr<root> rootByID(std::string_view id) const;

  // Appends a line to key's trace ring when Trace is set.
  template <typename... Args>
  void trace(std::string_view key, fmt::format_string<Args...> f, Args&&... args) {
    if (!cfg_.Trace) return;
    traceLine(key, fmt::format(f, std::forward<Args>(args)...));
  }
  std::vector<std::string> traceLines(std::string_view key) const;

  std::vector<std::shared_ptr<peer>> peerList() const;
  // The connected peers that share r in their session (barrier.cc).
  std::vector<std::shared_ptr<peer>> peersSharing(const root& r) const;
  std::shared_ptr<peer> adoptSession(transport::Session s);

  // Whether the run before this Start ended without a clean stop.
  bool previousRunUnclean() const { return unclean_; }
  const std::string& gitSockPath() const { return gitSockPath_; }
  // At most two background git captures at a time across all roots.
  base::Semaphore& gitSlots() { return gitSlots_; }
  int64_t startNS() const { return startNS_; }

  engine::Metrics Metrics;

  // Status and metrics for the control socket; they never wait for a root's actor.
  engine::Status Status();
  engine::MetricsSnapshot MetricsSnapshot() const;
  // The root's entry count, read at once the first time, then refreshed in the
  // background when older than 30 s of the configured wall clock.
  int64_t entryCount(std::string_view rootID);
  // Called by each background refresh of an entry count once it has ended, read or
  // failed; for tests. Set before Start.
  std::function<void(const std::string& rootID)> countRefreshed;
  // Resolves the open conflict id with choice; "conflict not found", "unknown root".
  base::Error Resolve(int64_t id, std::string_view choice);
  // Barriers (barrier.cc), over the peers that share the root. Flush: every such peer acknowledged
  // the root's journal as it stands after a local drain. Settle: this device applied every peer's
  // journal up to what a probe reported and no fetch is pending. WaitPath: Settle, then the path's
  // content is present. Errors: kUnknownRoot, kOffline, kWaitTimeout.
  BarrierResult Flush(const base::Context& ctx, std::string_view rootID, base::Duration timeout);
  BarrierResult Settle(const base::Context& ctx, std::string_view rootID, base::Duration timeout);
  base::Error WaitPath(const base::Context& ctx, std::string_view rootID, const std::string& rel,
                       base::Duration timeout);
  // Starts fetches for the stubs of rel's unit on the root's actor and waits for that
  // step; returns how many were requested. Errors kUnknownRoot, kOffline.
  base::Result<int64_t> Hydrate(std::string_view rootID, const std::string& rel);
  // The root's entries placed "stub" or "hydrating", in path order (every root's, one
  // root after another, when rootID is empty); empty for an unknown root.
  std::vector<index::Entry> Stubs(std::string_view rootID);
  uint64_t nextProbeID() { return probeID_.fetch_add(1) + 1; }

  // The maintenance task (maintenance.cc): runs until ctx ends, ticking on the
  // configured timers. The tick steps post root work to the actors without waiting.
  void maintenanceLoop(const base::Context& ctx);
  void maintainShort();
  void maintainMedium();
  void maintainLong();
  // One pass of version collection.
  void gcVersions();
  // Called by gcVersions with each blob hash it is about to delete; for tests.
  std::function<void(const std::string& hash)> gcBeforeDelete;

  // The configured wall clock (Unix ns) and free-space query.
  int64_t wallNowNS() const;
  int64_t freeBytesAt(const std::string& path) const;

  // Queues a scan of rel ("." when empty) on the root's actor; unknown ids do nothing.
  void Rescan(std::string_view rootID, std::string_view rel);
  // Queues one closure on the root's actor that examines each path, in order, as a
  // local change; returns at once. Unknown ids do nothing.
  void Nudge(std::string_view rootID, std::vector<std::string> rels);

  // Git object transfer (gitstream.cc). BridgeGit relays one bridge connection over a
  // new git stream to the peer: input carries what git writes (closed at its end),
  // write takes what the peer's upload-pack sends. kOffline when the peer is not
  // connected or its session ends first.
  base::Error BridgeGit(std::string_view peerID, const std::string& rootID, const std::string& repo,
                        base::Channel<std::string>& input,
                        const std::function<base::Error(std::string_view)>& write);
  // Absolute repository path → absolute paths of its stale lock files, for every
  // repository of every root that has any; each root is asked on its actor in turn.
  std::map<std::string, std::vector<std::string>> StaleGitLocks();

  // Remote commands and peer information (exec.cc). ExecOnPeerStream runs argv on the
  // peer after flushing the roots its absolute arguments name; errors kOffline (peer
  // not connected or session ended), kWaitTimeout (ctx ended first) and kStaleCopy.
  ExecResult ExecOnPeerStream(const base::Context& ctx, std::string_view peerID,
                              std::vector<std::string> argv, std::string cwd, ExecStdin in,
                              ExecOutput out, base::Duration syncTimeout);
  // Nothing when the peer is not connected.
  std::optional<PeerInfoView> PeerInfoFor(std::string_view peerID) const;
  // A connected "zuri" peer with a display, else the last connected "zuri" peer.
  std::optional<std::string> DisplayPeer() const;
  // The time stored under "lastseen:<peer>"; nothing when missing or unparsable.
  std::optional<std::chrono::system_clock::time_point> LastSeen(std::string_view peerID);
  const std::vector<std::string>& execAllow() const;
  const std::vector<uint32_t>& forwardAllow() const;
  bool hasDisplay() const;
  wire::PeerInfo localInfo() const;
  engine::ExecLimits ExecLimits;

  // Port forwards (forward.cc). StartForward listens on 127.0.0.1:localPort (port when
  // 0, any free port when taken); at most one forward per peer and port.
  base::Result<std::shared_ptr<Forward>> StartForward(std::string_view peerID, uint32_t port,
                                                      int64_t localPort);
  bool StopForward(std::string_view peerID, uint32_t port);
  // Sorted by port.
  std::vector<ForwardInfo> Forwards();

  // The delete guard of a root, run on its actor and waited for. Unknown ids give an
  // empty list and 0.
  // The held deletions' relative paths, in held order.
  std::vector<std::string> HeldDeletes(std::string_view rootID);
  // Journals the held deletions whose paths are still absent; returns how many.
  int64_t ReleaseHeldDeletes(std::string_view rootID);
  // Turns the held entries into stubs and fetches their files back; returns how many.
  int64_t DiscardHeldDeletes(std::string_view rootID);

 private:
  friend class peer;
  friend struct streamOps;
  explicit Engine(Config cfg);

  transport::Authenticator authenticator() const;
  void dialLoop();
  void acceptLoop();
  // Removes p from the peer table when it is still the current peer of its device.
  void dropPeer(const peer* p);
  void traceLine(std::string_view key, std::string line);
  // Ends every task and root; records a clean shutdown when clean is set.
  void shutdown(bool clean);

  // Closes every forward's listener and connections and joins their tasks.
  void stopForwards();

  // The git-bridge socket (gitstream.cc): listens at path and serves each connection
  // until the engine's context ends; closeGitSocket ends the listener and every
  // connection, and joins their tasks.
  base::Error startGitSocket(const std::string& path);
  void serveBridge(std::shared_ptr<base::Conn> conn);
  void closeGitSocket();

  // Version collection (maintenance.cc): prunes the version rows kept before before
  // and deletes the blobs no longer named; false on an index error.
  bool pruneVersions(int64_t before);
  // True once every root's actor has run the closures queued before the call.
  bool actorsPassed();

  Config cfg_;
  base::Logger log_;
  std::unique_ptr<index::DB> db_;
  std::unique_ptr<versions::Store> vstore_;
  base::Semaphore gitSlots_{2};
  std::map<std::string, std::shared_ptr<root>, std::less<>> roots_;

  mutable std::shared_mutex pmu_;
  std::map<std::string, std::shared_ptr<peer>, std::less<>> peers_;

  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  base::TaskGroup wg_;      // the hub's serve and accept loops, the edge's dial loop
  base::TaskGroup ptasks_;  // every peer's tasks
  std::unique_ptr<transport::Listener> listener_;
  std::atomic<uint64_t> probeID_ = 0;
  forwardTable fwd_;
  int64_t startNS_ = 0;
  std::string gitSockPath_;
  std::unique_ptr<base::Listener> gitListener_;
  base::Context::Registration gitCloser_;
  std::mutex bmu_;
  std::set<std::shared_ptr<base::Conn>> bridgeConns_;  // under bmu_
  bool bridgeClosed_ = false;                          // under bmu_
  base::TaskGroup gtasks_;  // the git socket's accept loop and connections
  bool unclean_ = false;
  bool started_ = false;
  bool stopped_ = false;

  mutable std::mutex tmu_;
  std::map<std::string, std::vector<std::string>, std::less<>> traces_;

  // Cached entry counts and their background refreshes, ended by stopCounts.
  void stopCounts();
  std::mutex cmu_;
  std::map<std::string, std::shared_ptr<cachedCount>, std::less<>> counts_;
  bool countsStopped_ = false;
  base::TaskGroup ctasks_;
};

}  // namespace velbrook::engine
