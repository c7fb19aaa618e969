// The real-time room layer of the screen-share companion: the calls its room connection,
// screen share and room events make on a room client, as one interface.
//
// A Room is one client object: connect, publish tracks and data, learn of the other
// participants, disconnect. Its calls block their caller (the companion hands them to a
// worker thread of its main loop) and may be made from any thread; the delegate is told
// of events on the client's own thread, one event at a time, and must hand its work on
// rather than call back into a blocking Room call. The loopback implementation
// (loopback_room.h) is the one this build has; its records of options are plain values
// that the loopback server shows, since no media flows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velbrook::room {

using Seconds = std::chrono::duration<double>;

enum class ConnectionState {
  kDisconnected,
  kConnecting,
  kReconnecting,
  kConnected,
  kDisconnecting
};
// ".disconnected", ".connecting", ".reconnecting", ".connected", ".disconnecting".
std::string_view StateName(ConnectionState s);

// Why a room ended or could not be joined.
enum class ErrorType {
  kCancelled,
  kNetwork,
  kParticipantRemoved,
  kRoomDeleted,
  kJoinFailure,
  kTimedOut
};
std::string_view ErrorTypeName(ErrorType t);

struct RoomError {
  ErrorType type = ErrorType::kNetwork;
  std::string message;
};

// --- Options -------------------------------------------------------------------------

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct ConnectOptions {
  bool autoSubscribe = true;
  int reconnectAttempts = 10;
  Seconds reconnectAttemptDelay{0.3};
  Seconds reconnectMaxDelay{7};
  Seconds socketConnectTimeout{10};
  Seconds primaryTransportConnectTimeout{10};
  Seconds publisherTransportConnectTimeout{10};
  std::vector<IceServer> iceServers;
  bool enableMicrophone = false;
};

struct Dimensions {
  int width = 0;
  int height = 0;
  bool operator==(const Dimensions&) const = default;
};

struct CameraCaptureOptions {
  Dimensions dimensions{1920, 1080};  // 16:9
  int fps = 30;
};

struct ScreenShareCaptureOptions {
  Dimensions dimensions{1920, 1080};
  int fps = 30;
  bool showCursor = true;
  bool appAudio = false;
  bool useBroadcastExtension = false;
  // Whether the companion's own windows are captured.
  bool includeCurrentApplication = false;
  std::vector<uint32_t> excludeWindowIDs;
};

struct AudioCaptureOptions {
  bool echoCancellation = true;
  bool autoGainControl = true;
  bool noiseSuppression = true;
  bool highpassFilter = false;
  bool typingNoiseDetection = false;
};

// The four levels of bitrate and network priority; the weights are 0.5, 1, 2 and 4.
enum class Priority { kVeryLow, kLow, kMedium, kHigh };
double PriorityWeight(Priority p);

struct VideoEncoding {
  int64_t maxBitrate = 0;  // bit/s
  int maxFps = 0;
  std::optional<Priority> bitratePriority;
  std::optional<Priority> networkPriority;
};

enum class VideoCodec { kH264, kVP8, kVP9, kAV1 };
std::string_view CodecName(VideoCodec c);

struct VideoPublishOptions {
  std::optional<std::string> name;
  std::optional<VideoEncoding> encoding;  // camera encoding
  std::optional<VideoEncoding> screenShareEncoding;
  bool simulcast = true;
  std::vector<VideoEncoding> simulcastLayers;
  std::vector<VideoEncoding> screenShareSimulcastLayers;
  std::optional<VideoCodec> preferredCodec;
  std::optional<VideoCodec> preferredBackupCodec;
  std::optional<std::string> streamName;
};

struct AudioPublishOptions {
  bool dtx = true;
  bool red = true;
  bool preConnectBuffer = false;
};

struct DataPublishOptions {
  std::vector<std::string> destinationIdentities;
  std::optional<std::string> topic;
  bool reliable = false;
};

// The LiveKit protocol's numbers.
enum class EncryptionType { kNone = 0, kGcm = 1, kCustom = 2 };

// One key shared by every participant.
class SharedKeyProvider {
 public:
  void setKey(std::string key) { key_ = std::move(key); }
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

struct E2EEOptions {
  std::shared_ptr<SharedKeyProvider> keyProvider;
  EncryptionType encryptionType = EncryptionType::kGcm;
};

struct RoomOptions {
  CameraCaptureOptions defaultCameraCaptureOptions;
  ScreenShareCaptureOptions defaultScreenShareCaptureOptions;
  AudioCaptureOptions defaultAudioCaptureOptions;
  VideoPublishOptions defaultVideoPublishOptions;
  AudioPublishOptions defaultAudioPublishOptions;
  DataPublishOptions defaultDataPublishOptions;
  bool adaptiveStream = false;
  bool dynacast = false;
  bool stopLocalTrackOnUnpublish = true;
  bool suspendLocalVideoTracksInBackground = true;
  std::optional<E2EEOptions> e2eeOptions;
  bool reportRemoteTrackStatistics = false;
  bool singlePeerConnection = false;
};

// Plain JSON forms of the option records, as the loopback join carries them. The shared
// key is shown only as its SHA-256 in hex.
base::Json ToJson(const ConnectOptions& o);
base::Json ToJson(const RoomOptions& o);
base::Json ToJson(const ScreenShareCaptureOptions& o);
base::Json ToJson(const VideoPublishOptions& o);

// --- Capture sources, tracks and participants ------------------------------------------

// A display of the screen capturer.
struct DisplaySource {
  uint32_t displayID = 0;
};
// A window of another application, as the screen capturer lists it.
struct WindowSource {
  uint32_t windowID = 0;
  std::optional<std::string> title;
  std::string applicationName;
  // The owning application's identifier, when it is known.
  std::optional<std::string> bundleIdentifier;
  // The owning process, when it is known.
  std::optional<int32_t> processID;
  bool isOnScreen = false;
};
struct CaptureSource {
  std::optional<DisplaySource> display;
  std::optional<WindowSource> window;
};

enum class TrackSource { kCamera, kMicrophone, kScreenShareVideo };

// A background-blur processor; only recorded in this build.
struct BackgroundBlurProcessor {
  bool highQuality = true;
  bool gpu = true;
};

class LocalVideoTrack {
 public:
  LocalVideoTrack(std::string name, TrackSource source, CaptureSource capture,
                  ScreenShareCaptureOptions options)
      : name_(std::move(name)), source_(source), capture_(capture), options_(std::move(options)) {}
  const std::string& name() const { return name_; }
  TrackSource source() const { return source_; }
  const CaptureSource& captureSource() const { return capture_; }
  const ScreenShareCaptureOptions& captureOptions() const { return options_; }
  // The capturer's processor; none or the blur processor.
  std::shared_ptr<BackgroundBlurProcessor> processor;

 private:
  std::string name_;
  TrackSource source_;
  CaptureSource capture_;
  ScreenShareCaptureOptions options_;
};

// The client's standard name of screen-share video tracks.
inline constexpr const char* kScreenShareTrackName = "screen_share";

// A screen-share track of a capture source.
std::shared_ptr<LocalVideoTrack> MakeScreenShareTrack(const CaptureSource& source,
                                                      const ScreenShareCaptureOptions& options);

struct TrackPublication {
  std::string sid;
  std::string name;
  TrackSource source = TrackSource::kScreenShareVideo;
  std::shared_ptr<LocalVideoTrack> track;  // local publications only
  base::Json capture;                      // what the server recorded
  base::Json options;
  std::string description() const;
};

struct RemoteParticipant {
  std::string sid;
  std::optional<std::string> identity;
  std::string name;
  std::string kind;  // "standard", "agent", ...
};

struct TranscriptionSegment {
  std::string id;
  std::string text;
  std::string firstReceivedTime;
  std::string lastReceivedTime;
  bool isFinal = false;
};

// --- Delegate --------------------------------------------------------------------------

// The seven events, in the order the companion handles them. Called on the client's
// thread; a participant of none is data from nobody known.
class RoomDelegate {
 public:
  virtual ~RoomDelegate() = default;
  virtual void didUpdateConnectionState(ConnectionState /*newState*/,
                                        ConnectionState /*oldState*/) {}
  virtual void participantDidDisconnect(const RemoteParticipant& /*p*/) {}
  virtual void participantDidConnect(const RemoteParticipant& /*p*/) {}
  virtual void didReceiveData(const std::string& /*payload*/,
                              const std::optional<RemoteParticipant>& /*from*/,
                              const std::optional<std::string>& /*topic*/, EncryptionType /*enc*/) {
  }
  virtual void didReceiveTranscriptionSegments(
      const std::vector<TranscriptionSegment>& /*segments*/,
      const std::optional<RemoteParticipant>& /*p*/, const std::string& /*trackSid*/) {}
  virtual void didUpdateE2EEState(const std::string& /*trackSid*/, const std::string& /*state*/) {}
  virtual void didPublishTrack(const std::shared_ptr<TrackPublication>& /*publication*/) {}
  // Publications of the other participants; the companion does not use them.
  virtual void didPublishRemoteTrack(const RemoteParticipant& /*p*/,
                                     const TrackPublication& /*t*/) {}
  virtual void didUnpublishRemoteTrack(const RemoteParticipant& /*p*/,
                                       const TrackPublication& /*t*/) {}
};

// --- Sound player and audio manager ----------------------------------------------------

// The client's sound player; nothing plays in this build, stops are counted.
class SoundPlayer {
 public:
  void stopAll(bool local, bool remote) {
    if (local) ++localStops;
    if (remote) ++remoteStops;
  }
  int localStops = 0;
  int remoteStops = 0;
};

// The client's audio manager (devices, voice processing); filled in by later work.
class AudioManager;

// --- The room --------------------------------------------------------------------------

struct LocalParticipantInfo {
  std::string sid;
  std::optional<std::string> identity;
  std::string name;
  std::string kind;
};

class Room {
 public:
  virtual ~Room() = default;

  // Set before connect; not owned; called on the client's thread.
  virtual void setDelegate(RoomDelegate* d) = 0;

  // Joins the room; returns once connected or failed.
  virtual base::Error connect(const std::string& url, const std::string& token,
                              const ConnectOptions& connectOptions,
                              const RoomOptions& roomOptions) = 0;
  // Leaves the room (the disconnect error becomes cancelled); never fails.
  virtual void disconnect() = 0;

  virtual ConnectionState connectionState() const = 0;
  virtual std::optional<RoomError> disconnectError() const = 0;

  // --- local participant
  virtual LocalParticipantInfo localParticipant() const = 0;
  virtual bool isScreenShareEnabled() const = 0;
  virtual std::vector<std::shared_ptr<TrackPublication>> localTrackPublications() const = 0;
  // The first camera video track of the local participant, if any.
  virtual std::shared_ptr<LocalVideoTrack> firstCameraVideoTrack() const = 0;
  virtual base::Result<std::shared_ptr<TrackPublication>> publishVideoTrack(
      std::shared_ptr<LocalVideoTrack> track, const VideoPublishOptions& options) = 0;
  // Unpublishes and tells the room.
  virtual base::Error unpublish(const std::shared_ptr<TrackPublication>& publication,
                                bool notify = true) = 0;
  virtual base::Error publishData(const std::string& payload, bool reliable,
                                  const std::optional<std::string>& topic,
                                  const std::vector<std::string>& destinationIdentities) = 0;

  // --- remote participants
  virtual std::vector<RemoteParticipant> remoteParticipants() const = 0;

  // --- screen capturer
  virtual base::Result<DisplaySource> mainDisplaySource() = 0;
  // The windows that can be captured, the companion's own left out.
  virtual base::Result<std::vector<WindowSource>> windowSources() = 0;

  SoundPlayer& soundPlayer() { return sound_; }

 private:
  SoundPlayer sound_;
};

}  // namespace velbrook::room
