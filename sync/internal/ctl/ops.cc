// The operations of the control socket: one reply per request line.
#include <map>

#include "base/format.h"
#include "base/json.h"
#include "sync/internal/ctl/server.h"
#include "sync/internal/engine/errors.h"

namespace velbrook::ctl {

namespace {

using base::Json;

constexpr int64_t kDefaultBarrierMS = 300;

Response OK() {
  Response r;
  r.OK = true;
  r.Result = "ok";
  return r;
}

Response Failed(std::string text) {
  Response r;
  r.Error = std::move(text);
  return r;
}

Response WithData(const Json& data) {
  Response r;
  r.OK = true;
  r.Data = base::WriteJson(data);
  return r;
}

std::string Hex(std::string_view bytes) { return base::FormatHex(bytes); }

Json ConflictJson(const index::Conflict& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["root"] = c.Root;
  j["path"] = c.Path;
  j["kind"] = c.Kind;
  j["a_hash"] = Hex(c.AHash);
  j["b_hash"] = Hex(c.BHash);
  j["ancestor"] = Hex(c.Ancestor);
  j["a_device"] = c.ADevice;
  j["b_device"] = c.BDevice;
  j["created_ns"] = c.CreatedNS;
  j["label"] = c.Label;
  return j;
}

Json EntryJson(const index::Entry& e) {
  Json j = Json::object();
  j["Root"] = e.Root;
  j["Path"] = e.Path;
  j["Kind"] = static_cast<int>(e.Kind);
  j["Executable"] = e.Executable;
  j["Size"] = e.Size;
  j["MtimeNS"] = e.MtimeNS;
  j["Hash"] = base::JsonBytes(e.Hash);
  j["Ancestor"] = base::JsonBytes(e.Ancestor);
  j["Placement"] = e.Placement.empty() ? "present" : e.Placement;
  return j;
}

Json OfflineData(const std::string& message) {
  Json j = Json::object();
  j["message"] = message;
  j["result"] = "offline";
  return j;
}

}  // namespace

Server::Resolved Server::resolveRoot(const Request& req) const {
  if (!req.Root.empty()) return {req.Root, req.Path, true};
  if (!req.Path.empty()) {
    if (auto m = E->RootForAbsPath(req.Path)) return {m->r->ID(), m->rel, true};
  }
  return {};
}

Response Server::dispatch(const base::Context& ctx, const Request& req) {
  const std::string& op = req.Op;
  if (op == "status") return WithData(E->Status());
  if (op == "metrics") return WithData(E->MetricsSnapshot());

  if (op == "conflicts") {
    auto open = E->db().OpenConflicts(req.Root);
    if (!open.ok()) return Failed(open.error().message());
    Json list = Json::array();
    for (const auto& c : *open) list.push_back(ConflictJson(c));
    return WithData(list);
  }

  if (op == "resolve") {
    if (base::Error err = E->Resolve(req.ID, req.Choice)) return Failed(err.message());
    return OK();
  }

  if (op == "barrier") {
    Resolved rr = resolveRoot(req);
    if (!rr.found) return OK();
    if (!E->rootByID(rr.root)) return Failed(engine::kUnknownRoot.message());
    base::Duration limit =
        base::Milliseconds(req.TimeoutMS == 0 ? kDefaultBarrierMS : req.TimeoutMS);
    engine::BarrierResult res;
    if (req.Kind == "path") {
      res.err = E->WaitPath(ctx, rr.root, rr.rel, limit);
    } else if (req.Kind == "flush") {
      res = E->Flush(ctx, rr.root, limit);
    } else {
      res = E->Settle(ctx, rr.root, limit);
    }
    Response r;
    r.OK = true;
    if (!res.err) {
      r.Result = "ok";
    } else if (base::Is(res.err, engine::kWaitTimeout)) {
      r.Result = "timeout";
      r.Lag = res.lag;
    } else if (base::Is(res.err, engine::kOffline)) {
      r.Result = "offline";
    } else {
      return Failed(res.err.message());
    }
    return r;
  }

  if (op == "nudge") {
    std::map<std::string, std::vector<std::string>> groups;
    for (const std::string& p : req.Paths) {
      if (auto m = E->RootForAbsPath(p)) groups[m->r->ID()].push_back(m->rel);
    }
    for (auto& [id, rels] : groups) E->Nudge(id, std::move(rels));
    return OK();
  }

  if (op == "rescan") {
    Resolved rr = resolveRoot(req);
    if (!rr.found) return Failed(engine::kUnknownRoot.message());
    E->Rescan(rr.root, rr.rel);
    return OK();
  }

  if (op == "where") {
    Resolved rr = resolveRoot(req);
    Json j = Json::object();
    if (!rr.found) {
      j["synced"] = false;
      return WithData(j);
    }
    auto entry = E->db().GetEntry(rr.root, rr.rel);
    if (!entry.ok()) return Failed(entry.error().message());
    if (!entry->has_value()) {
      j["known"] = false;
      j["synced"] = true;
      return WithData(j);
    }
    const index::Entry& en = **entry;
    j["agreed"] = en.Hash == en.Ancestor;
    j["hash"] = Hex(en.Hash);
    j["known"] = true;
    j["placement"] = en.Placement.empty() ? "present" : en.Placement;
    j["size"] = en.Size;
    j["synced"] = true;
    return WithData(j);
  }

  if (op == "hydrate") {
    Resolved rr = resolveRoot(req);
    if (!rr.found) return Failed("path is not under a synced root");
    base::Result<int64_t> n = E->Hydrate(rr.root, rr.rel);
    if (!n.ok()) return Failed(n.error().message());
    Json j = Json::object();
    j["requested"] = *n;
    return WithData(j);
  }

  if (op == "stubs") {
    Json list = Json::array();
    for (const index::Entry& e : E->Stubs(req.Root)) list.push_back(EntryJson(e));
    return WithData(list);
  }

  if (op == "held-deletes") return WithData(Json(E->HeldDeletes(req.Root)));
  if (op == "release-deletes") return WithData(E->ReleaseHeldDeletes(req.Root));
  if (op == "discard-deletes") return WithData(E->DiscardHeldDeletes(req.Root));

  if (op == "stale-locks") {
    Json j = Json::object();
    for (const auto& [repo, locks] : E->StaleGitLocks()) j[repo] = locks;
    return WithData(j);
  }

  if (op == "zuri-status") {
    Json self = Json::object();
    self["device"] = E->cfg().DeviceID;
    self["role"] = E->cfg().Role;
    Json j = Json::object();
    j["self"] = self;
    Json peers = Json::array();
    for (const auto& p : E->peerList()) {
      auto v = E->PeerInfoFor(p->id());
      if (!v || !v->has) continue;
      Json ps = Json::object();
      ps["device"] = p->id();
      ps["role"] = p->role();
      ps["os"] = v->info->os();
      ps["hostname"] = v->info->hostname();
      ps["has_display"] = v->info->has_display();
      std::vector<std::string> allow(v->info->exec_allow().begin(), v->info->exec_allow().end());
      ps["exec_allow"] = allow.empty() ? Json(nullptr) : Json(allow);
      ps["connected_at"] = engine::LocalRFC3339(
          std::chrono::duration_cast<std::chrono::seconds>(v->connectedAt.time_since_epoch())
              .count());
      peers.push_back(ps);
    }
    j["peers"] = peers.empty() ? Json(nullptr) : peers;
    if (auto d = E->DisplayPeer()) j["display_peer"] = *d;
    return WithData(j);
  }

  if (op == "forward-start") {
    std::string peer = req.Peer.empty() ? E->DisplayPeer().value_or("") : req.Peer;
    if (peer.empty()) return WithData(OfflineData(offlineMessage({})));
    auto f = E->StartForward(peer, req.Port, req.LocalPort);
    if (!f.ok()) {
      if (base::Is(f.error(), engine::kOffline)) return WithData(OfflineData(offlineMessage({})));
      return Failed(f.error().message());
    }
    Json j = Json::object();
    j["local"] = (*f)->LocalAddr;
    j["peer"] = (*f)->Peer;
    j["port"] = (*f)->Port;
    j["result"] = "ok";
    return WithData(j);
  }

  if (op == "forward-stop") {
    std::string peer = req.Peer;
    if (peer.empty()) {
      for (const auto& f : E->Forwards()) {
        if (f.Port == req.Port) peer = f.Peer;
      }
    }
    Json j = Json::object();
    j["stopped"] = E->StopForward(peer, req.Port);
    return WithData(j);
  }

  if (op == "forward-list") {
    Json list = Json::array();
    for (const auto& f : E->Forwards()) {
      Json j = Json::object();
      j["peer"] = f.Peer;
      j["port"] = f.Port;
      j["local"] = f.LocalAddr;
      j["connections"] = f.Conns;
      list.push_back(j);
    }
    return WithData(list.empty() ? Json(nullptr) : list);
  }

  return Failed(fmt::format("unknown op {}", op));
}

}  // namespace velbrook::ctl
