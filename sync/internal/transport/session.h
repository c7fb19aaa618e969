// Two-lane peer sessions: the edge dials a hot and a bulk lane, the hub serves both.
//
// Dial runs on the caller's task. A Listener is made by Listen, served by one task in
// Serve until its context ends, and read by the engine through Sessions. A finished
// Session belongs to whoever received it; nothing here closes it afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/net.h"
#include "base/result.h"
#include "sync/internal/transport/auth.h"
#include "sync/internal/transport/frame.h"

namespace velbrook::transport {

struct Peer {
  std::string device_id;
  std::string role;
  std::string session_id;  // 32 lowercase hex characters
};

struct Session {
  std::unique_ptr<Conn> hot;
  std::unique_ptr<Conn> bulk;
  Peer peer;
  std::string key;  // 32 bytes
};

// The server's waits; tests shorten them.
struct ServerTimeouts {
  base::Duration handshake = std::chrono::seconds(10);  // for a lane's first frame
  base::Duration pending = std::chrono::seconds(10);    // for the bulk lane after the hot one
};

inline constexpr size_t kQueueCapacity = 8;

// The client side. timeout bounds each dial and each wait for a reply; ctx ending
// stops the attempt. Every lane of a failed attempt is closed.
base::Result<Session> Dial(const base::Context& ctx, std::string_view hot_address,
                           std::string_view bulk_address, const Authenticator& auth,
                           base::Duration timeout);

// No-delay and a 10 s keep-alive, for TCP hot lanes.
void setTCP(base::Conn& c);

class Listener {
 public:
  Listener(std::unique_ptr<base::Listener> hot, std::unique_ptr<base::Listener> bulk,
           Authenticator auth, ServerTimeouts timeouts);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The bound hot and bulk addresses.
  std::pair<std::string, std::string> Addrs() const;
  // Closes both listeners.
  void Close();
  // Runs the server side until ctx ends, putting each finished session on Sessions.
  // Returns after every task it started has ended; hot lanes still waiting for their
  // bulk lane are closed, not handed out. Call once.
  void Serve(const base::Context& ctx);

  base::Channel<Session>& Sessions() { return sessions_; }

 private:
  struct PendingHot;
  struct BulkHello;
  struct Event;

  void handshakeHot(const base::Context& ctx, std::unique_ptr<base::Conn> c,
                    base::Channel<Event>& events);
  void receiveBulk(const base::Context& ctx, std::unique_ptr<base::Conn> c,
                   base::Channel<Event>& events);

  std::unique_ptr<base::Listener> hot_;
  std::unique_ptr<base::Listener> bulk_;
  Authenticator auth_;
  ServerTimeouts timeouts_;
  base::Channel<Session> sessions_{kQueueCapacity};
};

// Opens the hot listener, then the bulk one; nothing stays open on failure.
base::Result<std::unique_ptr<Listener>> Listen(std::string_view hot_address,
                                               std::string_view bulk_address, Authenticator auth,
                                               ServerTimeouts timeouts = {});

}  // namespace velbrook::transport
