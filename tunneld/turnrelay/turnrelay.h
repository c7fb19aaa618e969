// The tunnel daemon's TURN relay: the credentials file turn.json, the server setup that
// serve and the turn mode share, serve's relay on the node's mesh address, and the probe
// behind the control API's GET /turnprobe.
//
// Free functions, safe for concurrent use. The credentials are made once and then shared
// read-only; a server belongs to whoever started it (serve's runs for the whole process).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "tunneld/meshnode/meshnode.h"
#include "tunneld/turn/server.h"

namespace velbrook::turnrelay {

inline constexpr uint16_t kTURNPort = 3478;
inline constexpr char kRealm[] = "velbrook";
inline constexpr char kCredentialsFile[] = "turn.json";

struct turnCredentials {
  std::string Username;
  std::string Password;
  int Port = kTURNPort;
  std::string Realm = kRealm;
};

// The file form: the four keys in order, two-blank indent, a final line break.
std::string encodeTurnCredentials(const turnCredentials& c);

// 2n lowercase hex digits from n random bytes; a failing random source ends the process.
std::string randomHex(size_t n);

// Replaces path with data through a 0600 temporary file in the same folder (written,
// synced, renamed), so readers never see a torn file or a looser mode.
base::Error writePrivateFile(const std::string& path, std::string_view data);

// turn.json of stateDir, made (or replaced when unusable) with new credentials. In
// memory the port is always 3478 and the realm "velbrook".
base::Result<turnCredentials> loadOrCreateTurnCredentials(const std::string& stateDir);

// A TURN server on conn for the one user of creds, relaying from relayIP with ports the
// system picks.
base::Result<std::unique_ptr<turn::Server>> newTURNServer(std::shared_ptr<turn::PacketConn> conn,
                                                          const turnCredentials& creds,
                                                          std::string_view relayIP);

// serve's relay: UDP 3478 on ipv4Address of the node, relaying from 127.0.0.1. The
// server runs for the rest of the process.
base::Result<turnCredentials> startTURN(meshnode::MeshNode& node, const std::string& stateDir,
                                        std::string_view ipv4Address);

// Allocates on the relay at ipv4Address:3478 over the mesh and echoes a marker through a
// loopback UDP socket: {"ok": true, "relay_addr", "rtt_ms", "turn_addr"}.
base::Result<base::Json> runTurnProbe(const base::Context& ctx, meshnode::MeshNode& node,
                                      const turnCredentials& creds, std::string_view ipv4Address);

// Packet sockets of the mesh node layer as the TURN code uses them.
std::shared_ptr<turn::PacketConn> meshPacketConn(std::shared_ptr<meshnode::PacketConn> conn);
std::shared_ptr<turn::ConnectedSocket> meshConnectedSocket(
    std::shared_ptr<meshnode::DatagramConn> conn);

}  // namespace velbrook::turnrelay
