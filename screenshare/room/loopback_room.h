// The Room of this build: a client of the loopback room server (server.h).
//
// connect accepts only ws:// and http:// addresses of 127.0.0.1, localhost or [::1] and
// fails at once for any other. The join carries the option records in their JSON form,
// so the server shows what was asked for; nothing of them is performed. A lost connection
// is retried as the connect options say (the first delay, doubling up to the maximum,
// for the given number of attempts), rejoining with the same token and republishing the
// local tracks; after the last attempt the room is disconnected with a network error. A
// removal by the server ends in disconnected with its type, disconnect() with cancelled.
//
// Threads: calls may come from any thread. One reader thread reads the server and retries
// lost connections; the delegate is called on one event thread of the client, in order.
// The debug log shows events and states, never the token, the shared key or a payload.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/actor.h"
#include "base/net.h"
#include "screenshare/room/room.h"

namespace velbrook::room {

extern const base::Error kNotLoopback;  // "only loopback rooms are supported in this build"

class LoopbackRoom final : public Room {
 public:
  struct Settings {
    // What mainDisplaySource() reports.
    uint32_t mainDisplayID = 1;
    // What windowSources() reports; none: no windows.
    std::function<base::Result<std::vector<WindowSource>>()> windowSources;
    // Debug lines of the client; none: no debug log.
    std::function<void(std::string_view)> debugLog;
    // A remote participant's video frame (loopback only), on the event thread.
    std::function<void(const RemoteParticipant&, const std::string& sid, const std::string& image)>
        onFrame;
  };

  LoopbackRoom() : LoopbackRoom(Settings{}) {}
  explicit LoopbackRoom(Settings settings);
  ~LoopbackRoom() override;

  void setDelegate(RoomDelegate* d) override;
  base::Error connect(const std::string& url, const std::string& token,
                      const ConnectOptions& connectOptions,
                      const RoomOptions& roomOptions) override;
  void disconnect() override;
  ConnectionState connectionState() const override;
  std::optional<RoomError> disconnectError() const override;
  LocalParticipantInfo localParticipant() const override;
  bool isScreenShareEnabled() const override;
  std::vector<std::shared_ptr<TrackPublication>> localTrackPublications() const override;
  std::shared_ptr<LocalVideoTrack> firstCameraVideoTrack() const override;
  base::Result<std::shared_ptr<TrackPublication>> publishVideoTrack(
      std::shared_ptr<LocalVideoTrack> track, const VideoPublishOptions& options) override;
  base::Error unpublish(const std::shared_ptr<TrackPublication>& publication,
                        bool notify = true) override;
  base::Error publishData(const std::string& payload, bool reliable,
                          const std::optional<std::string>& topic,
                          const std::vector<std::string>& destinationIdentities) override;
  std::vector<RemoteParticipant> remoteParticipants() const override;
  base::Result<DisplaySource> mainDisplaySource() override;
  base::Result<std::vector<WindowSource>> windowSources() override;

  // Sends one image of a published track to the other participants (loopback only).
  base::Error sendFrame(const std::string& trackSid, const std::string& image);
  // Delegate calls queued and not yet made.
  size_t pendingEvents() const { return events_.depth(); }

 private:
  struct Session;
  struct Pending;

  base::Result<std::shared_ptr<Session>> Join(std::unique_lock<std::mutex>& lock);
  void ReadLoop(std::shared_ptr<Session> session);
  // Handles one message of the server; false when the session ended by the server.
  bool Dispatch(const base::Json& msg);
  bool Reconnect();
  base::Error Republish(Session& session);
  base::Result<base::Json> Request(base::Json msg, Seconds timeout);
  void SetState(ConnectionState s);  // with mu_ held
  void Emit(std::function<void(RoomDelegate&)> call);
  void Debug(std::string_view line) const;
  void FailPending(const base::Error& err);  // with mu_ held

  const Settings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  RoomDelegate* delegate_ = nullptr;
  ConnectionState state_ = ConnectionState::kDisconnected;
  std::optional<RoomError> error_;
  bool leaving_ = false;
  std::string host_port_;
  std::string token_;
  ConnectOptions connect_options_;
  RoomOptions room_options_;
  std::shared_ptr<Session> session_;
  // A join under way, which disconnect() ends.
  bool connecting_ = false;
  std::shared_ptr<Session> joining_;
  std::function<void()> cancel_dial_;
  ErrorType join_error_type_ = ErrorType::kNetwork;
  LocalParticipantInfo local_;
  std::vector<RemoteParticipant> remotes_;
  std::vector<std::shared_ptr<TrackPublication>> publications_;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  int64_t next_rid_ = 1;
  std::thread reader_;

  base::Mailbox events_;
  std::thread event_thread_;
};

}  // namespace velbrook::room
