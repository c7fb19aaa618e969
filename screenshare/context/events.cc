// The room events of the room context. They arrive on the room client's thread, where
// they only read, decide and log; every change of the context is a task on the main loop,
// which holds the context weakly. Each passes the context's gate, which its end closes.
#include "screenshare/context/room_context.h"
#include "screenshare/settings/json_readers.h"

namespace velbrook::context {

void from_json(const base::Json& j, ExampleRoomMessage& m) {
  using namespace settings::json;
  m.messageId = String(j, "messageId");
  m.senderSid = Optional(j, "senderSid", Wrapped);
  m.senderIdentity = Optional(j, "senderIdentity", Wrapped);
  m.text = String(j, "text");
}

namespace {

constexpr std::string_view kRemoteControlPrefix = "velbrook.remote_control.";

base::Task<> EndShareFor(std::weak_ptr<RoomContext> weak, std::string reason) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->endShare(reason);
}

base::Task<> AbortControl(std::weak_ptr<RoomContext> weak, std::function<void(std::string)> log) {
  auto self = weak.lock();
  if (!self) co_return;
  log("control abort received from LiveKit data message");
  RoomContext::Failure failed = co_await self->abortCompanionControl();
  if (failed) log("LiveKit control abort ignored error=" + Description(*failed));
}

base::Task<> ViewerStop(std::weak_ptr<RoomContext> weak, std::string identity,
                        std::function<void(std::string)> log) {
  auto self = weak.lock();
  if (!self) co_return;
  log("stop requested by viewer=" + identity);
  std::string reason = "viewer_stop";
  co_await self->endShare(reason);
}

// The "type" of a payload that is a JSON object with a text "type".
std::optional<std::string> TypeOf(const std::string& payload) {
  auto j = base::ParseJson(payload);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  auto it = j->find("type");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void RoomContext::didUpdateConnectionState(room::ConnectionState newState,
                                           room::ConnectionState oldState) {
  const Pass pass(*this);
  if (!pass) return;
  options_.print("Did update connectionState " + std::string(room::StateName(oldState)) + " -> " +
                 std::string(room::StateName(newState)));
  if (newState != room::ConnectionState::kDisconnected) return;
  std::weak_ptr<RoomContext> weak = weak_from_this();
  loop_.Post([weak] {
    auto self = weak.lock();
    if (!self || self->isEndingShare || self->screenShareTrack.expired()) return;
    self->SpawnWeak(EndShareFor(weak, "room_disconnected"));
  });
  auto err = room->disconnectError();
  if (!err || err->type == room::ErrorType::kCancelled) return;
  loop_.Post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->latestError = self->room->disconnectError();
    self->shouldShowDisconnectReason.set(true);
    self->focusParticipant.set(std::nullopt);
    self->showMessagesPanel.set(false);
    self->showAudioPanel.set(false);
    self->textFieldString.set("");
    self->messages.set({});
  });
}

void RoomContext::participantDidDisconnect(const room::RemoteParticipant& p) {
  const Pass pass(*this);
  if (!pass) return;
  std::weak_ptr<RoomContext> weak = weak_from_this();
  loop_.Post([weak, identity = p.identity] {
    auto self = weak.lock();
    if (!self) return;
    const auto& focus = self->focusParticipant.get();
    if (focus && focus->identity == identity) self->focusParticipant.set(std::nullopt);
    self->evaluateViewerPresence();
  });
}

void RoomContext::participantDidConnect(const room::RemoteParticipant&) {
  const Pass pass(*this);
  if (!pass) return;
  std::weak_ptr<RoomContext> weak = weak_from_this();
  loop_.Post([weak] {
    if (auto self = weak.lock()) self->evaluateViewerPresence();
  });
}

void RoomContext::didReceiveData(const std::string& payload,
                                 const std::optional<room::RemoteParticipant>& from,
                                 const std::optional<std::string>& /*topic*/,
                                 room::EncryptionType /*enc*/) {
  const Pass pass(*this);
  if (!pass) return;
  std::weak_ptr<RoomContext> weak = weak_from_this();
  std::function<void(std::string)> logLine = [weak](std::string line) {
    if (auto self = weak.lock()) self->log(line);
  };
  const std::optional<std::string> type = TypeOf(payload);
  if (type == "velbrook.computer_use.interrupt") {
    SpawnWeak(AbortControl(weak, logLine));
    return;
  }
  if (type == "velbrook.screen_share.stop" && from && from->kind != "agent") {
    std::string identity = from->identity.value_or("unknown");
    SpawnWeak(ViewerStop(weak, identity, logLine));
    return;
  }
  if (type && type->starts_with(kRemoteControlPrefix)) {
    std::optional<std::string> identity = from ? from->identity : std::nullopt;
    loop_.Post([weak, payload, identity] {
      auto self = weak.lock();
      if (!self) return;
      auto message = base::ParseJson(payload);
      if (message.ok() && message->is_object())
        self->handleRemoteControlMessage(*message, identity);
    });
    return;
  }
  auto decoded = jsonDecoder.decode(payload);
  base::Result<ExampleRoomMessage> message =
      decoded.ok() ? base::JsonAs<ExampleRoomMessage>(*decoded)
                   : base::Result<ExampleRoomMessage>(decoded.error());
  if (!message.ok()) {
    options_.print("Failed to decode data " + message.error().message());
    return;
  }
  loop_.Post([weak, m = std::move(message).value()] {
    auto self = weak.lock();
    if (!self) return;
    std::vector<ExampleRoomMessage> list = self->messages.get();
    list.push_back(m);
    // The newest are kept: any participant can send messages without end.
    if (list.size() > kMaxMessages) list.erase(list.begin(), list.end() - kMaxMessages);
    self->messages.set(std::move(list));
    self->showMessagesPanel.set(true);
  });
}

void RoomContext::didReceiveTranscriptionSegments(
    const std::vector<room::TranscriptionSegment>& segments,
    const std::optional<room::RemoteParticipant>& /*p*/, const std::string& /*trackSid*/) {
  const Pass pass(*this);
  if (!pass) return;
  std::string line = "didReceiveTranscriptionSegments: ";
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (i) line += ", ";
    line += "(" + s.id + ": " + s.text + ", " + s.firstReceivedTime + "-" + s.lastReceivedTime +
            ", " + (s.isFinal ? "true" : "false") + ")";
  }
  options_.print(line);
}

void RoomContext::didUpdateE2EEState(const std::string& /*trackSid*/, const std::string& state) {
  const Pass pass(*this);
  if (!pass) return;
  options_.print("didUpdateE2EEState: " + state);
}

void RoomContext::didPublishTrack(const std::shared_ptr<room::TrackPublication>& publication) {
  const Pass pass(*this);
  if (!pass) return;
  options_.print("didPublishTrack: " + publication->description());
  auto track = publication->track;
  if (!track || track->source() != room::TrackSource::kCamera) return;
  std::weak_ptr<RoomContext> weak = weak_from_this();
  loop_.Post([weak, track] {
    auto self = weak.lock();
    if (!self) return;
    track->processor = self->isVideoProcessingEnabled.get() ? self->blurProcessor() : nullptr;
  });
}

}  // namespace velbrook::context
