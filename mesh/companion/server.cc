#include "mesh/companion/server.h"

#include <utility>

#include "mesh/companion/replacement.h"
#include "mesh/shared/dns_label.h"

namespace mesh::companion {

base::Json ToJson(const StatusResponse& r) {
  base::Json j = {{"ok", r.ok}, {"helper", r.helper}};
  base::SetOptional(j, "backendState", r.backendState);
  base::SetOptional(j, "selfIP", r.selfIP);
  base::SetOptional(j, "dnsName", r.dnsName);
  base::SetOptional(j, "error", r.error);
  base::SetOptional(j, "helperReplaced", r.helperReplaced);
  base::SetOptional(j, "helperReplacementPending", r.helperReplacementPending);
  return j;
}

namespace {

constexpr const char* kFallbackHostname = "velbrook-mac";

struct ConnectRequest {
  std::string controlURL;
  std::string authKey;
  std::optional<std::string> hostname;
};

std::optional<ConnectRequest> DecodeConnect(const std::string& body) {
  auto doc = base::ParseJson(body);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> const base::Json* {
    auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
  };
  const base::Json* url = text("controlURL");
  const base::Json* key = text("authKey");
  const base::Json* host = text("hostname");
  if (!url || !url->is_string() || !key || !key->is_string()) return std::nullopt;
  if (host && !host->is_null() && !host->is_string()) return std::nullopt;
  ConnectRequest r{url->get<std::string>(), key->get<std::string>(), std::nullopt};
  if (host && host->is_string()) r.hostname = host->get<std::string>();
  return r;
}

}  // namespace

CompanionServer::CompanionServer(CompanionLayers layers)
    : layers_(std::move(layers)),
      engine_(layers_.service, layers_.registrationBroken, layers_.client) {
  if (!layers_.log) layers_.log = [](std::string_view) {};
}

CompanionServer::~CompanionServer() {
  if (core_) core_->Stop();
}

base::Error CompanionServer::Start(int port, std::string secret) {
  auto listeners = base::ListenLoopback(port);
  if (!listeners.ok()) return listeners.error();
  base::CommandServerOptions options;
  options.accept_failed = [log = layers_.log](const base::Error& e) {
    log("ipc-listener state=failed(" + e.message() + ")");
  };
  core_ = std::make_unique<base::CommandServer>(std::move(secret), *this, options);
  core_->Serve(std::move(*listeners));
  layers_.log("ipc-server listening port=" + std::to_string(core_->port()));
  layers_.log("ipc-listener state=ready");
  return {};
}

base::Json CompanionServer::Refusal(std::string_view error) {
  StatusResponse r;
  r.ok = false;
  r.error = std::string(error);
  return ToJson(r);
}

std::string CompanionServer::HelperStateString() {
  HelperServiceStatus status =
      engine_.Serialised([&](base::Serial::Turn&) { return layers_.service.Status(kHelperPlist); });
  switch (status) {
    case HelperServiceStatus::kNotRegistered:
      return "notRegistered";
    case HelperServiceStatus::kEnabled:
      return "enabled";
    case HelperServiceStatus::kRequiresApproval:
      return "requiresApproval";
    case HelperServiceStatus::kNotFound:
      return "notFound";
  }
  return "unknown";
}

StatusResponse CompanionServer::StatusRecord() {
  StatusResponse r;
  r.helper = HelperStateString();
  auto snapshot = engine_.StatusSnapshot();
  if (!snapshot.ok()) return r;
  r.backendState = snapshot->backendState;
  if (snapshot->selfNode) {
    r.selfIP = snapshot->selfNode->PrimaryIPv4();
    r.dnsName = snapshot->selfNode->dnsName;
  }
  return r;
}

StatusResponse CompanionServer::ErrorRecord(const base::Error& e) {
  StatusResponse r;
  r.ok = false;
  r.helper = HelperStateString();
  r.error = e.message();
  return r;
}

void CompanionServer::ReplyAfter(base::Error e, const base::CommandReply& reply) {
  if (e) {
    reply.Send(502, ToJson(ErrorRecord(e)));
  } else {
    reply.Send(200, ToJson(StatusRecord()));
  }
}

void CompanionServer::Route(base::CommandRequest request, base::CommandReply reply) {
  layers_.log("ipc-request method=" + request.method + " path=" + request.path);
  const std::string& m = request.method;
  const std::string& p = request.path;
  if (m == "GET" && p == "/status") {
    reply.Send(200, ToJson(StatusRecord()));
  } else if (m == "POST" && p == "/register") {
    if (base::Error e = engine_.InstallHelper()) layers_.log("register: " + e.message());
    reply.Send(200, ToJson(StatusRecord()));
  } else if (m == "POST" && (p == "/replace-helper" || p == "/repair-helper")) {
    HandleReplace(p == "/repair-helper", reply);
  } else if (m == "POST" && p == "/open-approval-settings") {
    layers_.service.OpenSystemSettingsLoginItems();
    reply.Send(200, ToJson(StatusRecord()));
  } else if (m == "POST" && p == "/connect") {
    HandleConnect(request.body, reply);
  } else if (m == "POST" && p == "/disconnect") {
    ReplyAfter(engine_.daemon().Disconnect(), reply);
  } else if (m == "POST" && p == "/logout") {
    ReplyAfter(engine_.daemon().Logout(), reply);
  } else if (m == "POST" && p == "/unregister") {
    [[maybe_unused]] base::Error ignored = engine_.daemon().Disconnect();
    ReplyAfter(engine_.UninstallHelper(), reply);
  } else {
    reply.Send(404, Refusal("Not found"));
  }
}

void CompanionServer::HandleConnect(const std::string& body, const base::CommandReply& reply) {
  auto request = DecodeConnect(body);
  if (!request) {
    reply.Send(400, Refusal("Bad request body"));
    return;
  }
  std::string name;
  if (request->hostname) {
    name = *request->hostname;
  } else {
    name = layers_.computerName().value_or(kFallbackHostname);
  }
  ReplyAfter(engine_.Up(request->controlURL, request->authKey, SanitizedDNSLabel(name)), reply);
}

void CompanionServer::HandleReplace(bool allowUnverifiedRepair, const base::CommandReply& reply) {
  auto replaced = ReplaceHelperIfNeeded(engine_, allowUnverifiedRepair, layers_.pause);
  if (replaced.ok()) {
    StatusResponse r = StatusRecord();
    r.helperReplaced = *replaced;
    reply.Send(200, ToJson(r));
  } else if (base::Is(replaced.error(), kRegistrationPending)) {
    StatusResponse r;
    r.helper = HelperStateString();
    r.helperReplacementPending = true;
    reply.Send(202, ToJson(r));
  } else {
    reply.Send(502, ToJson(ErrorRecord(replaced.error())));
  }
}

}  // namespace mesh::companion
