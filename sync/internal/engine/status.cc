#include "sync/internal/engine/status.h"

#include <ctime>

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/errors.h"

namespace velbrook::engine {

namespace {

const base::Error kStopping = base::Error::New("resolve: the engine is stopping");

int64_t CountOrZero(index::DB& db, std::string_view root) {
  auto n = db.ReadCountEntries(root);
  return n.ok() ? *n : 0;
}

}  // namespace

std::string LocalRFC3339(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm local;
  localtime_r(&t, &local);
  long off = local.tm_gmtoff;
  std::string date =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (off == 0) return date + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", date, sign, off / 3600, (off % 3600) / 60);
}

void to_json(base::Json& j, const RootStatus& s) {
  j = base::Json::object();
  j["id"] = s.ID;
  j["path"] = s.Path;
  j["entries"] = s.Entries;
  j["seq"] = s.Seq;
  j["pending_fetches"] = s.Pending;
  j["scanning"] = s.Scanning;
  j["deferred"] = s.Deferred;
  j["deferred_oldest_s"] = s.DeferredOldestS;
  j["held_for_space"] = s.HeldForSpace;
}

void to_json(base::Json& j, const PeerRootStatus& s) {
  j = base::Json::object();
  j["sent_seq"] = s.SentSeq;
  j["acked_seq"] = s.AckedSeq;
  j["applied_peer_seq"] = s.AppliedPeerSeq;
}

void to_json(base::Json& j, const PeerStatus& s) {
  j = base::Json::object();
  j["device"] = s.Device;
  j["role"] = s.Role;
  j["connected_at"] = s.Connected;
  j["rtt_ms"] = s.RTTms;
  j["roots"] = base::SortedObject(s.Roots);
}

template <typename T>
base::Json ListOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  base::Json list = base::Json::array();
  for (const T& item : items) list.push_back(item);
  return list;
}

void to_json(base::Json& j, const Status& s) {
  j = base::Json::object();
  j["device"] = s.Device;
  j["role"] = s.Role;
  j["uptime_s"] = s.UptimeS;
  j["roots"] = ListOrNull(s.Roots);
  j["peers"] = ListOrNull(s.Peers);
  j["open_conflicts"] = s.Conflicts;
}

void to_json(base::Json& j, const MetricsSnapshot& m) {
  j = base::Json::object();
  j["local_changes"] = m.LocalChanges;
  j["remote_applied"] = m.RemoteApplied;
  j["conflicts"] = m.Conflicts;
  j["merges"] = m.Merges;
  j["bytes_sent"] = m.BytesSent;
  j["bytes_received"] = m.BytesReceived;
  j["content_fetches"] = m.ContentFetches;
  j["echoes_dropped"] = m.EchoesDropped;
  j["apply_ms_total"] = m.ApplyMSTotal;
}

engine::Status Engine::Status() {
  engine::Status s;
  s.Device = cfg_.DeviceID;
  s.Role = cfg_.Role;
  s.UptimeS = (nowNS() - startNS_) / 1'000'000'000;
  for (const auto& [id, r] : roots_) {
    RootStatus rs;
    rs.ID = id;
    rs.Path = r->cfg().Path;
    rs.Entries = entryCount(id);
    auto seq = db_->ReadCurrentSeq(id);
    rs.Seq = seq.ok() ? *seq : 0;
    rs.Pending = r->pubPending();
    rs.Scanning = r->pubScanning();
    rs.Deferred = r->pubDeferred();
    rs.DeferredOldestS = static_cast<double>(r->pubDeferredOldest()) / 1e9;
    auto held = db_->ReadCountHeld(id);
    rs.HeldForSpace = held.ok() ? *held : 0;
    s.Roots.push_back(std::move(rs));
  }
  for (const auto& p : peerList()) {
    PeerStatus ps;
    ps.Device = p->id();
    ps.Role = p->role();
    ps.Connected = LocalRFC3339(
        std::chrono::duration_cast<std::chrono::seconds>(p->connectedAt().time_since_epoch())
            .count());
    ps.RTTms = static_cast<double>(p->rttNS()) / 1e6;
    for (const auto& [id, r] : roots_) {
      PeerRootStatus prs;
      if (auto st = db_->ReadPeer(p->id(), id); st.ok()) {
        prs = {st->SentSeq, st->AckedSeq, st->AppliedPeerSeq};
      }
      ps.Roots[id] = prs;
    }
    s.Peers.push_back(std::move(ps));
  }
  auto open = db_->ReadCountOpenConflicts();
  s.Conflicts = open.ok() ? *open : 0;
  return s;
}

engine::MetricsSnapshot Engine::MetricsSnapshot() const {
  engine::MetricsSnapshot m;
  m.LocalChanges = Metrics.LocalChanges.load();
  m.RemoteApplied = Metrics.RemoteApplied.load();
  m.Conflicts = Metrics.Conflicts.load();
  m.Merges = Metrics.Merges.load();
  m.BytesSent = Metrics.BytesSent.load();
  m.BytesReceived = Metrics.BytesReceived.load();
  m.ContentFetches = Metrics.ContentFetches.load();
  m.EchoesDropped = Metrics.EchoesDropped.load();
  m.ApplyMSTotal = static_cast<double>(Metrics.ApplyNS.load()) / 1e6;
  return m;
}

int64_t Engine::entryCount(std::string_view rootID) {
  std::shared_ptr<cachedCount> c;
  {
    std::lock_guard lock(cmu_);
    auto it = counts_.find(rootID);
    if (it == counts_.end()) {
      it = counts_.emplace(std::string(rootID), std::make_shared<cachedCount>()).first;
    }
    c = it->second;
  }
  if (c->at.load() == 0) {
    int64_t n = CountOrZero(*db_, rootID);
    c->n.store(n);
    c->at.store(wallNowNS());
    return n;
  }
  if (wallNowNS() - c->at.load() > kEntryCountMaxAgeNS) {
    bool idle = false;
    if (c->busy.compare_exchange_strong(idle, true)) {
      std::lock_guard lock(cmu_);
      if (countsStopped_) {
        c->busy.store(false);
      } else {
        ctasks_.Go([this, c, id = std::string(rootID)] {
          if (auto n = db_->ReadCountEntries(id); n.ok()) c->n.store(*n);
          c->at.store(wallNowNS());
          c->busy.store(false);
          if (countRefreshed) countRefreshed(id);
        });
      }
    }
  }
  return c->n.load();
}

void Engine::stopCounts() {
  {
    std::lock_guard lock(cmu_);
    countsStopped_ = true;
  }
  ctasks_.Wait();
}

base::Error Engine::Resolve(int64_t id, std::string_view choice) {
  VB_ASSIGN_OR_RETURN(std::vector<index::Conflict> open, db_->OpenConflicts(""));
  const index::Conflict* found = nullptr;
  for (const auto& c : open) {
    if (c.ID == id) found = &c;
  }
  if (!found) return kConflictNotFound;
  std::shared_ptr<root> r = rootByID(found->Root);
  if (!r) return kUnknownRoot;
  index::Conflict c = *found;
  std::string ch(choice);
  std::optional<base::Error> err =
      r->mailbox().CallResult([r, c, ch] { return r->resolveConflict(c, ch); });
  if (!err) return kStopping;
  return *err;
}

void Engine::Rescan(std::string_view rootID, std::string_view rel) {
  std::shared_ptr<root> r = rootByID(rootID);
  if (!r) return;
  std::string path = rel.empty() ? "." : std::string(rel);
  r->enqueue([r, path] { r->requestScan(path, nullptr); });
}

void Engine::Nudge(std::string_view rootID, std::vector<std::string> rels) {
  std::shared_ptr<root> r = rootByID(rootID);
  if (!r) return;
  r->enqueue([r, rels = std::move(rels)] {
    for (const std::string& rel : rels) r->processLocal(rel, false);
  });
}

}  // namespace velbrook::engine
