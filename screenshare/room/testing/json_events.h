// Room events as JSON lines, for the viewer program and the tests: JsonDelegate turns
// each delegate call into one object ({"event": ..., ...}) and hands it to a sink;
// JsonLines collects such objects from any thread and lets a test wait for one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/json.h"
#include "screenshare/room/room.h"

namespace velbrook::room {

base::Json ParticipantJson(const RemoteParticipant& p);

class JsonDelegate : public RoomDelegate {
 public:
  explicit JsonDelegate(std::function<void(base::Json)> sink) : sink_(std::move(sink)) {}
  void didUpdateConnectionState(ConnectionState n, ConnectionState o) override;
  void participantDidDisconnect(const RemoteParticipant& p) override;
  void participantDidConnect(const RemoteParticipant& p) override;
  void didReceiveData(const std::string& payload, const std::optional<RemoteParticipant>& from,
                      const std::optional<std::string>& topic, EncryptionType enc) override;
  void didReceiveTranscriptionSegments(const std::vector<TranscriptionSegment>& segments,
                                       const std::optional<RemoteParticipant>& p,
                                       const std::string& trackSid) override;
  void didUpdateE2EEState(const std::string& trackSid, const std::string& state) override;
  void didPublishTrack(const std::shared_ptr<TrackPublication>& publication) override;
  void didPublishRemoteTrack(const RemoteParticipant& p, const TrackPublication& t) override;
  void didUnpublishRemoteTrack(const RemoteParticipant& p, const TrackPublication& t) override;

 private:
  std::function<void(base::Json)> sink_;
};

class JsonLines {
 public:
  void Add(base::Json line);
  // The first line from index from on that matches, within timeout; none after it.
  std::optional<base::Json> WaitFor(const std::function<bool(const base::Json&)>& match,
                                    std::chrono::milliseconds timeout, size_t from = 0);
  // The first line whose "event" is event.
  std::optional<base::Json> WaitEvent(const std::string& event, std::chrono::milliseconds timeout,
                                      size_t from = 0);
  std::vector<base::Json> lines() const;
  size_t count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Json> lines_;
};

}  // namespace velbrook::room
