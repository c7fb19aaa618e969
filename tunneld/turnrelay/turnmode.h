// The turn mode: a TURN relay on the address that a local VPN interface holds in
// 100.64.0.0/10, looked up again every poll interval, started, stopped or moved as the
// address comes, goes or changes.
//
// runTurnRelay runs its loop on the calling thread, which alone creates and closes the
// relay; the interface lister is called only from there.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "tunneld/turnrelay/turnrelay.h"

namespace velbrook::turnrelay {

// One network interface: name, index, flags and its IP addresses as raw bytes (4 or 16).
struct NetInterface {
  std::string name;
  int index = 0;
  unsigned flags = 0;  // IFF_*
  // Absent when the addresses could not be listed.
  std::optional<std::vector<std::string>> addresses;
};
using InterfaceLister = std::function<base::Result<std::vector<NetInterface>>()>;

// The host's interfaces from getifaddrs, grouped per interface, in index order.
base::Result<std::vector<NetInterface>> systemInterfaces();

// The first IPv4 address in 100.64.0.0/10 on an up interface (IFF_UP), IPv4-mapped
// forms included; none when there is none or listing fails.
std::optional<std::array<uint8_t, 4>> tailnetInterfaceIPv4(const InterfaceLister& listInterfaces);

struct turnRelayConfig {
  std::string stateDir;
  int port = kTURNPort;
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(5);
};

// Flag set "turn": -statedir (defaultStateDir unless VELBROOK_TSNET_STATE_DIR is set),
// -port, -poll. Errors, help included, print the message and usage to standard error.
base::Result<turnRelayConfig> parseTurnRelayFlags(const std::vector<std::string>& args,
                                                  const std::string& defaultStateDir);

// One running relay; Close closes the server, then the socket.
class turnRelay {
 public:
  turnRelay(std::unique_ptr<turn::Server> server, std::shared_ptr<turn::PacketConn> conn)
      : server_(std::move(server)), conn_(std::move(conn)) {}
  turnRelay(const turnRelay&) = delete;
  turnRelay& operator=(const turnRelay&) = delete;
  ~turnRelay() { Close(); }
  void Close();

 private:
  std::unique_ptr<turn::Server> server_;
  std::shared_ptr<turn::PacketConn> conn_;
};

base::Result<std::unique_ptr<turnRelay>> startTurnRelay(const std::string& address, int port,
                                                        const turnCredentials& creds);

struct TurnModeEnv {
  std::string defaultStateDir;  // the "tsnet" state folder
  base::LineLogger log;
  InterfaceLister listInterfaces = systemInterfaces;
  // Ends the loop (tests); the program runs until it is terminated.
  base::Context ctx = base::Context::Background();
};

// Returns only for bad flags, a failed start, or once env.ctx ends.
base::Error runTurnRelay(const std::vector<std::string>& args, const TurnModeEnv& env);
// The program's form: the system's interfaces, never ending on success.
base::Error runTurnRelay(const std::vector<std::string>& args, const std::string& defaultStateDir,
                         const base::LineLogger& log);

}  // namespace velbrook::turnrelay
