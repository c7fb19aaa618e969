#include "screenshare/room/loopback_room.h"

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "screenshare/room/protocol.h"

namespace velbrook::room {

const base::Error kNotLoopback =
    base::Error::New("only loopback rooms are supported in this build");

struct LoopbackRoom::Session {
  std::unique_ptr<base::Conn> conn;
};

struct LoopbackRoom::Pending {
  bool done = false;
  base::Json reply;
  base::Error err;
};

namespace {

base::Duration ToDuration(Seconds s) {
  return std::chrono::duration_cast<base::Duration>(std::max(s, Seconds(0)));
}

// "host:port" of a ws:// or http:// address of this machine's loopback interface.
base::Result<std::string> LoopbackHostPort(const std::string& url) {
  auto refuse = [&] {
    return base::WrapMessage(kNotLoopback, kNotLoopback.message() + ": " + url);
  };
  std::string lower = url;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::string rest;
  for (const char* scheme : {"ws://", "http://"}) {
    if (lower.rfind(scheme, 0) == 0) rest = lower.substr(std::string_view(scheme).size());
  }
  if (rest.empty()) return refuse();
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string host = rest, port = "80";
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return refuse();
    host = rest.substr(1, close - 1);
    std::string tail = rest.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return refuse();
      port = tail.substr(1);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return refuse();
  }
  if (host == "localhost") host = "127.0.0.1";
  if (host != "127.0.0.1" && host != "::1") return refuse();
  return base::JoinHostPort(host, port);
}

RemoteParticipant ParticipantFrom(const base::Json& j) {
  RemoteParticipant p;
  p.sid = Text(j, "sid");
  if (j.contains("identity") && j["identity"].is_string()) p.identity = j["identity"];
  p.name = Text(j, "name");
  p.kind = Text(j, "kind");
  return p;
}

std::string_view SourceName(TrackSource s) {
  switch (s) {
    case TrackSource::kCamera:
      return "camera";
    case TrackSource::kMicrophone:
      return "microphone";
    case TrackSource::kScreenShareVideo:
      return "screenShareVideo";
  }
  return "";
}

TrackPublication PublicationFrom(const base::Json& t) {
  TrackPublication p;
  p.sid = Text(t, "sid");
  p.name = Text(t, "name");
  std::string source = Text(t, "source");
  p.source = source == "camera"       ? TrackSource::kCamera
             : source == "microphone" ? TrackSource::kMicrophone
                                      : TrackSource::kScreenShareVideo;
  p.capture = t.value("capture", base::Json::object());
  p.options = t.value("options", base::Json::object());
  return p;
}

std::optional<std::string> OptionalString(const base::Json& j, const char* key) {
  if (j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return std::nullopt;
}

}  // namespace

LoopbackRoom::LoopbackRoom(Settings settings) : settings_(std::move(settings)) {
  event_thread_ = std::thread([this] {
    while (auto f = events_.Next()) f();
  });
}

LoopbackRoom::~LoopbackRoom() {
  disconnect();
  // A session that the server ended leaves its reader to be joined here.
  if (reader_.joinable()) reader_.join();
  events_.Close();
  event_thread_.join();
}

void LoopbackRoom::setDelegate(RoomDelegate* d) {
  std::lock_guard lock(mu_);
  delegate_ = d;
}

void LoopbackRoom::Debug(std::string_view line) const {
  if (settings_.debugLog) settings_.debugLog(line);
}

void LoopbackRoom::Emit(std::function<void(RoomDelegate&)> call) {
  events_.Enqueue([this, call = std::move(call)] {
    RoomDelegate* d;
    {
      std::lock_guard lock(mu_);
      d = delegate_;
    }
    if (d) call(*d);
  });
}

void LoopbackRoom::SetState(ConnectionState s) {
  ConnectionState old = state_;
  if (old == s) return;
  state_ = s;
  cv_.notify_all();
  Debug(fmt::format("room: state {} -> {}", StateName(old), StateName(s)));
  Emit([s, old](RoomDelegate& d) { d.didUpdateConnectionState(s, old); });
}

void LoopbackRoom::FailPending(const base::Error& err) {
  for (auto& [rid, p] : pending_) {
    p->done = true;
    p->err = err;
  }
  pending_.clear();
  cv_.notify_all();
}

base::Result<std::shared_ptr<LoopbackRoom::Session>> LoopbackRoom::Join(
    std::unique_lock<std::mutex>& lock) {
  const std::string address = host_port_;
  const ConnectOptions co = connect_options_;
  const base::Json join = {{"type", "join"},
                           {"token", token_},
                           {"options", {{"connect", ToJson(co)}, {"room", ToJson(room_options_)}}}};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel_dial_ = cancel;
  join_error_type_ = ErrorType::kNetwork;
  lock.unlock();
  Debug(fmt::format("room: joining {}", address));
  auto conn = base::DialTCP(ctx, address, ToDuration(co.socketConnectTimeout));
  lock.lock();
  cancel_dial_ = nullptr;
  cancel();
  if (leaving_) return base::Error::New("room connect: cancelled");
  if (!conn.ok()) {
    if (base::Is(conn.error(), base::kTimeout)) join_error_type_ = ErrorType::kTimedOut;
    return base::Wrap(conn.error(), "room connect");
  }
  auto session = std::make_shared<Session>();
  session->conn = std::move(conn).value();
  (void)session->conn->SetNoDelay(true);  // small messages each way, as a signalling link
  joining_ = session;
  lock.unlock();
  base::Conn& c = *session->conn;
  c.SetDeadline(base::Clock::now() + ToDuration(co.primaryTransportConnectTimeout));
  base::Error err = WriteMessage(c, join);
  base::Result<base::Json> reply = err ? base::Result<base::Json>(err) : ReadMessage(c);
  c.SetDeadline(std::nullopt);
  lock.lock();
  joining_.reset();
  if (leaving_) return base::Error::New("room connect: cancelled");
  if (!reply.ok()) {
    if (base::Is(reply.error(), base::kTimeout)) {
      join_error_type_ = ErrorType::kTimedOut;
      return base::Errorf("room connect: no answer to the join within {}s",
                          co.primaryTransportConnectTimeout.count());
    }
    return base::Wrap(reply.error(), "room connect");
  }
  if ((*reply)["type"] != "joined") {
    join_error_type_ = ErrorType::kJoinFailure;
    const base::Json& reason = reply->value("reason", base::Json());
    return base::Errorf("room connect: join refused: {}",
                        reason.is_string() ? reason.get<std::string>() : "no reason given");
  }
  try {
    RemoteParticipant me = ParticipantFrom(reply->value("participant", base::Json::object()));
    std::vector<RemoteParticipant> others;
    for (const auto& r : reply->value("participants", base::Json::array())) {
      others.push_back(ParticipantFrom(r));
    }
    local_ = {me.sid, me.identity, me.name, me.kind};
    remotes_ = std::move(others);
  } catch (const std::exception& e) {
    return base::Errorf("room connect: unreadable join answer: {}", e.what());
  }
  Debug(fmt::format("room: joined as {} with {} others", local_.identity.value_or("?"),
                    remotes_.size()));
  return session;
}

base::Error LoopbackRoom::connect(const std::string& url, const std::string& token,
                                  const ConnectOptions& connectOptions,
                                  const RoomOptions& roomOptions) {
  VB_ASSIGN_OR_RETURN(std::string address, LoopbackHostPort(url));
  std::unique_lock lock(mu_);
  if (state_ != ConnectionState::kDisconnected || connecting_) {
    return base::Error::New("room connect: already connected");
  }
  connecting_ = true;
  std::thread old = std::move(reader_);
  lock.unlock();
  if (old.joinable()) old.join();  // the previous session's reader, already ending
  lock.lock();
  host_port_ = address;
  token_ = token;
  connect_options_ = connectOptions;
  room_options_ = roomOptions;
  leaving_ = false;
  error_.reset();
  SetState(ConnectionState::kConnecting);
  auto session = Join(lock);
  connecting_ = false;
  if (!session.ok()) {
    error_ =
        RoomError{leaving_ ? ErrorType::kCancelled : join_error_type_, session.error().message()};
    SetState(ConnectionState::kDisconnected);
    return session.error();
  }
  session_ = *session;
  SetState(ConnectionState::kConnected);
  reader_ = std::thread([this, s = *session] { ReadLoop(s); });
  return base::Error();
}

void LoopbackRoom::disconnect() {
  std::unique_lock lock(mu_);
  if (state_ == ConnectionState::kDisconnected && !connecting_) return;
  leaving_ = true;
  cv_.notify_all();
  if (cancel_dial_) cancel_dial_();
  if (joining_) joining_->conn->Close();
  cv_.wait(lock, [&] { return !connecting_; });
  if (state_ == ConnectionState::kDisconnected) return;
  SetState(ConnectionState::kDisconnecting);
  std::shared_ptr<Session> session = session_;
  std::thread reader = std::move(reader_);
  lock.unlock();
  if (session) {
    session->conn->SetWriteDeadline(base::Clock::now() + std::chrono::seconds(1));
    (void)WriteMessage(*session->conn, {{"type", "leave"}});
    session->conn->Close();
  }
  if (reader.joinable()) reader.join();
  lock.lock();
  session_.reset();
  remotes_.clear();
  publications_.clear();
  FailPending(base::Error::New("room: disconnected"));
  error_ = RoomError{ErrorType::kCancelled, "room: disconnected by the client"};
  SetState(ConnectionState::kDisconnected);
}

void LoopbackRoom::ReadLoop(std::shared_ptr<Session> session) {
  for (;;) {
    auto msg = ReadMessage(*session->conn);
    if (msg.ok()) {
      bool go_on = true;
      try {
        go_on = Dispatch(*msg);
      } catch (const std::exception& e) {
        Debug(fmt::format("room: message ignored: {}", e.what()));
      }
      if (!go_on) return;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      if (leaving_ || session_ != session) return;
      Debug(fmt::format("room: connection lost: {}", msg.error().message()));
      FailPending(base::Wrap(msg.error(), "room: connection lost"));
    }
    if (!Reconnect()) return;
    std::lock_guard lock(mu_);
    session = session_;
  }
}

bool LoopbackRoom::Reconnect() {
  std::unique_lock lock(mu_);
  SetState(ConnectionState::kReconnecting);
  session_.reset();
  const ConnectOptions co = connect_options_;
  base::Duration delay = ToDuration(co.reconnectAttemptDelay);
  const base::Duration max_delay = ToDuration(co.reconnectMaxDelay);
  base::Error last = base::Error::New("no attempt allowed");
  for (int attempt = 1; attempt <= co.reconnectAttempts; ++attempt) {
    cv_.wait_for(lock, delay, [&] { return leaving_; });
    if (leaving_) return false;
    Debug(fmt::format("room: reconnect attempt {} of {}", attempt, co.reconnectAttempts));
    auto session = Join(lock);
    if (leaving_) return false;
    if (session.ok()) {
      lock.unlock();
      base::Error err = Republish(**session);
      lock.lock();
      if (leaving_) return false;
      if (!err) {
        session_ = *session;
        SetState(ConnectionState::kConnected);
        return true;
      }
      (*session)->conn->Close();
      last = err;
    } else {
      last = session.error();
    }
    delay = std::min(delay * 2, max_delay);
  }
  error_ =
      RoomError{ErrorType::kNetwork, fmt::format("room: reconnect failed after {} attempts: {}",
                                                 co.reconnectAttempts, last.message())};
  remotes_.clear();
  SetState(ConnectionState::kDisconnected);
  return false;
}

// Publishes the local tracks again on a new session, before anybody else may write on
// it; the replies are read here, since this is the reader thread.
base::Error LoopbackRoom::Republish(Session& session) {
  std::vector<std::shared_ptr<TrackPublication>> pubs;
  Seconds timeout;
  {
    std::lock_guard lock(mu_);
    pubs = publications_;
    timeout = connect_options_.publisherTransportConnectTimeout;
  }
  base::Conn& c = *session.conn;
  for (const auto& p : pubs) {
    c.SetDeadline(base::Clock::now() + ToDuration(timeout));
    VB_RETURN_IF_ERROR(WriteMessage(c, {{"type", "publish"},
                                        {"rid", 0},
                                        {"name", p->name},
                                        {"source", SourceName(p->source)},
                                        {"capture", p->capture},
                                        {"options", p->options}}));
    for (;;) {
      VB_ASSIGN_OR_RETURN(base::Json reply, ReadMessage(c));
      if (reply["type"] == "published") {
        std::lock_guard lock(mu_);
        p->sid = Text(reply["track"], "sid");
        break;
      }
      if (reply["type"] == "publish_failed") {
        return base::Errorf("room publish: {}", Text(reply, "reason"));
      }
      if (reply["type"] == "removed") return base::Error::New("room: removed while rejoining");
      Dispatch(reply);
    }
  }
  c.SetDeadline(std::nullopt);
  Debug(fmt::format("room: {} tracks published again", pubs.size()));
  return base::Error();
}

bool LoopbackRoom::Dispatch(const base::Json& msg) {
  const std::string type = msg["type"];
  std::unique_lock lock(mu_);
  if (msg.contains("rid") && msg["rid"].is_number_integer()) {
    auto it = pending_.find(msg["rid"].get<int64_t>());
    if (it != pending_.end()) {
      it->second->done = true;
      it->second->reply = msg;
      pending_.erase(it);
      cv_.notify_all();
      return true;
    }
  }
  if (type == "removed") {
    bool deleted = Text(msg, "reason") == "room_deleted";
    error_ = RoomError{deleted ? ErrorType::kRoomDeleted : ErrorType::kParticipantRemoved,
                       deleted ? "room: the room was deleted" : "room: removed from the room"};
    Debug(fmt::format("room: {}", error_->message));
    if (session_) session_->conn->Close();
    session_.reset();
    remotes_.clear();
    publications_.clear();
    FailPending(base::Error::New(error_->message));
    SetState(ConnectionState::kDisconnected);
    return false;
  }
  if (type == "participant_joined" || type == "participant_left") {
    RemoteParticipant p = ParticipantFrom(msg.value("participant", base::Json::object()));
    std::erase_if(remotes_, [&](const RemoteParticipant& r) { return r.sid == p.sid; });
    Debug(fmt::format("room: {} {}", type, p.identity.value_or("?")));
    if (type == "participant_joined") {
      remotes_.push_back(p);
      Emit([p](RoomDelegate& d) { d.participantDidConnect(p); });
    } else {
      Emit([p](RoomDelegate& d) { d.participantDidDisconnect(p); });
    }
    return true;
  }
  if (type == "track_published" || type == "track_unpublished") {
    RemoteParticipant p = ParticipantFrom(msg.value("participant", base::Json::object()));
    TrackPublication t = PublicationFrom(msg.value("track", base::Json::object()));
    bool published = type == "track_published";
    Emit([p, t, published](RoomDelegate& d) {
      if (published) {
        d.didPublishRemoteTrack(p, t);
      } else {
        d.didUnpublishRemoteTrack(p, t);
      }
    });
    return true;
  }
  if (type == "data") {
    auto payload = base::Base64Decode(Text(msg, "payload"));
    if (!payload.ok()) return true;
    std::optional<RemoteParticipant> from;
    if (msg.contains("from") && msg["from"].is_object()) from = ParticipantFrom(msg["from"]);
    std::optional<std::string> topic = OptionalString(msg, "topic");
    Debug(fmt::format("room: data of {} bytes from {}", payload->size(),
                      from ? from->identity.value_or("?") : "nobody known"));
    Emit([payload = std::move(payload).value(), from, topic](RoomDelegate& d) {
      d.didReceiveData(payload, from, topic, EncryptionType::kNone);
    });
    return true;
  }
  if (type == "transcription") {
    std::optional<RemoteParticipant> about;
    if (msg.contains("participant") && msg["participant"].is_object()) {
      about = ParticipantFrom(msg["participant"]);
    }
    std::vector<TranscriptionSegment> segments;
    for (const auto& j : msg.value("segments", base::Json::array())) {
      segments.push_back({Text(j, "id"), Text(j, "text"), Text(j, "firstReceivedTime"),
                          Text(j, "lastReceivedTime"), j.value("final", false)});
    }
    std::string sid = Text(msg, "sid");
    Emit([segments, about, sid](RoomDelegate& d) {
      d.didReceiveTranscriptionSegments(segments, about, sid);
    });
    return true;
  }
  if (type == "e2ee_state") {
    std::string sid = Text(msg, "sid");
    std::string state = Text(msg, "state");
    Emit([sid, state](RoomDelegate& d) { d.didUpdateE2EEState(sid, state); });
    return true;
  }
  if (type == "frame" && settings_.onFrame) {
    RemoteParticipant p = ParticipantFrom(msg.value("from", base::Json::object()));
    std::string sid = Text(msg, "sid");
    auto image = base::Base64Decode(Text(msg, "image"));
    if (!image.ok()) return true;
    events_.Enqueue(
        [this, p, sid, image = std::move(image).value()] { settings_.onFrame(p, sid, image); });
  }
  return true;
}

base::Result<base::Json> LoopbackRoom::Request(base::Json msg, Seconds timeout) {
  std::unique_lock lock(mu_);
  if (state_ != ConnectionState::kConnected || !session_) {
    return base::Errorf("room: not connected ({})", StateName(state_));
  }
  int64_t rid = next_rid_++;
  msg["rid"] = rid;
  auto pending = std::make_shared<Pending>();
  pending_[rid] = pending;
  std::shared_ptr<Session> session = session_;
  lock.unlock();
  base::Error err = WriteMessage(*session->conn, msg);
  lock.lock();
  if (err) {
    pending_.erase(rid);
    return base::Wrap(err, "room: send");
  }
  if (!cv_.wait_for(lock, ToDuration(timeout), [&] { return pending->done; })) {
    pending_.erase(rid);
    return base::Errorf("room: no answer within {}s", timeout.count());
  }
  if (pending->err) return pending->err;
  return pending->reply;
}

base::Result<std::shared_ptr<TrackPublication>> LoopbackRoom::publishVideoTrack(
    std::shared_ptr<LocalVideoTrack> track, const VideoPublishOptions& options) {
  base::Json capture = ToJson(track->captureOptions());
  const CaptureSource& src = track->captureSource();
  if (src.display) capture["displayID"] = src.display->displayID;
  if (src.window) capture["windowID"] = src.window->windowID;
  Seconds timeout;
  {
    std::lock_guard lock(mu_);
    timeout = connect_options_.publisherTransportConnectTimeout;
  }
  VB_ASSIGN_OR_RETURN(base::Json reply, Request({{"type", "publish"},
                                                 {"name", track->name()},
                                                 {"source", SourceName(track->source())},
                                                 {"capture", capture},
                                                 {"options", ToJson(options)}},
                                                timeout));
  if (reply["type"] != "published") {
    return base::Errorf("room publish: {}", Text(reply, "reason", "refused"));
  }
  auto pub = std::make_shared<TrackPublication>(
      PublicationFrom(reply.value("track", base::Json::object())));
  pub->track = std::move(track);
  {
    std::lock_guard lock(mu_);
    publications_.push_back(pub);
  }
  Debug(fmt::format("room: published {}", pub->description()));
  Emit([pub](RoomDelegate& d) { d.didPublishTrack(pub); });
  return pub;
}

base::Error LoopbackRoom::unpublish(const std::shared_ptr<TrackPublication>& publication,
                                    bool notify) {
  (void)notify;  // the loopback server is always told
  std::string sid;
  Seconds timeout;
  {
    std::lock_guard lock(mu_);
    sid = publication->sid;
    timeout = connect_options_.publisherTransportConnectTimeout;
  }
  VB_ASSIGN_OR_RETURN(base::Json reply, Request({{"type", "unpublish"}, {"sid", sid}}, timeout));
  if (reply["type"] != "unpublished") {
    return base::Errorf("room unpublish: {}", Text(reply, "reason", "refused"));
  }
  std::lock_guard lock(mu_);
  std::erase(publications_, publication);
  return base::Error();
}

base::Error LoopbackRoom::publishData(const std::string& payload, bool reliable,
                                      const std::optional<std::string>& topic,
                                      const std::vector<std::string>& destinationIdentities) {
  base::Json msg = {{"type", "data"},
                    {"payload", base::Base64Encode(payload)},
                    {"reliable", reliable},
                    {"to", destinationIdentities}};
  msg["topic"] = topic ? base::Json(*topic) : base::Json(nullptr);
  Seconds timeout;
  {
    std::lock_guard lock(mu_);
    timeout = connect_options_.publisherTransportConnectTimeout;
  }
  VB_ASSIGN_OR_RETURN(base::Json reply, Request(std::move(msg), timeout));
  if (reply["type"] != "data_ok") {
    return base::Errorf("room data: {}", Text(reply, "reason", "refused"));
  }
  return base::Error();
}

base::Error LoopbackRoom::sendFrame(const std::string& trackSid, const std::string& image) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    if (state_ != ConnectionState::kConnected || !session_) {
      return base::Error::New("room: not connected");
    }
    session = session_;
  }
  return WriteMessage(*session->conn,
                      {{"type", "frame"}, {"sid", trackSid}, {"image", base::Base64Encode(image)}});
}

ConnectionState LoopbackRoom::connectionState() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<RoomError> LoopbackRoom::disconnectError() const {
  std::lock_guard lock(mu_);
  return error_;
}

LocalParticipantInfo LoopbackRoom::localParticipant() const {
  std::lock_guard lock(mu_);
  return local_;
}

bool LoopbackRoom::isScreenShareEnabled() const {
  std::lock_guard lock(mu_);
  return std::any_of(publications_.begin(), publications_.end(),
                     [](const auto& p) { return p->source == TrackSource::kScreenShareVideo; });
}

std::vector<std::shared_ptr<TrackPublication>> LoopbackRoom::localTrackPublications() const {
  std::lock_guard lock(mu_);
  return publications_;
}

std::shared_ptr<LocalVideoTrack> LoopbackRoom::firstCameraVideoTrack() const {
  std::lock_guard lock(mu_);
  for (const auto& p : publications_) {
    if (p->source == TrackSource::kCamera && p->track) return p->track;
  }
  return nullptr;
}

std::vector<RemoteParticipant> LoopbackRoom::remoteParticipants() const {
  std::lock_guard lock(mu_);
  return remotes_;
}

base::Result<DisplaySource> LoopbackRoom::mainDisplaySource() {
  return DisplaySource{settings_.mainDisplayID};
}

base::Result<std::vector<WindowSource>> LoopbackRoom::windowSources() {
  if (!settings_.windowSources) return std::vector<WindowSource>{};
  return settings_.windowSources();
}

}  // namespace velbrook::room
