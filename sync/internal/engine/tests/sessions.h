// Sessions for an engine over real loopback sockets, built without a handshake, for
// tests and benchmarks that adopt them on an engine and hold the other ends themselves.
#pragma once

#include <memory>
#include <string>

#include "sync/internal/transport/frame.h"
#include "sync/internal/transport/session.h"
#include "sync/internal/transport/tests/loopback.h"

namespace velbrook::engine {

// A session with device in role over the given lanes.
inline transport::Session SessionOver(std::unique_ptr<base::Conn> hot,
                                      std::unique_ptr<base::Conn> bulk, const std::string& device,
                                      const std::string& role) {
  transport::Session s;
  s.hot = std::make_unique<transport::Conn>(std::move(hot));
  s.bulk = std::make_unique<transport::Conn>(std::move(bulk));
  s.peer = {device, role, std::string(32, '0')};
  s.key = std::string(32, 'k');
  return s;
}

// One end of a session: the engine's Session and the test's ends of its two lanes.
struct SessionEnds {
  transport::Session session;
  std::unique_ptr<transport::Conn> hot;
  std::unique_ptr<transport::Conn> bulk;
};

// A session with device in role over two fresh TCP pairs on 127.0.0.1.
inline SessionEnds MakeSession(const std::string& device, const std::string& role) {
  auto [hotNear, hotFar] = transport::TcpPair();
  auto [bulkNear, bulkFar] = transport::TcpPair();
  SessionEnds s;
  s.session = SessionOver(std::move(hotNear), std::move(bulkNear), device, role);
  s.hot = std::make_unique<transport::Conn>(std::move(hotFar));
  s.bulk = std::make_unique<transport::Conn>(std::move(bulkFar));
  return s;
}

}  // namespace velbrook::engine
