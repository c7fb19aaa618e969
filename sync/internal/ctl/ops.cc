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

// An operation whose engine side is not part of this build.
Response Unavailable(std::string_view op) {
  return Failed(fmt::format("{}: not available in this build", op));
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

// The display peer while no peer reports its display: the last connected edge.
std::string DisplayPeer(const engine::Engine& e) {
  std::string id;
  for (const auto& p : e.peerList()) {
    if (p->role() == "zuri") id = p->id();
  }
  return id;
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
    Response r;
    r.OK = true;
    if (E->peerList().empty()) {
      r.Result = "offline";
      return r;
    }
    return Unavailable(op);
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
    if (!E->rootByID(rr.root)) return Failed(engine::kUnknownRoot.message());
    if (E->peerList().empty()) return Failed(engine::kOffline.message());
    return Unavailable(op);
  }

  if (op == "stubs") {
    Json list = Json::array();
    if (E->rootByID(req.Root)) {
      base::Error err = E->db().ForEachEntry(ctx, req.Root, [&](const index::Entry& e) {
        if (e.Placement == "stub" || e.Placement == "hydrating") list.push_back(EntryJson(e));
        return base::Error();
      });
      if (err) return Failed(err.message());
    }
    return WithData(list.empty() ? Json(nullptr) : list);
  }

  if (op == "held-deletes") {
    std::vector<std::string> held = E->HeldDeletes(req.Root);
    return WithData(held.empty() ? Json(nullptr) : Json(held));
  }
  if (op == "release-deletes") return WithData(E->ReleaseHeldDeletes(req.Root));
  if (op == "discard-deletes") return WithData(E->DiscardHeldDeletes(req.Root));

  if (op == "stale-locks") {
    if (E->RootIDs().empty()) return WithData(Json::object());
    return Unavailable(op);
  }

  if (op == "zuri-status") {
    Json self = Json::object();
    self["device"] = E->cfg().DeviceID;
    self["role"] = E->cfg().Role;
    Json j = Json::object();
    j["self"] = self;
    // Only peers that sent their PeerInfo are listed; none is kept yet.
    j["peers"] = nullptr;
    if (std::string d = DisplayPeer(*E); !d.empty()) j["display_peer"] = d;
    return WithData(j);
  }

  if (op == "forward-start") {
    std::string peer = req.Peer.empty() ? DisplayPeer(*E) : req.Peer;
    if (peer.empty()) {
      Json j = Json::object();
      j["message"] = offlineMessage({});
      j["result"] = "offline";
      return WithData(j);
    }
    return Unavailable(op);
  }

  if (op == "forward-stop") {
    // No forward is ever active in this build, so nothing stops.
    Json j = Json::object();
    j["stopped"] = false;
    return WithData(j);
  }

  if (op == "forward-list") return WithData(nullptr);

  return Failed(fmt::format("unknown op {}", op));
}

}  // namespace velbrook::ctl
