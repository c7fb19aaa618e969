#include "screenshare/command_server.h"

#include "base/options.h"
#include "screenshare/log.h"

namespace velbrook::screenshare {

base::Json ToJson(const Response& r) {
  base::Json j = {{"ok", r.ok}, {"state", r.state}};
  base::SetOptional(j, "error", r.error);
  base::SetOptional(j, "code", r.code);
  return j;
}

int PortFromOption(const std::optional<std::string>& value) {
  if (!value) return kDefaultIPCPort;
  return base::ParsePortValue(*value).value_or(kDefaultIPCPort);
}

CompanionCommandServer::CompanionCommandServer(const PermissionProbe& permissions)
    : permissions_(permissions) {
  // The other routes of the table answer "Unknown route" until their parts are built.
  routes_[{"GET", "/status"}] = [this](const base::CommandRequest&, base::CommandReply reply) {
    GetStatus(std::move(reply));
  };
}

CompanionCommandServer::~CompanionCommandServer() {
  if (listener_) listener_->Stop();
}

void CompanionCommandServer::StartFromCommandLine(const std::vector<std::string>& args) {
  const int port = PortFromOption(base::ValueAfter(args, "--velbrook-ipc-port"));
  const std::string secret = base::ValueAfter(args, "--velbrook-ipc-secret").value_or("");
  if (secret.empty()) {
    Log("ipc-server not started: missing secret");
    return;
  }
  auto listeners = base::ListenLoopback(port);
  if (!listeners.ok()) {
    Log("ipc-server failed: " + listeners.error().message());
    return;
  }
  base::CommandServerOptions options;
  options.encoding_failure_body = R"({"ok":false,"error":"Encoding failed"})";
  listener_ = std::make_unique<base::CommandServer>(secret, *this, options);
  listener_->Serve(std::move(*listeners));
  Log("ipc-server listening port=" + std::to_string(listener_->port()));
  Log("ipc-listener state=ready");
}

int CompanionCommandServer::port() const { return listener_ ? listener_->port() : 0; }

std::string CompanionCommandServer::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

void CompanionCommandServer::SetState(std::string state) {
  std::lock_guard lock(state_mu_);
  state_ = std::move(state);
}

bool CompanionCommandServer::CompareAndSetState(std::string_view expected, std::string desired) {
  std::lock_guard lock(state_mu_);
  if (state_ != expected) return false;
  state_ = std::move(desired);
  return true;
}

Response CompanionCommandServer::MakeResponse(int status, std::optional<std::string> error,
                                              std::optional<std::string> code) const {
  return Response{status == 200, state(), std::move(error), std::move(code)};
}

void CompanionCommandServer::Route(base::CommandRequest request, base::CommandReply reply) {
  Log("ipc-request method=" + request.method + " path=" + request.path);
  auto it = routes_.find({request.method, request.path});
  if (it == routes_.end()) {
    reply.Send(404, ToJson(MakeResponse(404, "Unknown route")));
    return;
  }
  it->second(request, std::move(reply));
}

base::Json CompanionCommandServer::Refusal(std::string_view error) {
  return ToJson(MakeResponse(0, std::string(error)));
}

void CompanionCommandServer::ReceiveFailed(const base::Error& err, base::CommandReply reply) {
  Log("ipc-receive error=" + err.message());
  reply.Send(500, ToJson(MakeResponse(500, err.message())));
}

void CompanionCommandServer::Incomplete(base::CommandReply reply) {
  reply.Send(400, ToJson(MakeResponse(400, "Incomplete request")));
}

void CompanionCommandServer::GetStatus(base::CommandReply reply) const {
  base::Json j = {{"ok", true},
                  {"state", state()},
                  {"screenRecordingGranted", permissions_.ScreenRecordingGranted()},
                  {"accessibilityGranted", permissions_.AccessibilityGranted()}};
  reply.Send(200, j);
}

std::function<void(const std::string&)> ShareEndedHook(
    std::weak_ptr<CompanionCommandServer> server) {
  return [server = std::move(server)](const std::string& reason) {
    auto s = server.lock();
    if (!s) return;
    Log("share ended by companion reason=" + reason);
    s->SetState("off");
  };
}

}  // namespace velbrook::screenshare
