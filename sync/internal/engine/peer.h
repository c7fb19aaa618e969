// peer: the engine's record of one connected device, holding its transport Session.
//
// Made by Engine::adoptSession, which registers it under its device id and starts it.
// start announces this device's roots, then runs a reader per lane, the keep-alive
// pinger and, from the first post, the inbox worker, all on the engine's peer task
// group. The readers dispatch every frame; work that must keep arrival order across
// both lanes (changes, acknowledgements, git states, content requests) goes through
// the inbox, which queues it on root actors without waiting for them. One sender per
// shared root streams that root's journal (sender.h). close may be called from any
// thread, any number of times; done is raised once the session has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/actor.h"
#include "base/context.h"
#include "base/error.h"
#include "sync/internal/engine/barrier.h"
#include "sync/internal/transport/session.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::engine {

class Engine;
class sender;
struct fetch;
struct servePool;
struct peerStreams;
struct gitStream;

// The stream tables of a new session (exec.cc).
std::shared_ptr<peerStreams> newPeerStreams();

// Keep-alive period and the silence after the last Pong that ends a session.
inline constexpr base::Duration kPingPeriod = std::chrono::seconds(10);
inline constexpr base::Duration kPongTimeout = std::chrono::seconds(30);

// Whether a session whose last Pong arrived at lastPongNS (0: none yet) has been silent
// too long at nowNS. A peer that never answered is left to its lanes' failures.
bool pongTimedOut(int64_t lastPongNS, int64_t nowNS);

class peer : public std::enable_shared_from_this<peer> {
 public:
  static std::shared_ptr<peer> newPeer(Engine* e, transport::Session s);
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;
  ~peer();

  const std::string& id() const { return s_.peer.device_id; }
  const std::string& role() const { return s_.peer.role; }
  const std::string& remoteAddr() const { return s_.hot->RemoteAddr(); }
  std::chrono::system_clock::time_point connectedAt() const { return connectedAt_; }
  Engine* engine() const { return e_; }

  // Announces this device's roots, Ready and PeerInfo, then starts the tasks.
  void start();
  // Ends the session: closes both lanes, raises done, leaves the engine's table, logs,
  // stores "lastseen:<device>", closes the inbox and tells every root.
  void close();
  const base::DoneSignal& done() const { return done_; }
  // Ends when the session ends or the engine stops; for the session's waits.
  const base::Context& ctx() const { return ctx_; }

  // Frames to the peer; failures end the session through its reader.
  base::Error sendHot(transport::Kind kind, const google::protobuf::MessageLite& msg);
  base::Error sendHotBatch(std::span<const transport::Frame> frames);
  base::Error sendBulk(transport::Kind kind, const google::protobuf::MessageLite& msg);

  // The next request id of this session (the first is 1).
  uint64_t nextReq() { return nextReq_.fetch_add(1) + 1; }

  // The inbox: closures run one at a time in post order on the peer's worker task.
  void post(std::function<void()> f);
  void closeInbox();

  // Wakes this peer's sender of the root without waiting; nothing when there is none.
  void wakeSender(const std::string& rootID);
  // The root's current sender in this session, or null.
  std::shared_ptr<sender> senderOf(const std::string& rootID);

  // Content fetches asked of this peer, by request id (guarded by fmu).
  void addFetch(const std::shared_ptr<fetch>& f);
  // Removes the fetch with f's id when it is still f.
  void removeFetch(const fetch& f);

  // Keep-alive figures: Unix ns of the last Pong (0 before the first), last RTT in ns.
  int64_t lastPong() const { return lastPong_.load(); }
  int64_t rttNS() const { return rttNS_.load(); }
  // The peer's last announced information, or null.
  std::shared_ptr<const wire::PeerInfo> info() const { return std::atomic_load(&info_); }

  // The handlers, public for tests that drive a peer frame by frame.
  void onRootState(const wire::RootState& rs);
  void startSenders();
  void onAck(const wire::Ack& ack);
  void onContentData(wire::ContentData d);
  void serveContent(const wire::ContentRequest& req);
  // Remote commands and port forwards (exec.cc, forward.cc): the hot reader hands
  // their frames over; closeStreams ends every stream of the session.
  void onExecRequest(const wire::ExecRequest& req);
  void onExecData(const wire::ExecData& d);
  void onForwardOpen(const wire::ForwardOpen& o);
  void onForwardData(const wire::ForwardData& d);
  void closeStreams();
  // Git object transfer (gitstream.cc). newGitStream registers a fetching stream under
  // the next request id (null once the session ended); the drops close a stream and
  // remove it from its table. onGitStream handles one frame of either direction, on
  // the bulk reader in arrival order; serveUploadPack answers one served stream.
  std::shared_ptr<gitStream> newGitStream();
  void dropGitStream(uint64_t id);
  void dropServeStream(uint64_t id);
  void onGitStream(const wire::GitStream& m);
  void serveUploadPack(const std::shared_ptr<gitStream>& s, const wire::GitStream& first);
  // Barriers (barrier.cc): asks the peer how far its journal of the root goes, and
  // answers such a question; onProbeReply hands a reply to its waiting probe.
  base::Result<uint64_t> probe(const base::Context& ctx, const std::string& rootID);
  void onProbe(const wire::Probe& pr);
  void onProbeReply(const wire::ProbeReply& rep);
  peerStreams& streams() { return *streams_; }
  // Replaces the peer's announced information (exec.cc).
  void replaceInfo(wire::PeerInfo pi);

 private:
  peer(Engine* e, transport::Session s);
  void readHot();
  void readBulk();
  void pingLoop();
  void drainInbox();

  Engine* const e_;
  transport::Session s_;
  base::DoneSignal done_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::once_flag closeOnce_;

  std::mutex smu_;
  std::map<std::string, std::shared_ptr<sender>> senders_;
  // Roots whose sender is to be woken when the waking thread's index group ends.
  std::set<std::string> wakesAfterGroup_;

  std::mutex fmu_;
  std::map<uint64_t, std::shared_ptr<fetch>> fetches_;

  std::atomic<uint64_t> nextReq_ = 0;

  // The content-serving workers, started with the first request (fetch.cc).
  std::once_flag serveOnce_;
  std::shared_ptr<servePool> serve_;

  std::mutex imu_;
  std::condition_variable icond_;
  std::deque<std::function<void()>> inbox_;
  bool iclose_ = false;
  bool iworker_ = false;

  probeTable probes_;
  std::shared_ptr<peerStreams> streams_;
  std::shared_ptr<const wire::PeerInfo> info_;
  const std::chrono::system_clock::time_point connectedAt_;
  std::atomic<int64_t> lastPong_ = 0;
  std::atomic<int64_t> rttNS_ = 0;
};

// The device id of p; empty for none.
inline std::string peerID(const std::shared_ptr<peer>& p) { return p ? p->id() : std::string(); }

// This device's PeerInfo: os, hostname, display, the exec and forward allowlists.
wire::PeerInfo localPeerInfo(const Engine& e);

}  // namespace velbrook::engine
