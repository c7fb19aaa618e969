// A TURN server (UDP relays, long-term credentials) on a set of packet sockets.
//
// The server owns one reader thread per listening socket, one per allocation's relay
// socket and one timer thread; Close (or the destructor) stops and joins them all and
// closes the relay sockets. The listening sockets stay open: they belong to the caller.
// Close may be called from any thread except the server's own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "tunneld/turn/packet.h"

namespace velbrook::turn {

// The long-term key of a user of the realm, or none to refuse the user.
using AuthHandler = std::function<std::optional<std::string>(
    std::string_view username, std::string_view realm, const Endpoint& source)>;

// Makes the relay socket of a new allocation; its local address is the relayed address.
using RelayAllocator = std::function<base::Result<std::unique_ptr<PacketConn>>()>;

// Relay sockets bound to ip with a port chosen by the system.
RelayAllocator StaticRelayAddress(const Endpoint& ip);

struct ListenerConfig {
  std::shared_ptr<PacketConn> conn;
  RelayAllocator relay;
};

struct ServerConfig {
  std::string realm;
  AuthHandler auth;
  std::vector<ListenerConfig> listeners;
  base::Duration default_lifetime = std::chrono::seconds(600);
  base::Duration max_lifetime = std::chrono::seconds(3600);
  base::Duration permission_lifetime = std::chrono::seconds(300);
  base::Duration channel_lifetime = std::chrono::seconds(600);
  base::Duration nonce_lifetime = std::chrono::seconds(600);
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(ServerConfig config);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();
  // Idempotent.
  void Close();
  // The number of live allocations.
  size_t AllocationCount() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velbrook::turn
