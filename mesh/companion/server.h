// CompanionServer: the companion agent's command server. Every request comes on its own
// loopback connection with the shared secret, gets one JSON status record and the
// connection closes. The routes register, replace, repair and remove the helper and
// connect, disconnect and log out the mesh through the engine facade the server owns.
//
// The core (base/cmdserver.h) reads each connection on a thread of its own; a request's
// handler runs on that thread, and all helper work meets in the facade, which gives way
// while it waits, so a status request answers while a replacement pauses. One server per
// process, started once and kept for the process's life.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cmdserver.h"
#include "base/json.h"
#include "mesh/shared/computer_name.h"
#include "mesh/shared/engine.h"

namespace mesh::companion {

// The body of every reply, members in this order; absent ones are left out.
struct StatusResponse {
  bool ok = true;
  std::string helper = "unknown";
  std::optional<std::string> backendState;
  std::optional<std::string> selfIP;
  std::optional<std::string> dnsName;
  std::optional<std::string> error;
  std::optional<bool> helperReplaced;
  std::optional<bool> helperReplacementPending;
};
base::Json ToJson(const StatusResponse& r);

struct CompanionLayers {
  HelperService& service;
  std::function<bool()> registrationBroken;
  DaemonClientOptions client = {};
  ComputerNameFn computerName = LocalizedComputerName;
  std::function<void(std::string_view)> log;
  // The pause between a replacement's polls; 0.2 s when none.
  std::function<void()> pause = nullptr;
};

class CompanionServer : public base::CommandRoutes {
 public:
  explicit CompanionServer(CompanionLayers layers);
  ~CompanionServer() override;

  // Listens on the loopback addresses at port; the error when the listener cannot be
  // created.
  base::Error Start(int port, std::string secret);
  int port() const { return core_ ? core_->port() : 0; }
  TailscaleEngine& engine() { return engine_; }

  void Route(base::CommandRequest request, base::CommandReply reply) override;
  base::Json Refusal(std::string_view error) override;

 private:
  std::string HelperStateString();
  StatusResponse StatusRecord();
  StatusResponse ErrorRecord(const base::Error& e);
  void HandleConnect(const std::string& body, const base::CommandReply& reply);
  void HandleReplace(bool allowUnverifiedRepair, const base::CommandReply& reply);
  void ReplyAfter(base::Error e, const base::CommandReply& reply);

  CompanionLayers layers_;
  TailscaleEngine engine_;
  std::unique_ptr<base::CommandServer> core_;
};

}  // namespace mesh::companion
