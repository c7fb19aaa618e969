#include "screenshare/room/testing/json_events.h"

namespace velbrook::room {

namespace {
base::Json TrackJson(const TrackPublication& t) {
  return {{"sid", t.sid}, {"name", t.name}, {"capture", t.capture}, {"options", t.options}};
}
base::Json OrNull(const std::optional<std::string>& s) {
  return s ? base::Json(*s) : base::Json(nullptr);
}
}  // namespace

base::Json ParticipantJson(const RemoteParticipant& p) {
  return {{"sid", p.sid}, {"identity", OrNull(p.identity)}, {"name", p.name}, {"kind", p.kind}};
}

void JsonDelegate::didUpdateConnectionState(ConnectionState n, ConnectionState o) {
  sink_({{"event", "state"}, {"new", StateName(n)}, {"old", StateName(o)}});
}
void JsonDelegate::participantDidConnect(const RemoteParticipant& p) {
  sink_({{"event", "participant_connected"}, {"participant", ParticipantJson(p)}});
}
void JsonDelegate::participantDidDisconnect(const RemoteParticipant& p) {
  sink_({{"event", "participant_disconnected"}, {"participant", ParticipantJson(p)}});
}
void JsonDelegate::didReceiveData(const std::string& payload,
                                  const std::optional<RemoteParticipant>& from,
                                  const std::optional<std::string>& topic, EncryptionType enc) {
  sink_({{"event", "data"},
         {"from", from ? ParticipantJson(*from) : base::Json(nullptr)},
         {"payload", payload},
         {"topic", OrNull(topic)},
         {"encryption", static_cast<int>(enc)}});
}
void JsonDelegate::didReceiveTranscriptionSegments(
    const std::vector<TranscriptionSegment>& segments, const std::optional<RemoteParticipant>& p,
    const std::string& trackSid) {
  base::Json list = base::Json::array();
  for (const auto& s : segments) {
    list.push_back({{"id", s.id}, {"text", s.text}, {"final", s.isFinal}});
  }
  sink_({{"event", "transcription"},
         {"participant", p ? ParticipantJson(*p) : base::Json(nullptr)},
         {"sid", trackSid},
         {"segments", list}});
}
void JsonDelegate::didUpdateE2EEState(const std::string& trackSid, const std::string& state) {
  sink_({{"event", "e2ee_state"}, {"sid", trackSid}, {"state", state}});
}
void JsonDelegate::didPublishTrack(const std::shared_ptr<TrackPublication>& publication) {
  sink_({{"event", "local_track_published"}, {"track", TrackJson(*publication)}});
}
void JsonDelegate::didPublishRemoteTrack(const RemoteParticipant& p, const TrackPublication& t) {
  sink_(
      {{"event", "track_published"}, {"participant", ParticipantJson(p)}, {"track", TrackJson(t)}});
}
void JsonDelegate::didUnpublishRemoteTrack(const RemoteParticipant& p, const TrackPublication& t) {
  sink_({{"event", "track_unpublished"},
         {"participant", ParticipantJson(p)},
         {"track", TrackJson(t)}});
}

void JsonLines::Add(base::Json line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

std::optional<base::Json> JsonLines::WaitFor(const std::function<bool(const base::Json&)>& match,
                                             std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t i = from;
  for (;;) {
    for (; i < lines_.size(); ++i) {
      if (match(lines_[i])) return lines_[i];
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<base::Json> JsonLines::WaitEvent(const std::string& event,
                                               std::chrono::milliseconds timeout, size_t from) {
  return WaitFor([&](const base::Json& j) { return j.value("event", "") == event; }, timeout, from);
}

std::vector<base::Json> JsonLines::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t JsonLines::count() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace velbrook::room
