#include "sync/internal/engine/root.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "sync/internal/classify/classify.h"
#include "sync/internal/engine/batch.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/ignore.h"
#include "sync/internal/engine/memory.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::engine {

const base::Error kRootMissing = base::Error::New("root missing");

base::Error RootMissingError(std::string_view path) {
  return base::WrapMessage(kRootMissing, fmt::format("root missing: {}", path));
}

bool IsExcludedClass(std::string_view cls) {
  return cls == classify::kDeps || cls == classify::kBuild || cls == classify::kGitDir ||
         cls == classify::kOSNoise || cls == classify::kLocalOnly ||
         cls == classify::kProductState || cls == classify::kSecretExcluded;
}

namespace {

bool isHomePath(const std::string& path) {
  std::string home = HomeDir();
  return !home.empty() && CleanPath(path) == CleanPath(home);
}

}  // namespace

root::root(Engine* e, RootConfig cfg)
    : e_(e), cfg_(std::move(cfg)), isHome_(isHomePath(cfg_.Path)), writer_(cfg_.Path) {}

root::~root() {
  if (uint64_t t = evictTimer_.exchange(0)) base::CancelTimer(t);
}

std::string root::abs(std::string_view rel) const { return JoinPath(cfg_.Path, rel); }

base::Error root::start(const base::Context& ctx, bool unclean) {
  struct stat st;
  if (::stat(cfg_.Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return RootMissingError(cfg_.Path);
  }
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  mailbox_.Open(ctx_);
  wg_.Go([this] { runActor(); });

  // Stale temporary files are removed on a task of their own while the watcher arms:
  // both walk the whole tree, and the first scan waits for both. The watcher reports no
  // events of temporary names, so the removals stay silent.
  base::TaskGroup cleaning;
  cleaning.Go([this] {
    int removed = writer_.CleanTemps([](const std::string& rel) { return classify::SkipDir(rel); });
    if (removed > 0) e_->log().Info("removed stale temp files", {{"root", ID()}, {"n", removed}});
  });

  if (!e_->cfg().NoWatch) {
    watch::Options opts;
    opts.Debounce = e_->cfg().Debounce;
    opts.Skip = [this](std::string_view rel) { return watchSkip(rel); };
    opts.Log = e_->log();
    // The actor is told of each batch straight from the watcher's timer: a task of its
    // own waiting on out() would cost every change a thread's wake-up more.
    opts.OnBatch = [this] { enqueue(watchTurn{this}); };
    auto w = watch::Watcher::New(cfg_.Path, std::move(opts));
    if (!w.ok()) return w.error();  // the actor keeps running until stop
    w_ = std::move(*w);
    wg_.Go([this] { w_->Run(ctx_); });
  }

  cleaning.Wait();
  enqueue([this, unclean] { initialWork(unclean); });
  return base::Error();
}

void root::stop() {
  if (cancel_) cancel_();
  if (w_) w_->Close();
  wg_.Wait();
  // The merge bases the actor handed to the pool go to the engine's store, which may
  // go before this root.
  bases_.Wait();
  if (uint64_t t = evictTimer_.exchange(0)) base::CancelTimer(t);
  // A peer closed while the engine stopped never reached the ended actor: its fetches
  // still hold it, and its table holds them.
  dropFetchesFor(nullptr);
}

void root::runActor() {
  for (;;) {
    // An open batch and one being placed are committed once nothing is queued, or before
    // a closure that neither applies remote changes, takes the watcher's reports, takes
    // an acknowledgement nor is a scan's: what the others do may depend on their files,
    // records or acknowledgements.
    const bool pending = batch_ != nullptr || placing_ != nullptr;
    base::Mailbox::Fn f = pending ? mailbox_.TryNext() : mailbox_.Next();
    if (pending && (!f || (f.target<remoteTurn>() == nullptr && f.target<watchTurn>() == nullptr &&
                           f.target<ackTurn>() == nullptr && f.target<scanTurn>() == nullptr))) {
      commitBatch();
    }
    // Only Next's empty answer says that the mailbox is closed and drained: what was
    // queued meanwhile still runs, and drops what it holds.
    if (!f && !pending) break;
    if (!f) continue;
    f();
    const bool quiet = std::exchange(quietTurn_, false);
    if (!std::exchange(indexTurn_, false) && !quiet) {
      treeTurns_.fetch_add(1, std::memory_order_release);
    }
    publish();
  }
}

void root::publish() {
  auto [deferred, oldest] = deferredStats();
  pubPending_.store(static_cast<int64_t>(pendingFetch_.size()), std::memory_order_relaxed);
  pubDeferred_.store(deferred, std::memory_order_relaxed);
  pubDeferredOldest_.store(oldest, std::memory_order_relaxed);
  pubScanning_.store(scanning_, std::memory_order_relaxed);
}

void root::takeWatchBatch() {
  std::optional<watch::Batch> batch = w_->out().TryRecv();
  if (batch) onWatchTurn(std::move(*batch));
}

void root::onWatchTurn(watch::Batch batch) {
  heldWatch_.insert(heldWatch_.end(), std::make_move_iterator(batch.begin()),
                    std::make_move_iterator(batch.end()));
  ++heldBatches_;
  releaseHeldWatch();
}

void root::releaseHeldWatch() {
  if (heldBatches_ == 0) return;
  // Reports on the files of a batch wait until it has placed and recorded them: before
  // that they would read as local edits. A report on a folder waits for the files
  // below it too, but a rescan does not: a stream of batches into the folder would
  // hold it up to the stream's end, and the scan leaves the batches' paths to them
  // (applyScannedDir).
  auto waits = [&](const watch::Event& ev) {
    if (ev.Rescan && ev.FromPath.empty()) return false;
    return meetsBatches(ev.Path, false) ||
           (!ev.FromPath.empty() && meetsBatches(ev.FromPath, false));
  };
  watch::Batch ready = std::move(heldWatch_);
  auto held =
      std::stable_partition(ready.begin(), ready.end(), [&](const auto& ev) { return !waits(ev); });
  heldWatch_.assign(std::make_move_iterator(held), std::make_move_iterator(ready.end()));
  ready.erase(held, ready.end());
  onWatchBatch(std::move(ready));
  if (!heldWatch_.empty()) return;
  batchesDone_.fetch_add(std::exchange(heldBatches_, 0), std::memory_order_release);
  broadcast();
}

bool root::meetsBatches(const std::string& path, bool dir) const {
  return (batch_ && batch_->meets(path, dir)) || (placing_ && placing_->meets(path, dir));
}

void root::initialWork(bool unclean) {
  recoverApplies();
  if (unclean) recoverReceipts();
  requestScan(".", [this] { initialScanDone(); });
}

void root::initialScanDone() {
  e_->log().Info("initial scan complete", {{"root", ID()}});
  firstScanDone_.store(true);
  queueScanRelease();
  if (!cfg_.Pins.empty()) {
    std::weak_ptr<root> self = weak_from_this();
    uint64_t id = base::ScheduleTimer(base::Clock::now() + kPinnedEvictDelay, [self] {
      if (auto r = self.lock()) r->enqueue([r] { r->evictPinned(); });
    });
    if (uint64_t old = evictTimer_.exchange(id)) base::CancelTimer(old);
  }
  wg_.Go([] { ReleaseFreedMemory(); });
}

void root::queueScanRelease() {
  if (scanHeld_.empty() || std::exchange(releaseQueued_, true)) return;
  enqueue([self = shared_from_this()] { self->releaseScanHeld(); });
}

void root::releaseScanHeld() {
  releaseQueued_ = false;
  auto end = scanHeld_.end();
  if (!firstScanDone_.load()) {
    // The looks change nothing: the folders they open serve all of them.
    const dirScope dirs(*this);
    end = std::find_if(scanHeld_.begin(), scanHeld_.end(),
                       [this](const remoteChange& held) { return waitsForScan(held.ch); });
  }
  if (end == scanHeld_.begin()) return;
  std::vector<remoteChange> ready(std::make_move_iterator(scanHeld_.begin()),
                                  std::make_move_iterator(end));
  scanHeld_.erase(scanHeld_.begin(), end);
  applyRemoteBatch(ready, true);
}

std::string_view root::classOf(std::string_view rel, bool isDir, int64_t size,
                               std::function<bool()> sniff) const {
  if (ignored(rel)) return classify::kLocalOnly;
  if (sniff) return classify::ClassifyIn(rel, isDir, size, sniff, isHome());
  return classify::ClassifyIn(rel, isDir, size, classify::Sniff(), isHome());
}

bool root::ignored(std::string_view rel) const { return IgnoredBy(cfg_.Ignore, rel); }

bool root::watchSkip(std::string_view rel) const {
  std::string_view cls = classOf(rel, true, 0, nullptr);
  if (cls == classify::kGitDir) return false;  // git captures need these events
  return IsExcludedClass(cls);
}

bool root::excludedHere(const wire::Change& change) const {
  if (change.path().empty()) return false;
  return IsExcludedClass(classOf(change.path(), change.kind() == wire::DIR, 0, nullptr));
}

}  // namespace velbrook::engine
