#include "sync/internal/engine/barrier.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/errors.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/transport/frame.h"

namespace velbrook::engine {

namespace {

// Subscribers of every root of the process.
struct registry {
  std::mutex mu;
  std::map<const root*, std::vector<std::shared_ptr<base::Wakeup>>> subs;
};

registry& subscribers() {
  static registry* r = new registry;
  return *r;
}

// Waits for w, the poll period or ctx; false once ctx has ended.
bool waitTurn(base::Wakeup& w, const base::Context& ctx, base::Duration poll) {
  return w.Wait(ctx, base::Clock::now() + poll) != base::Wakeup::Reason::kDone;
}

// f's result, computed on the root's actor; none when the actor has stopped or ctx
// ended first (a busy actor must not hold a barrier past its limit).
template <typename F>
auto onActor(root& r, const base::Context& ctx, F f) -> std::optional<decltype(f())> {
  using R = decltype(f());
  struct shared {
    base::Wakeup ran;
    std::optional<R> value;  // written before ran is raised
  };
  auto out = std::make_shared<shared>();
  if (!r.mailbox().Enqueue([out, f = std::move(f)]() mutable {
        out->value.emplace(f());
        out->ran.Notify();
      })) {
    return std::nullopt;
  }
  if (out->ran.Wait(ctx) != base::Wakeup::Reason::kWoken) return std::nullopt;
  return std::move(out->value);
}

// Unsubscribes on every way out of a barrier.
struct subscription {
  root& r;
  std::shared_ptr<base::Wakeup> w;
  explicit subscription(root& rr) : r(rr), w(rr.subscribe()) {}
  ~subscription() { r.unsubscribe(w); }
};

}  // namespace

std::shared_ptr<probeTable::slot> probeTable::add(uint64_t id) {
  auto s = std::make_shared<slot>();
  std::lock_guard lock(mu_);
  slots_[id] = s;
  return s;
}

bool probeTable::deliver(uint64_t id, uint64_t seq) {
  std::shared_ptr<slot> s;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return false;
    s = std::move(it->second);
    slots_.erase(it);
    s->seq = seq;
  }
  s->ready.Notify();
  return true;
}

void probeTable::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  slots_.erase(id);
}

std::optional<uint64_t> probeTable::take(const slot& s) {
  std::lock_guard lock(mu_);
  return s.seq;
}

void root::broadcast() {
  registry& reg = subscribers();
  std::lock_guard lock(reg.mu);
  auto it = reg.subs.find(this);
  if (it == reg.subs.end()) return;
  for (const auto& w : it->second) w->Notify();
}

std::shared_ptr<base::Wakeup> root::subscribe() {
  auto w = std::make_shared<base::Wakeup>();
  registry& reg = subscribers();
  std::lock_guard lock(reg.mu);
  reg.subs[this].push_back(w);
  return w;
}

void root::unsubscribe(const std::shared_ptr<base::Wakeup>& w) {
  registry& reg = subscribers();
  std::lock_guard lock(reg.mu);
  auto it = reg.subs.find(this);
  if (it == reg.subs.end()) return;
  std::erase(it->second, w);
  if (it->second.empty()) reg.subs.erase(it);
}

void root::drainLocal(const base::Context& ctx) {
  const base::Duration debounce = e_->cfg().Debounce;
  const base::Duration latency = w_ ? w_->Latency() : base::Duration(0);
  const base::Duration settle = debounce + latency + std::chrono::milliseconds(5);
  // A watcher with no event unread or waiting for its debounce has delivered every change
  // made before now: nothing is left to settle.
  if (!(w_ && w_->Idle()) && base::Sleep(ctx, settle)) return;

  // Every batch the watcher has handed over by now has run, and every large file it named
  // has been journaled once it stopped growing.
  if (w_) {
    const uint64_t delivered = w_->Delivered();
    subscription sub(*this);
    while (!localCaughtUp(delivered)) {
      if (!waitTurn(*sub.w, ctx, kBarrierPoll)) return;
    }
  }

  // Quiet: no local activity for more than twice the debounce.
  auto deadline = base::Clock::now() + settle + 4 * debounce;
  while (base::Clock::now() < deadline) {
    int64_t last = lastLocalNS_.load(std::memory_order_relaxed);
    if (last == 0 || nowNS() - last > 2 * std::chrono::nanoseconds(debounce).count()) break;
    if (base::Sleep(ctx, debounce)) return;
  }

  // On a settled root one look at the actor answers both of the tests below.
  auto busy = onActor(*this, ctx, [this] {
    return std::pair(scanActive_ || !scanPending_.empty(), gitCapturePending());
  });
  if (busy && !busy->first && !busy->second) return;

  // No scan running or queued.
  deadline = base::Clock::now() + std::chrono::seconds(30);
  while (base::Clock::now() < deadline) {
    auto busy = onActor(*this, ctx, [this] { return scanActive_ || !scanPending_.empty(); });
    if (!busy || !*busy) break;
    if (base::Sleep(ctx, std::max(debounce, base::Duration(std::chrono::milliseconds(1))))) {
      return;
    }
  }
  // No git capture armed, running or owed.
  deadline = base::Clock::now() + std::chrono::seconds(30);
  while (base::Clock::now() < deadline) {
    auto busy = onActor(*this, ctx, [this] { return gitCapturePending(); });
    if (!busy || !*busy) break;
    if (base::Sleep(ctx, std::chrono::milliseconds(10))) return;
  }
}

bool root::localCaughtUp(uint64_t delivered) const {
  return batchesDone_.load(std::memory_order_acquire) >= delivered &&
         rechecksDue_.load(std::memory_order_acquire) == 0;
}

std::vector<std::shared_ptr<peer>> Engine::peersSharing(const root& r) const {
  // A peer shares the root when both sides accepted it in their session, which gave it a
  // sender here; another peer neither acknowledges nor sends the root's journal.
  std::vector<std::shared_ptr<peer>> out;
  for (auto& p : peerList()) {
    if (p->senderOf(r.ID())) out.push_back(std::move(p));
  }
  return out;
}

BarrierResult Engine::Flush(const base::Context& ctx, std::string_view rootID,
                            base::Duration timeout) {
  std::shared_ptr<root> r = rootByID(rootID);
  if (!r) return {0, kUnknownRoot};
  std::vector<std::shared_ptr<peer>> peers = peersSharing(*r);
  if (peers.empty()) return {0, kOffline};
  auto [dctx, cancel] = base::WithTimeout(ctx, timeout);
  r->drainLocal(dctx);
  uint64_t target = db_->CurrentSeq(r->ID()).value_or(0);

  subscription sub(*r);
  for (const auto& p : peers) p->wakeSender(r->ID());
  for (;;) {
    uint64_t lag = 0;
    for (const auto& p : peers) {
      auto st = db_->GetPeer(p->id(), r->ID());
      uint64_t acked = st.ok() ? st->AckedSeq : 0;
      if (acked < target) lag = std::max(lag, target - acked);
    }
    if (lag == 0) {
      cancel();
      return {0, base::Error()};
    }
    if (!waitTurn(*sub.w, dctx, kBarrierPoll)) {
      cancel();
      return {lag, kWaitTimeout};
    }
  }
}

BarrierResult Engine::Settle(const base::Context& ctx, std::string_view rootID,
                             base::Duration timeout) {
  std::shared_ptr<root> r = rootByID(rootID);
  if (!r) return {0, kUnknownRoot};
  std::vector<std::shared_ptr<peer>> peers = peersSharing(*r);
  if (peers.empty()) return {0, kOffline};
  auto [dctx, cancel] = base::WithTimeout(ctx, timeout);
  std::vector<uint64_t> targets;
  for (const auto& p : peers) {
    auto seq = p->probe(dctx, r->ID());
    if (!seq.ok()) {
      cancel();
      return {0, seq.error()};
    }
    targets.push_back(*seq);
  }

  subscription sub(*r);
  uint64_t lag = 0;
  size_t lastFetches = 0;
  for (;;) {
    lag = 0;
    for (size_t i = 0; i < peers.size(); i++) {
      auto st = db_->GetPeer(peers[i]->id(), r->ID());
      uint64_t applied = st.ok() ? st->AppliedPeerSeq : 0;
      if (applied < targets[i]) lag = std::max(lag, targets[i] - applied);
    }
    auto pending = onActor(*r, dctx, [r] { return r->pendingFetchCount(); });
    if (!pending) {
      // The limit passed while the actor was busy, or the root stopped.
      cancel();
      return {lag == 0 ? lastFetches : lag, kWaitTimeout};
    }
    size_t fetches = *pending;
    lastFetches = fetches;
    if (lag == 0 && fetches == 0) {
      cancel();
      return {0, base::Error()};
    }
    if (lag == 0) lag = fetches;
    if (!waitTurn(*sub.w, dctx, kBarrierPoll)) {
      cancel();
      return {lag, kWaitTimeout};
    }
  }
}

base::Error Engine::WaitPath(const base::Context& ctx, std::string_view rootID,
                             const std::string& rel, base::Duration timeout) {
  BarrierResult s = Settle(ctx, rootID, timeout);
  if (s.err) return s.err;
  std::shared_ptr<root> r = rootByID(rootID);
  if (!r) return kUnknownRoot;
  auto present = [&] {
    auto e = db_->GetEntry(r->ID(), rel);
    if (!e.ok()) return false;
    return !e->has_value() || (*e)->Placement.empty() ||
           (*e)->Placement == index::kPlacementPresent;
  };
  if (present()) return base::Error();
  if (auto n = Hydrate(rootID, rel); !n.ok()) return n.error();
  auto [dctx, cancel] = base::WithTimeout(ctx, timeout);
  subscription sub(*r);
  for (;;) {
    if (present()) {
      cancel();
      return base::Error();
    }
    if (!waitTurn(*sub.w, dctx, kPathPoll)) {
      cancel();
      return kWaitTimeout;
    }
  }
}

base::Result<uint64_t> peer::probe(const base::Context& ctx, const std::string& rootID) {
  uint64_t id = e_->nextProbeID();
  auto slot = probes_.add(id);
  wire::Probe pr;
  pr.set_id(id);
  pr.set_root_id(rootID);
  if (sendHot(transport::Kind::kProbe, pr)) {
    probes_.remove(id);
    return kOffline;
  }
  // The session's context ends with the session; ctx with the caller's limit.
  auto [wctx, cancel] = base::WithCancel(ctx);
  auto reg = ctx_.OnDone([c = cancel] { c(); });
  for (;;) {
    auto why = slot->ready.Wait(wctx);
    if (auto seq = probes_.take(*slot)) {
      cancel();
      return *seq;
    }
    if (why == base::Wakeup::Reason::kDone) break;
  }
  cancel();
  probes_.remove(id);
  if (done_.done()) return kOffline;
  return kWaitTimeout;
}

void peer::onProbeReply(const wire::ProbeReply& rep) { probes_.deliver(rep.id(), rep.seq()); }

void peer::onProbe(const wire::Probe& pr) {
  wire::ProbeReply rep;
  rep.set_id(pr.id());
  rep.set_root_id(pr.root_id());
  std::shared_ptr<root> r = e_->rootByID(pr.root_id());
  if (!r) {
    (void)sendHot(transport::Kind::kProbeReply, rep);
    return;
  }
  auto [dctx, cancel] = base::WithTimeout(e_->ctx_, kProbeDrain);
  r->drainLocal(dctx);
  cancel();
  rep.set_seq(e_->db().CurrentSeq(r->ID()).value_or(0));
  (void)sendHot(transport::Kind::kProbeReply, rep);
  wakeSender(r->ID());
}

}  // namespace velbrook::engine
