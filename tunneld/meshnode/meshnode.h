// The mesh node layer: a node of the mesh network as the tunnel daemon and its tools use it
// (bring-up, status, who-is, DNS, listeners and dials on the node's mesh addresses).
//
// A MeshNode is owned by the program's main task; its methods and those of its LocalClient
// are safe for concurrent use from any thread. Listeners and connections it hands out are
// owned by their callers, and Close on the node closes them all and wakes blocked calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/net.h"
#include "base/result.h"

namespace velbrook::meshnode {

extern const base::Error kNodeClosed;  // "mesh node closed"

struct Config {
  std::string hostname;
  std::string state_dir;
  std::string auth_key;     // empty: interactive login
  std::string control_url;  // the coordination server, "http://host:port"
  bool ephemeral = false;
  // Diagnostic lines of the node; none when empty.
  std::function<void(std::string_view)> logf;
};

// One node of the map. Field names follow the status document's keys.
struct PeerStatus {
  std::string ID;  // stable node id
  std::string HostName;
  std::string DNSName;  // with its final dot
  std::vector<std::string> TailscaleIPs;
  bool Online = false;
};

struct Status {
  std::string Version;
  std::string BackendState;  // "NoState", "Starting", "NeedsLogin", "Running", "Stopped"
  std::string AuthURL;
  std::vector<std::string> TailscaleIPs;
  std::optional<PeerStatus> Self;
  std::map<std::string, PeerStatus> Peer;  // by stable id

  // The status document: keys as above, maps sorted, absent optional members left out.
  std::string ToJSON() const;
};

// A UDP socket bound to a mesh address and port.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Next datagram and its source "host:port"; datagrams from outside the map are dropped.
  virtual base::Result<std::pair<size_t, std::string>> ReadFrom(char* buf, size_t n) = 0;
  virtual base::Error WriteTo(std::string_view data, std::string_view address) = 0;
  virtual void SetReadDeadline(base::Deadline d) = 0;
  virtual void Close() = 0;
  virtual std::string local_address() const = 0;
};

// A datagram connection: a dialled UDP socket, or one remote address:port of a flow listener.
class DatagramConn {
 public:
  virtual ~DatagramConn() = default;
  // One datagram (truncated to n).
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Error Write(std::string_view datagram) = 0;
  virtual void SetReadDeadline(base::Deadline d) = 0;
  virtual void Close() = 0;
  virtual std::string local_address() const = 0;
  virtual std::string remote_address() const = 0;
};

// TCP on one port of every node address.
class Listener {
 public:
  virtual ~Listener() = default;
  // Next connection from a node of the map while the node runs; others are dropped.
  // Fails only once closed.
  virtual base::Result<std::shared_ptr<base::Conn>> Accept() = 0;
  virtual void Close() = 0;
  virtual std::string address() const = 0;  // ":port"
};

// UDP on one port of every node address, each remote address:port a connection of its own.
class FlowListener {
 public:
  virtual ~FlowListener() = default;
  virtual base::Result<std::shared_ptr<DatagramConn>> Accept() = 0;
  virtual void Close() = 0;
};

// The node's local client: status, who-is, DNS and login.
class LocalClient {
 public:
  virtual ~LocalClient() = default;
  virtual base::Result<Status> GetStatus(const base::Context& ctx) = 0;
  // The node that holds the address ("ip:port" or "ip").
  virtual base::Result<PeerStatus> WhoIs(const base::Context& ctx, std::string_view address) = 0;
  // The raw DNS reply for name ("name." form) and type ("A", "AAAA") from the node's resolver.
  virtual base::Result<std::string> QueryDNS(const base::Context& ctx, std::string_view name,
                                             std::string_view type) = 0;
  // Starts again with this auth key. A node without an identity waits for the
  // registration: a refused key, or a coordination server out of reach, is the error.
  virtual base::Error Start(const base::Context& ctx, std::string_view auth_key) = 0;
  virtual base::Error StartLoginInteractive(const base::Context& ctx) = 0;
  virtual base::Error Logout(const base::Context& ctx) = 0;
};

class MeshNode {
 public:
  virtual ~MeshNode() = default;
  // Stores the configuration; touches no disk.
  virtual void Configure(Config config) = 0;
  // Starts joining in the background and returns at once.
  virtual base::Error Start() = 0;
  virtual base::Result<LocalClient*> GetLocalClient() = 0;
  // Starts if needed and waits until the node runs or ctx ends; the running status.
  virtual base::Result<Status> Up(const base::Context& ctx) = 0;
  virtual base::Result<std::shared_ptr<Listener>> ListenTCP(uint16_t port) = 0;
  virtual base::Result<std::shared_ptr<PacketConn>> ListenPacket(std::string_view ipv4,
                                                                 uint16_t port) = 0;
  virtual base::Result<std::shared_ptr<FlowListener>> ListenUDPFlows(uint16_t port) = 0;
  // host:port where host is a mesh address or a node name of the map, full or short.
  virtual base::Result<std::shared_ptr<base::Conn>> DialTCP(const base::Context& ctx,
                                                            std::string_view address) = 0;
  virtual base::Result<std::shared_ptr<DatagramConn>> DialUDP(const base::Context& ctx,
                                                              std::string_view address) = 0;
  // Closes every listener and connection, waking blocked calls. Idempotent.
  virtual void Close() = 0;
};

}  // namespace velbrook::meshnode
