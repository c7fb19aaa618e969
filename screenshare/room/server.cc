// Control commands, one JSON object each:
//   {"cmd":"remove","identity":I}               removes I (reason "removed")
//   {"cmd":"delete_room","room":R}               removes everybody of R, or of every room
//   {"cmd":"delay_join","ms":N}                  holds every later join N ms (0: none)
//   {"cmd":"refuse_join","reason":T}             refuses the next join with T
//   {"cmd":"refuse_publish","reason":T}          refuses the next publish with T
//   {"cmd":"refuse_unpublish","reason":T}        refuses the next unpublish with T
//   {"cmd":"transcription","identity":I,"sid":S,"segments":[{id,text,final,...}]}
//   {"cmd":"e2ee","identity":I,"sid":S,"state":T}
//   {"cmd":"data","room":R,"payload":TEXT,"to":[...],"topic":T}   data from nobody known
#include "screenshare/room/server.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/actor.h"
#include "base/encoding.h"
#include "base/net.h"
#include "screenshare/room/protocol.h"

namespace velbrook::room {

base::Result<std::map<std::string, Grant>> ParseTokenTable(std::string_view json) {
  VB_ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(json));
  if (!doc.is_object()) return base::Error::New("token table: not a JSON object");
  std::map<std::string, Grant> out;
  for (const auto& [token, g] : doc.items()) {
    if (!g.is_object() || !g.value("room", base::Json()).is_string() ||
        !g.value("identity", base::Json()).is_string()) {
      return base::Errorf("token table: entry {:?} needs a room and an identity", token);
    }
    Grant grant{g["room"].get<std::string>(), g["identity"].get<std::string>(), Text(g, "name"),
                Text(g, "kind", "standard")};
    out.emplace(token, std::move(grant));
  }
  return out;
}

namespace {

constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr auto kJoinReadTimeout = std::chrono::seconds(10);

struct Peer {
  std::string sid, identity, name, kind, room;
  std::unique_ptr<base::Conn> conn;
  base::Mailbox outbox;
  std::thread writer;
  std::map<std::string, base::Json> tracks;  // by sid, in publication order of sids
  bool joined = false;

  base::Json Json() const {
    return {{"sid", sid}, {"identity", identity}, {"name", name}, {"kind", kind}};
  }
  // Queues msg behind everything queued before; a write that fails closes the connection.
  void Send(base::Json msg) {
    base::Conn* c = conn.get();
    outbox.Enqueue([c, msg = std::move(msg)] {
      c->SetWriteDeadline(base::Clock::now() + kWriteTimeout);
      if (WriteMessage(*c, msg)) c->Close();
    });
  }
  void SendAndClose(base::Json msg) {
    Send(std::move(msg));
    base::Conn* c = conn.get();
    outbox.Enqueue([c] { c->Close(); });
  }
};

std::optional<std::string> Take(std::optional<std::string>& slot) {
  std::optional<std::string> v = std::move(slot);
  slot.reset();
  return v;
}

}  // namespace

struct LoopbackServer::State {
  Config config;
  std::unique_ptr<base::Listener> listener;
  std::string address;
  std::thread acceptor;
  base::TaskGroup tasks;

  std::mutex mu;
  std::condition_variable cv;  // wakes delayed joins on Stop
  bool stopping = false;
  std::vector<std::shared_ptr<Peer>> conns;            // every open connection
  std::map<std::string, std::shared_ptr<Peer>> peers;  // joined participants by sid
  int64_t next_id = 1;
  base::Duration join_delay{0};
  std::optional<std::string> refuse_join, refuse_publish, refuse_unpublish;
  std::mutex record_mu;

  void Record(base::Json event) {
    if (!config.record) return;
    std::lock_guard lock(record_mu);
    config.record(event);
  }

  // Everybody of room but except, under mu.
  template <typename F>
  void ForRoom(const std::string& room, const Peer* except, F f) {
    for (auto& [sid, p] : peers) {
      if (p->room == room && p.get() != except) f(*p);
    }
  }

  void AcceptLoop() {
    for (;;) {
      auto conn = listener->Accept();
      if (!conn.ok()) return;
      auto peer = std::make_shared<Peer>();
      peer->conn = std::move(conn).value();
      (void)peer->conn->SetNoDelay(true);
      {
        std::lock_guard lock(mu);
        if (stopping) return;
        conns.push_back(peer);
      }
      peer->writer = std::thread([p = peer.get()] {
        while (auto f = p->outbox.Next()) f();
      });
      tasks.Go([this, peer] { Serve(peer); });
    }
  }

  void Serve(const std::shared_ptr<Peer>& peer) {
    // A message with members of the wrong types ends that participant's session only.
    try {
      if (Join(peer)) {
        for (;;) {
          auto msg = ReadMessage(*peer->conn);
          if (!msg.ok()) break;
          if (!Handle(*peer, *msg)) break;
        }
      }
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(mu);
      auto it = peers.find(peer->sid);
      if (peer->joined && it != peers.end() && it->second == peer) {
        peers.erase(it);
        ForRoom(peer->room, nullptr, [&](Peer& o) {
          o.Send({{"type", "participant_left"}, {"participant", peer->Json()}});
        });
      }
      std::erase(conns, peer);
    }
    if (peer->joined) Record({{"event", "leave"}, {"identity", peer->identity}});
    peer->outbox.Close();
    peer->writer.join();
    peer->conn->Close();
  }

  bool Join(const std::shared_ptr<Peer>& peer) {
    peer->conn->SetReadDeadline(base::Clock::now() + kJoinReadTimeout);
    auto msg = ReadMessage(*peer->conn);
    if (!msg.ok() || (*msg)["type"] != "join") return false;
    peer->conn->SetReadDeadline(std::nullopt);
    std::string token = Text(*msg, "token");
    std::unique_lock lock(mu);
    if (join_delay > base::Duration::zero()) {
      auto until = base::Clock::now() + join_delay;
      cv.wait_until(lock, until, [&] { return stopping; });
    }
    if (stopping) return false;
    std::optional<std::string> reason = Take(refuse_join);
    auto grant = config.tokens.find(token);
    if (!reason && token.empty()) reason = "empty token";
    if (!reason && grant == config.tokens.end()) reason = "unknown token";
    if (reason) {
      lock.unlock();
      Record({{"event", "join_refused"}, {"reason", *reason}});
      peer->SendAndClose({{"type", "refused"}, {"reason", *reason}});
      return false;
    }
    const Grant& g = grant->second;
    peer->sid = fmt::format("PA_{}", next_id++);
    peer->identity = g.identity;
    peer->name = g.name;
    peer->kind = g.kind;
    peer->room = g.room;
    // A second join of one identity replaces the first, as a rejoin after a lost
    // connection does.
    for (auto& [sid, p] : peers) {
      if (p->room == g.room && p->identity == g.identity) {
        p->SendAndClose({{"type", "removed"}, {"reason", "removed"}});
      }
    }
    base::Json others = base::Json::array();
    base::Json publications = base::Json::array();
    ForRoom(g.room, nullptr, [&](Peer& o) {
      if (o.identity == g.identity) return;
      others.push_back(o.Json());
      for (const auto& [sid, t] : o.tracks) {
        publications.push_back({{"participant", o.Json()}, {"track", t}});
      }
    });
    peer->Send({{"type", "joined"},
                {"room", {{"sid", "RM_" + g.room}, {"name", g.room}}},
                {"participant", peer->Json()},
                {"participants", others},
                {"publications", publications}});
    ForRoom(g.room, nullptr, [&](Peer& o) {
      o.Send({{"type", "participant_joined"}, {"participant", peer->Json()}});
    });
    peer->joined = true;
    peers[peer->sid] = peer;
    lock.unlock();
    Record({{"event", "join"},
            {"room", g.room},
            {"identity", g.identity},
            {"kind", g.kind},
            {"options", msg->value("options", base::Json::object())}});
    return true;
  }

  // False ends the participant's session.
  bool Handle(Peer& peer, const base::Json& msg) {
    const std::string type = msg["type"];
    base::Json rid = msg.value("rid", base::Json());
    if (type == "leave") return false;
    if (type == "publish") {
      std::unique_lock lock(mu);
      if (auto reason = Take(refuse_publish)) {
        peer.Send({{"type", "publish_failed"}, {"rid", rid}, {"reason", *reason}});
        return true;
      }
      base::Json track = {{"sid", fmt::format("TR_{}", next_id++)},
                          {"name", Text(msg, "name")},
                          {"source", Text(msg, "source")},
                          {"capture", msg.value("capture", base::Json::object())},
                          {"options", msg.value("options", base::Json::object())}};
      peer.tracks[track["sid"]] = track;
      peer.Send({{"type", "published"}, {"rid", rid}, {"track", track}});
      ForRoom(peer.room, &peer, [&](Peer& o) {
        o.Send({{"type", "track_published"}, {"participant", peer.Json()}, {"track", track}});
      });
      lock.unlock();
      Record({{"event", "publish"}, {"identity", peer.identity}, {"track", track}});
      return true;
    }
    if (type == "unpublish") {
      std::string sid = Text(msg, "sid");
      std::unique_lock lock(mu);
      std::optional<std::string> reason = Take(refuse_unpublish);
      if (!reason && !peer.tracks.count(sid)) reason = "unknown track " + sid;
      if (reason) {
        peer.Send({{"type", "unpublish_failed"}, {"rid", rid}, {"reason", *reason}});
        return true;
      }
      base::Json track = peer.tracks[sid];
      peer.tracks.erase(sid);
      peer.Send({{"type", "unpublished"}, {"rid", rid}, {"sid", sid}});
      ForRoom(peer.room, &peer, [&](Peer& o) {
        o.Send({{"type", "track_unpublished"}, {"participant", peer.Json()}, {"track", track}});
      });
      lock.unlock();
      Record({{"event", "unpublish"}, {"identity", peer.identity}, {"sid", sid}});
      return true;
    }
    if (type == "data") {
      auto payload = base::Base64Decode(Text(msg, "payload"));
      std::string reason;
      if (!payload.ok()) reason = "payload is not Base64";
      if (payload.ok() && payload->size() > kMaxDataPayload) {
        reason = fmt::format("payload of {} bytes is over the limit of {}", payload->size(),
                             kMaxDataPayload);
      }
      if (!reason.empty()) {
        peer.Send({{"type", "data_failed"}, {"rid", rid}, {"reason", reason}});
        return true;
      }
      std::lock_guard lock(mu);
      Deliver(peer.room, &peer, peer.Json(), msg);
      peer.Send({{"type", "data_ok"}, {"rid", rid}});
      return true;
    }
    if (type == "frame") {
      std::lock_guard lock(mu);
      ForRoom(peer.room, &peer, [&](Peer& o) {
        o.Send({{"type", "frame"},
                {"from", peer.Json()},
                {"sid", Text(msg, "sid")},
                {"image", Text(msg, "image")}});
      });
      return true;
    }
    return true;  // unknown messages are ignored, as newer clients may send more
  }

  // Data to the identities msg names ("to"), or to everybody of room but the sender.
  void Deliver(const std::string& room, const Peer* sender, const base::Json& from,
               const base::Json& msg) {
    std::set<std::string> to;
    if (msg.contains("to") && msg["to"].is_array()) {
      for (const auto& t : msg["to"]) {
        if (t.is_string()) to.insert(t.get<std::string>());
      }
    }
    base::Json out = {{"type", "data"},
                      {"from", from},
                      {"payload", Text(msg, "payload")},
                      {"topic", msg.value("topic", base::Json())},
                      {"reliable", msg.value("reliable", false)}};
    ForRoom(room, sender, [&](Peer& o) {
      if (to.empty() || to.count(o.identity)) o.Send(out);
    });
  }

  // The participants a control command is about, under mu.
  std::vector<Peer*> Named(const base::Json& cmd) {
    std::vector<Peer*> out;
    std::string identity = Text(cmd, "identity");
    std::string room = Text(cmd, "room");
    for (auto& [sid, p] : peers) {
      if ((identity.empty() || p->identity == identity) && (room.empty() || p->room == room)) {
        out.push_back(p.get());
      }
    }
    return out;
  }

  base::Error Control(const base::Json& cmd) {
    try {
      return ControlLocked(cmd);
    } catch (const std::exception& e) {
      return base::Errorf("control: {}", e.what());
    }
  }

  base::Error ControlLocked(const base::Json& cmd) {
    if (!cmd.is_object() || !cmd.value("cmd", base::Json()).is_string()) {
      return base::Error::New("control: not a command object");
    }
    const std::string name = cmd["cmd"];
    std::lock_guard lock(mu);
    if (name == "remove" || name == "delete_room") {
      if (name == "remove" && Text(cmd, "identity").empty()) {
        return base::Error::New("control: remove needs an identity");
      }
      auto named = Named(cmd);
      if (named.empty()) return base::Errorf("control: {}: nobody matches", name);
      for (Peer* p : named) {
        p->SendAndClose(
            {{"type", "removed"}, {"reason", name == "remove" ? "removed" : "room_deleted"}});
      }
      return base::Error();
    }
    if (name == "delay_join") {
      join_delay = base::Milliseconds(cmd.value("ms", int64_t{0}));
      return base::Error();
    }
    auto reason = [&] { return Text(cmd, "reason", "refused"); };
    if (name == "refuse_join") return refuse_join = reason(), base::Error();
    if (name == "refuse_publish") return refuse_publish = reason(), base::Error();
    if (name == "refuse_unpublish") return refuse_unpublish = reason(), base::Error();
    if (name == "transcription" || name == "e2ee") {
      auto named = Named(cmd);
      if (named.empty()) return base::Errorf("control: {}: nobody matches", name);
      Peer* about = named.front();
      base::Json out = {{"type", name == "e2ee" ? "e2ee_state" : "transcription"},
                        {"participant", about->Json()},
                        {"sid", Text(cmd, "sid")}};
      if (name == "e2ee") {
        out["state"] = Text(cmd, "state");
      } else {
        out["segments"] = cmd.value("segments", base::Json::array());
      }
      ForRoom(about->room, nullptr, [&](Peer& o) { o.Send(out); });
      return base::Error();
    }
    if (name == "data") {
      base::Json msg = cmd;
      msg["payload"] = base::Base64Encode(Text(cmd, "payload"));
      Deliver(Text(cmd, "room"), nullptr, nullptr, msg);
      return base::Error();
    }
    return base::Errorf("control: unknown command {:?}", name);
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
      cv.notify_all();
      for (auto& p : conns) p->conn->Close();
    }
    listener->Close();
    if (acceptor.joinable()) acceptor.join();
    tasks.Wait();
  }
};

base::Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Start(Config config) {
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  VB_ASSIGN_OR_RETURN(state->listener, base::ListenTCP(state->config.address));
  state->address = state->listener->address();
  state->acceptor = std::thread([s = state.get()] { s->AcceptLoop(); });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(state)));
}

LoopbackServer::~LoopbackServer() { Stop(); }
const std::string& LoopbackServer::address() const { return state_->address; }
base::Error LoopbackServer::Control(const base::Json& command) { return state_->Control(command); }
void LoopbackServer::Stop() { state_->Stop(); }

}  // namespace velbrook::room
