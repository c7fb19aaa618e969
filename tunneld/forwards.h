// The run-time forward manager of serve: mesh TCP ports carried to loopback ports on the
// Mac, optionally time-limited, one-shot or pinned to one mesh peer, and the port-80 HTTPS
// redirect.
//
// Owned by runServe and shared with the control API, whose request threads call Add,
// Remove and List concurrently. Each forward runs an accept thread with one thread (and a
// copy thread) per connection; the manager joins them all before it is destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/net.h"
#include "base/result.h"
#include "tunneld/meshnode/meshnode.h"

namespace velbrook::tunneld {

using WallTime = std::chrono::system_clock::time_point;

// Body of POST /forwards.
struct forwardRequest {
  int64_t Port = 0;
  int64_t TTLSeconds = 0;
  bool OneShot = false;
  std::string Peer;
  int64_t LocalPort = 0;
  bool Persistent = false;
  bool RedirectHTTPS = false;
};

struct forwardInfo {
  int Port = 0;
  int LocalPort = 0;
  std::string Target;
  WallTime CreatedAt;
  std::optional<WallTime> ExpiresAt;  // none for a persistent forward
  bool OneShot = false;
  bool Persistent = false;
  bool RedirectHTTPS = false;
  std::string Peer;
  int64_t Connections = 0;
};

// The JSON record, members in declaration order, peer left out when empty.
base::Json forwardInfoJSON(const forwardInfo& f);
// RFC 3339 with the fraction's trailing zeros trimmed and the local offset ("Z" at zero).
std::string formatRFC3339Nano(WallTime t);

// A refusal of Add, with the HTTP status the control API answers (400 or 409).
struct forwardError {
  int status = 0;
  std::string message;
};

// The canonical text of an IP address (IPv4-mapped IPv6 as IPv4); nullopt when text is not
// a bare IP address.
std::optional<std::string> canonicalIP(std::string_view text);

// s without every "[" and "]" at either end.
std::string_view trimBrackets(std::string_view s);

// The manager's replaceable operations.
struct forwardHooks {
  // A TCP listener on port of all the node's mesh addresses.
  std::function<base::Result<std::shared_ptr<meshnode::Listener>>(uint16_t port)> listen;
  // TCP to 127.0.0.1:port, bounded by ctx.
  std::function<base::Result<std::shared_ptr<base::Conn>>(const base::Context& ctx, uint16_t port)>
      dial;
  // The stable id and mesh addresses of the node holding address.
  std::function<base::Result<std::pair<std::string, std::vector<std::string>>>(
      const base::Context& ctx, const std::string& address)>
      whois;
  std::function<WallTime()> now;
  // One log line (the process logger by default).
  std::function<void(const std::string&)> logf;
};

class forwardManager {
 public:
  forwardManager(forwardHooks hooks, std::vector<int> reservedPorts);
  forwardManager(const forwardManager&) = delete;
  forwardManager& operator=(const forwardManager&) = delete;
  // Removes every forward and joins every thread.
  ~forwardManager();

  // The new forward, or the refusal.
  struct addResult {
    std::optional<forwardInfo> info;
    forwardError error;
  };
  addResult Add(const forwardRequest& req);
  bool Remove(int port);
  // Every forward by port, with its current connection count.
  std::vector<forwardInfo> List();
  void CloseAll();

 private:
  struct forwardEntry;

  addResult addRedirect(const forwardRequest& req);
  // The 409 checks and the listener, under mu_.
  std::optional<forwardError> admitLocked(int port, std::shared_ptr<meshnode::Listener>* ln);
  void serve(const std::shared_ptr<forwardEntry>& e);
  void serveRedirect(const std::shared_ptr<forwardEntry>& e);
  void handleConn(const std::shared_ptr<forwardEntry>& e, const std::shared_ptr<base::Conn>& mesh);
  bool connectionFromPeer(const std::string& remoteAddress, const std::string& pin);
  bool remove(int port, const std::shared_ptr<forwardEntry>& e);
  // Runs fn on a thread that the manager joins; finished threads are joined on the way.
  void spawn(std::function<void()> fn);

  const forwardHooks hooks_;
  const std::set<int> reserved_;

  std::mutex mu_;  // before any entry's mu
  std::map<int, std::shared_ptr<forwardEntry>> entries_;

  struct worker {
    std::thread thread;
    std::atomic<bool> done = false;
  };
  std::mutex threadsMu_;
  std::list<worker> threads_;
};

// The manager of serve: listeners on the node, dials to 127.0.0.1, who-is through lc.
std::unique_ptr<forwardManager> newForwardManager(meshnode::MeshNode* node,
                                                  meshnode::LocalClient* lc,
                                                  std::vector<int> reservedPorts);

}  // namespace velbrook::tunneld
