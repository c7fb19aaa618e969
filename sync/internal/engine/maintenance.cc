// The maintenance task: periodic receipt pruning, version collection, eviction,
// stuck-deferral reaping and full rescans.
#include <atomic>
#include <set>

#include "base/actor.h"
#include "base/timer.h"
#include "base/wakeup.h"
#include "sync/internal/engine/engine.h"

namespace velbrook::engine {

namespace {

constexpr base::Duration kMediumPeriod = std::chrono::seconds(600);
constexpr base::Duration kLongPeriod = std::chrono::seconds(3600);
constexpr int64_t kReceiptAgeNS = 3600'000'000'000;
constexpr int64_t kDayNS = 86400'000'000'000;
constexpr int64_t kVersionHistoryNS = 30 * kDayNS;
constexpr int64_t kVersionStoreLimit = 10737418240;  // 10 GiB
// Blobs deleted and held open before the actors are asked to catch up.
constexpr size_t kCollectBatch = 64;
// The longest wait for the actors; blobs whose deletion could not be settled return.
constexpr base::Duration kActorWait = std::chrono::seconds(30);

}  // namespace

void Engine::maintenanceLoop(const base::Context& ctx) {
  base::Timers& timers = cfg_.Timers ? *cfg_.Timers : base::RealTimers();
  // Timer callbacks only mark their tick due; ticks of one kind that pile up while
  // the task works merge into one.
  struct due {
    base::Wakeup wake;
    std::atomic<bool> tick[3] = {false, false, false};  // short, medium, long
  };
  auto d = std::make_shared<due>();
  auto every = [&](base::Duration period, int kind) {
    return timers.Every(period, [d, kind] {
      d->tick[kind].store(true);
      d->wake.Notify();
    });
  };
  const uint64_t ids[] = {every(cfg_.MaintenancePeriod, 0), every(kMediumPeriod, 1),
                          every(kLongPeriod, 2)};
  while (d->wake.Wait(ctx) == base::Wakeup::Reason::kWoken && !ctx.done()) {
    if (d->tick[0].exchange(false)) maintainShort();
    if (d->tick[1].exchange(false)) maintainMedium();
    if (d->tick[2].exchange(false)) maintainLong();
  }
  for (uint64_t id : ids) timers.Cancel(id);
}

void Engine::maintainShort() {
  for (auto& [id, r] : roots_) {
    r->enqueue([r = r] {
      r->reapStuckDeferred();
      r->fetchHeld();
    });
  }
}

void Engine::maintainMedium() {
  if (base::Error err = db_->PruneReceipts(wallNowNS() - kReceiptAgeNS)) {
    log_.Warn("prune receipts failed", {{"err", err}});
  }
  gcVersions();
  for (auto& [id, r] : roots_) {
    r->enqueue([r = r] {
      r->evictLazy();
      r->evictPinned();
    });
  }
}

void Engine::maintainLong() {
  for (auto& [id, r] : roots_) r->enqueue([r = r] { r->requestScan(".", nullptr); });
}

void Engine::gcVersions() {
  const int64_t now = wallNowNS();
  int64_t cutoff = now - kVersionHistoryNS;
  if (!pruneVersions(cutoff)) return;
  while (vstore_->Usage() > kVersionStoreLimit && cutoff < now) {
    cutoff += kDayNS;
    if (!pruneVersions(cutoff)) return;
  }
}

bool Engine::actorsPassed() {
  struct pass {
    std::mutex mu;
    size_t left = 0;
    base::DoneSignal done;
  };
  auto state = std::make_shared<pass>();
  state->left = roots_.size() + 1;
  auto arrive = [state] {
    std::lock_guard lock(state->mu);
    if (--state->left == 0) state->done.Raise();
  };
  for (auto& [id, r] : roots_) {
    // A closed mailbox runs nothing more, so it has nothing left to catch up on.
    if (!r->mailbox().Enqueue(arrive)) arrive();
  }
  arrive();
  return state->done.WaitFor(kActorWait);
}

// A blob is deleted only when no version row or entry names it, tested again after the
// deletion: the actors store a blob first and name it afterwards, within one closure,
// so once every actor has finished the closures running at the deletion, any name given
// to the old blob is visible. A blob named by then is put back from the descriptor held
// open across the deletion; a blob stored again after the deletion is a new file that
// the collector never touches.
bool Engine::pruneVersions(int64_t before) {
  auto pruned = db_->PruneVersions(before);
  if (!pruned.ok()) {
    log_.Warn("prune versions failed", {{"err", pruned.error()}});
    return false;
  }
  auto named = [this](const std::string& h) {
    auto v = db_->VersionReferenced(h);
    return !v.ok() || *v || db_->HashInUse(h);
  };
  struct held {
    std::string hash;
    versions::Blob blob;
  };
  std::vector<held> batch;
  auto settle = [&] {
    if (batch.empty()) return;
    bool passed = actorsPassed();
    for (held& h : batch) {
      if (passed && !named(h.hash)) continue;
      auto back = vstore_->PutFile(fmt::format("/proc/self/fd/{}", h.blob.fd()));
      if (!back.ok()) {
        log_.Warn("version blob could not be restored",
                  {{"hash", hexShort(h.hash)}, {"err", back.error()}});
      }
    }
    batch.clear();
  };
  std::set<std::string> seen;
  for (const std::string& h : *pruned) {
    if (!seen.insert(h).second || named(h)) continue;
    auto blob = vstore_->Open(h);
    if (!blob.ok()) continue;  // already gone, or unreadable and thus kept
    if (gcBeforeDelete) gcBeforeDelete(h);
    if (vstore_->Delete(h)) continue;
    batch.push_back({h, std::move(*blob)});
    if (batch.size() >= kCollectBatch) settle();
  }
  settle();
  return true;
}

}  // namespace velbrook::engine
