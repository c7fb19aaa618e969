// Packet sockets the TURN server and client work on: a real UDP socket, and an adapter
// that presents a connected datagram socket as a packet socket.
//
// One reader at a time; WriteTo, SetReadDeadline and Close may be called from any
// thread, and Close wakes a blocked ReadFrom. The owner destroys a socket only after
// every call on it has returned.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "base/net.h"
#include "tunneld/turn/stun.h"

namespace velbrook::turn {

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram (truncated to n) and its source; base::kClosed once closed,
  // base::kTimeout past the read deadline.
  virtual base::Result<std::pair<size_t, Endpoint>> ReadFrom(char* buf, size_t n) = 0;
  virtual base::Error WriteTo(std::string_view data, const Endpoint& to) = 0;
  virtual void SetReadDeadline(base::Deadline d) = 0;
  virtual void Close() = 0;
  virtual Endpoint LocalAddr() const = 0;
};

// A connected datagram socket, as a dial over some network hands it out.
class ConnectedSocket {
 public:
  virtual ~ConnectedSocket() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Error Write(std::string_view datagram) = 0;
  virtual void SetReadDeadline(base::Deadline d) = 0;
  virtual void Close() = 0;
  virtual Endpoint LocalAddr() const = 0;
  virtual Endpoint RemoteAddr() const = 0;
};

// A UDP socket bound to local (port 0: chosen by the system).
base::Result<std::unique_ptr<PacketConn>> ListenUDP(const Endpoint& local);

// Reads report the remote address as source; writes go to the remote address whatever
// the destination. Close closes the connected socket.
std::unique_ptr<PacketConn> AsPacketConn(std::shared_ptr<ConnectedSocket> conn);

}  // namespace velbrook::turn
