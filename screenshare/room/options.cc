#include "base/crypto.h"
#include "base/encoding.h"
#include "screenshare/room/room.h"

namespace velbrook::room {

std::string_view StateName(ConnectionState s) {
  switch (s) {
    case ConnectionState::kDisconnected:
      return ".disconnected";
    case ConnectionState::kConnecting:
      return ".connecting";
    case ConnectionState::kReconnecting:
      return ".reconnecting";
    case ConnectionState::kConnected:
      return ".connected";
    case ConnectionState::kDisconnecting:
      return ".disconnecting";
  }
  return "";
}

std::string_view ErrorTypeName(ErrorType t) {
  switch (t) {
    case ErrorType::kCancelled:
      return "cancelled";
    case ErrorType::kNetwork:
      return "network";
    case ErrorType::kParticipantRemoved:
      return "participantRemoved";
    case ErrorType::kRoomDeleted:
      return "roomDeleted";
    case ErrorType::kJoinFailure:
      return "joinFailure";
    case ErrorType::kTimedOut:
      return "timedOut";
  }
  return "";
}

double PriorityWeight(Priority p) {
  switch (p) {
    case Priority::kVeryLow:
      return 0.5;
    case Priority::kLow:
      return 1.0;
    case Priority::kMedium:
      return 2.0;
    case Priority::kHigh:
      return 4.0;
  }
  return 0;
}

std::string_view CodecName(VideoCodec c) {
  switch (c) {
    case VideoCodec::kH264:
      return "h264";
    case VideoCodec::kVP8:
      return "vp8";
    case VideoCodec::kVP9:
      return "vp9";
    case VideoCodec::kAV1:
      return "av1";
  }
  return "";
}

namespace {

base::Json Secs(Seconds s) { return s.count(); }

base::Json DimensionsJson(const Dimensions& d) {
  return {{"width", d.width}, {"height", d.height}};
}

base::Json PriorityJson(const std::optional<Priority>& p) {
  if (!p) return nullptr;
  return PriorityWeight(*p);
}

base::Json EncodingJson(const std::optional<VideoEncoding>& e) {
  if (!e) return nullptr;
  return {{"maxBitrate", e->maxBitrate},
          {"maxFps", e->maxFps},
          {"bitratePriority", PriorityJson(e->bitratePriority)},
          {"networkPriority", PriorityJson(e->networkPriority)}};
}

base::Json LayersJson(const std::vector<VideoEncoding>& layers) {
  base::Json out = base::Json::array();
  for (const auto& l : layers) out.push_back(EncodingJson(l));
  return out;
}

base::Json CodecJson(const std::optional<VideoCodec>& c) {
  if (!c) return nullptr;
  return std::string(CodecName(*c));
}

template <typename T>
base::Json OrNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

base::Json ToJson(const ConnectOptions& o) {
  base::Json ice = base::Json::array();
  for (const auto& s : o.iceServers) ice.push_back({{"urls", s.urls}, {"username", s.username}});
  return {{"autoSubscribe", o.autoSubscribe},
          {"reconnectAttempts", o.reconnectAttempts},
          {"reconnectAttemptDelay", Secs(o.reconnectAttemptDelay)},
          {"reconnectMaxDelay", Secs(o.reconnectMaxDelay)},
          {"socketConnectTimeout", Secs(o.socketConnectTimeout)},
          {"primaryTransportConnectTimeout", Secs(o.primaryTransportConnectTimeout)},
          {"publisherTransportConnectTimeout", Secs(o.publisherTransportConnectTimeout)},
          {"iceServers", ice},
          {"enableMicrophone", o.enableMicrophone}};
}

base::Json ToJson(const ScreenShareCaptureOptions& o) {
  return {{"dimensions", DimensionsJson(o.dimensions)},
          {"fps", o.fps},
          {"showCursor", o.showCursor},
          {"appAudio", o.appAudio},
          {"useBroadcastExtension", o.useBroadcastExtension},
          {"includeCurrentApplication", o.includeCurrentApplication},
          {"excludeWindowIDs", o.excludeWindowIDs}};
}

base::Json ToJson(const VideoPublishOptions& o) {
  return {{"name", OrNull(o.name)},
          {"encoding", EncodingJson(o.encoding)},
          {"screenShareEncoding", EncodingJson(o.screenShareEncoding)},
          {"simulcast", o.simulcast},
          {"simulcastLayers", LayersJson(o.simulcastLayers)},
          {"screenShareSimulcastLayers", LayersJson(o.screenShareSimulcastLayers)},
          {"preferredCodec", CodecJson(o.preferredCodec)},
          {"preferredBackupCodec", CodecJson(o.preferredBackupCodec)},
          {"streamName", OrNull(o.streamName)}};
}

base::Json ToJson(const RoomOptions& o) {
  const auto& cam = o.defaultCameraCaptureOptions;
  const auto& au = o.defaultAudioCaptureOptions;
  const auto& ap = o.defaultAudioPublishOptions;
  const auto& dp = o.defaultDataPublishOptions;
  base::Json e2ee = nullptr;
  if (o.e2eeOptions) {
    const std::string key = o.e2eeOptions->keyProvider ? o.e2eeOptions->keyProvider->key() : "";
    e2ee = {{"encryptionType", static_cast<int>(o.e2eeOptions->encryptionType)},
            {"sharedKeySha256", base::HexEncode(base::Sha256Sum(key))}};
  }
  return {{"defaultCameraCaptureOptions",
           {{"dimensions", DimensionsJson(cam.dimensions)}, {"fps", cam.fps}}},
          {"defaultScreenShareCaptureOptions", ToJson(o.defaultScreenShareCaptureOptions)},
          {"defaultAudioCaptureOptions",
           {{"echoCancellation", au.echoCancellation},
            {"autoGainControl", au.autoGainControl},
            {"noiseSuppression", au.noiseSuppression},
            {"highpassFilter", au.highpassFilter},
            {"typingNoiseDetection", au.typingNoiseDetection}}},
          {"defaultVideoPublishOptions", ToJson(o.defaultVideoPublishOptions)},
          {"defaultAudioPublishOptions",
           {{"dtx", ap.dtx}, {"red", ap.red}, {"preConnectBuffer", ap.preConnectBuffer}}},
          {"defaultDataPublishOptions",
           {{"destinationIdentities", dp.destinationIdentities},
            {"topic", OrNull(dp.topic)},
            {"reliable", dp.reliable}}},
          {"adaptiveStream", o.adaptiveStream},
          {"dynacast", o.dynacast},
          {"stopLocalTrackOnUnpublish", o.stopLocalTrackOnUnpublish},
          {"suspendLocalVideoTracksInBackground", o.suspendLocalVideoTracksInBackground},
          {"e2ee", e2ee},
          {"reportRemoteTrackStatistics", o.reportRemoteTrackStatistics},
          {"singlePeerConnection", o.singlePeerConnection}};
}

std::shared_ptr<LocalVideoTrack> MakeScreenShareTrack(const CaptureSource& source,
                                                      const ScreenShareCaptureOptions& options) {
  return std::make_shared<LocalVideoTrack>(kScreenShareTrackName, TrackSource::kScreenShareVideo,
                                           source, options);
}

std::string TrackPublication::description() const {
  return fmt::format("TrackPublication(sid: {}, name: {}, source: {})", sid, name,
                     source == TrackSource::kCamera       ? "camera"
                     : source == TrackSource::kMicrophone ? "microphone"
                                                          : "screenShareVideo");
}

}  // namespace velbrook::room
