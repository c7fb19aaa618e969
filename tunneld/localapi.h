// The loopback control API of serve: token-guarded JSON routes for status, health, login,
// logout, run-time forwards, name resolution and reachability probes.
//
// Built by runServe before the node is up and served from then on: Handle runs on the HTTP
// server's connection threads. The TURN credentials, the forward manager and the
// forwards-up flag are published once each by runServe and read atomically per request.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tunneld/forwards.h"
#include "tunneld/http/http.h"
#include "tunneld/meshnode/meshnode.h"
#include "tunneld/turnrelay/turnrelay.h"

namespace velbrook::tunneld {

inline constexpr char kControlTokenFile[] = "control.token";
// The API server's limits: the time a request's headers may take (as on the redirect
// server) and the connections it keeps open at once.
inline constexpr base::Duration kAPIHeaderTimeout = std::chrono::seconds(10);
inline constexpr size_t kAPIMaxConns = 64;

// The token of stateDir/control.token; a missing or empty file gets a new random one
// (64 lowercase hex digits, mode 0600). A non-empty file is used exactly as it is.
base::Result<std::string> loadOrCreateControlToken(const std::string& stateDir);

// Only "Bearer <token>" exactly passes; compared in constant time.
bool requireToken(const http::Request& r, std::string_view token);

// A JSON reply: application/json, the encoded value and a line feed.
http::Response writeJSON(int status, const base::Json& value);

// The probe host in canonical form: an IP address's text, or a lower-cased name without its
// final dot.
base::Result<std::string> canonicalProbeHost(std::string_view host);
// Whether a peer of status (not the node itself) is host, by mesh address or full DNS name.
bool statusContainsProbePeer(const meshnode::Status* status, std::string_view host);
// The A and AAAA addresses of a DNS reply's answer section, in order.
base::Result<std::vector<std::string>> dnsAnswerAddresses(std::string_view msg);
// The /resolve name rules: trimmed, lower-cased, one final dot dropped; nullopt when refused.
std::optional<std::string> normalizeResolveName(std::string_view name);
// One JSON object with the keys of forwardRequest and no others, each of its own type.
base::Result<forwardRequest> decodeForwardRequest(std::string_view body);

class localAPI {
 public:
  // srv and lc may be null before the node exists (the routes that need them answer 503).
  localAPI(meshnode::MeshNode* srv, meshnode::LocalClient* lc, std::string token,
           std::string velbrookAddr);
  localAPI(const localAPI&) = delete;
  localAPI& operator=(const localAPI&) = delete;

  // The router behind the token check.
  http::Response Handle(const http::Request& r) const;
  // Serves Handle on ln with the limits above until ln is closed; returns the accept error.
  base::Error Serve(base::Listener& ln) const;

  // Each is called once by runServe; the objects outlive the API's server.
  void setTurnCredentials(std::shared_ptr<const turnrelay::turnCredentials> creds);
  void setForwards(forwardManager* forwards);
  void markForwardsUp();

 private:
  http::Response route(const http::Request& r) const;
  http::Response handleStatus(const http::Request& r) const;
  http::Response handleHealth(const http::Request& r) const;
  http::Response handleProbe(const http::Request& r) const;
  http::Response handleTurnProbe(const http::Request& r) const;
  http::Response handleLogin(const http::Request& r) const;
  http::Response handleLogout(const http::Request& r) const;
  http::Response handleListForwards(const http::Request& r) const;
  http::Response handleAddForward(const http::Request& r) const;
  http::Response handleRemoveForward(const http::Request& r, std::string_view port) const;
  http::Response handleResolve(const http::Request& r) const;

  meshnode::MeshNode* const srv_;
  meshnode::LocalClient* const lc_;
  const std::string token_;
  const std::string velbrookAddr_;
  std::atomic<std::shared_ptr<const turnrelay::turnCredentials>> turnCreds_;
  std::atomic<bool> forwardsUp_ = false;
  std::atomic<forwardManager*> forwards_ = nullptr;
};

}  // namespace velbrook::tunneld
