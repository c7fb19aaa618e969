// peer: the engine's record of one connected device, holding its transport Session.
//
// Made by Engine::adoptSession, which registers it under its device id and starts it.
// Its lane readers run on the engine's peer task group; close may be called from any
// thread, any number of times; done is raised once the session has ended.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/actor.h"
#include "sync/internal/transport/session.h"

namespace velbrook::engine {

class Engine;

class peer : public std::enable_shared_from_this<peer> {
 public:
  static std::shared_ptr<peer> newPeer(Engine* e, transport::Session s);
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  const std::string& id() const { return s_.peer.device_id; }
  const std::string& role() const { return s_.peer.role; }
  const std::string& remoteAddr() const { return s_.hot->RemoteAddr(); }
  std::chrono::system_clock::time_point connectedAt() const { return connectedAt_; }

  // Starts the lane readers.
  void start();
  // Ends the session: closes both lanes, leaves the engine's table and raises done.
  void close();
  const base::DoneSignal& done() const { return done_; }

 private:
  peer(Engine* e, transport::Session s);
  void readLane(transport::Conn& lane);

  Engine* const e_;
  transport::Session s_;
  base::DoneSignal done_;
  std::once_flag closeOnce_;
  const std::chrono::system_clock::time_point connectedAt_;
};

}  // namespace velbrook::engine
