// A TURN client: one UDP allocation through a TURN server over a packet socket, with
// long-term credentials.
//
// The client owns its receive thread (Listen) and, once allocated, a refresh thread; its
// methods may be called from any thread. Close the relay socket before the client, and
// the client before the packet socket it was given, which stays the caller's.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "tunneld/turn/packet.h"

namespace velbrook::turn {

struct ClientConfig {
  std::string stun_server;  // "ip:port"
  std::string turn_server;  // "ip:port"
  std::string username;
  std::string password;
  std::string realm;
  std::shared_ptr<PacketConn> conn;
};

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> New(ClientConfig config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Starts the receive loop.
  base::Error Listen();
  // Allocates a UDP relay within ctx. The relay socket's local address is the relayed
  // address; its first write to a peer creates the permission and binds a channel.
  // Closing it deletes the allocation (with a short bounded wait for the answer).
  base::Result<std::unique_ptr<PacketConn>> Allocate(const base::Context& ctx);
  // Stops the receive and refresh loops; blocked calls return base::kClosed. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace velbrook::turn
