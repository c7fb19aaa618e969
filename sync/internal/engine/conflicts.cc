// Conflicts: recording them, labelling content conflicts in the background, and the
// statistics and reaper of deferred acknowledgements.
#include <strings.h>

#include "sync/internal/engine/batch.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/judge/judge.h"

namespace velbrook::engine {

namespace {

bool isDirSide(const std::string& h) {
  return h.size() == 3 && ::strncasecmp(h.data(), "dir", 3) == 0;
}

}  // namespace

bool root::mayHaveOpenConflict() {
  if (!batch_) return true;
  if (!batch_->openConflicts) {
    auto any = e_->db().AnyOpenConflict(ID());
    batch_->openConflicts = !any.ok() || *any;
  }
  return *batch_->openConflicts;
}

std::string root::conflictWith(const std::shared_ptr<peer>& p, const wire::Change* ch,
                               const std::string& path, std::string_view kind,
                               const std::string& aHash, const std::string& bHash,
                               const std::string& ancestor) {
  e_->trace(path, "CONFLICT {} L={} R={} A={}", kind, hexShort(aHash), hexShort(bHash),
            hexShort(ancestor));
  // The peer's side is kept even when the path already has an open conflict.
  if (ch) {
    if (auto content = inlineOrNil(*ch)) (void)e_->vstore().Put(*content);
  }
  if (auto open = e_->db().OpenConflictFor(ID(), path); open.ok() && open->has_value()) {
    return path;
  }
  if (!aHash.empty() && !isDirSide(aHash)) {
    if (auto local = readInRoot(path, -1); local.ok()) (void)e_->vstore().Put(*local);
  }

  index::Conflict c;
  c.Root = ID();
  c.Path = path;
  c.Kind = std::string(kind);
  c.AHash = aHash;
  c.BHash = bHash;
  c.Ancestor = ancestor;
  c.ADevice = e_->cfg().DeviceID;
  c.BDevice = p ? p->id() : std::string();
  auto id = e_->db().AddConflict(&c);
  if (batch_) batch_->openConflicts = true;
  if (kind == "content" && id.ok() && *id > 0) {
    labelConflictAsync(*id, path, aHash, bHash, ancestor);
  }
  e_->Metrics.Conflicts.fetch_add(1, std::memory_order_relaxed);
  e_->log().Warn("conflict", {{"root", ID()}, {"path", path}, {"kind", kind}});
  return path;
}

void root::labelConflictAsync(int64_t id, const std::string& path, const std::string& aHash,
                              const std::string& bHash, const std::string& ancestor) {
  std::shared_ptr<const judge::Client> client = e_->cfg().Judge;
  if (!client || !client->Enabled) return;
  auto stored = [this](const std::string& h) -> std::optional<std::string> {
    if (h.empty()) return std::nullopt;
    auto got = e_->vstore().Get(h);
    if (!got.ok()) return std::nullopt;
    return std::move(*got);
  };
  judge::ConflictInput in;
  in.Path = path;
  in.Class = "source";
  in.HubIsA = e_->cfg().Role == "hub";
  in.A = stored(aHash);
  in.B = stored(bHash);
  in.Ancestor = stored(ancestor);
  // The task is joined by stop, before the engine closes the index; the root's
  // context ends with the engine's.
  wg_.Go([this, id, client, in = std::move(in)] {
    judge::Triage t = judge::TriageConflict(ctx_, client.get(), in);
    std::string label =
        fmt::format("{} (prefer {}, {}, via {})", t.Kind, t.Prefer, t.Action, t.Source);
    (void)e_->db().LabelConflict(id, label);
  });
}

std::pair<int64_t, int64_t> root::deferredStats() const {
  int64_t count = 0, oldest = 0;
  const int64_t now = nowNS();
  for (const auto& [device, a] : acks_) {
    count += static_cast<int64_t>(a.deferred.size());
    for (const auto& [seq, info] : a.deferredAt) oldest = std::max(oldest, now - info.at);
  }
  return {count, oldest};
}

void root::reapStuckDeferred() {
  // The sequences that pending fetches will settle, per peer.
  std::map<std::string, std::set<uint64_t>> willSettle;
  for (const auto& [path, f] : pendingFetch_) {
    if (f && f->p && f->ackSeq != 0) willSettle[f->p->id()].insert(f->ackSeq);
  }
  const int64_t now = nowNS();
  for (const std::shared_ptr<peer>& p : e_->peerList()) {
    auto it = acks_.find(p->id());
    if (it == acks_.end()) continue;
    peerAcks& a = it->second;
    const std::set<uint64_t>& settling = willSettle[p->id()];
    std::vector<std::pair<uint64_t, deferInfo>> release;
    for (uint64_t seq : a.deferred) {
      auto d = a.deferredAt.find(seq);
      if (d == a.deferredAt.end()) {
        a.deferredAt[seq] = deferInfo{"", now};
        continue;
      }
      if (settling.count(seq) == 0 && now - d->second.at >= kStuckDeferredNS) {
        release.emplace_back(seq, d->second);
      }
    }
    for (const auto& [seq, info] : release) {
      auto age = std::chrono::round<std::chrono::seconds>(std::chrono::nanoseconds(now - info.at));
      e_->log().Warn(
          "releasing a deferred record nothing will settle",
          {{"root", ID()}, {"peer", p->id()}, {"seq", seq}, {"path", info.path}, {"age", age}});
      settleDeferred(p, seq, info.path);
    }
  }
}

}  // namespace velbrook::engine
