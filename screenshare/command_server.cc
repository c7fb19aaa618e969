#include "screenshare/command_server.h"

#include "base/options.h"
#include "base/termination.h"
#include "screenshare/log.h"
#include "screenshare/settings/json_readers.h"

namespace velbrook::screenshare {

using namespace std::chrono_literals;
using context::RoomContext;

void from_json(const base::Json& j, StartScreenShareRequest& r) {
  using namespace settings::json;
  r.roomUrl = String(j, "roomUrl");
  r.token = String(j, "token");
  r.identity = Optional(j, "identity", String);
  r.name = Optional(j, "name", String);
  r.sourceType = Optional(j, "sourceType", String);
}

namespace {

// How long after the reply a process that must be relaunched for the permission ends.
constexpr base::Duration kExitDelay = 500ms;

base::Task<> StartShareTask(std::shared_ptr<CompanionCommandServer> server,
                            std::shared_ptr<RoomContext> ctx, std::string roomUrl,
                            std::string token, base::CommandReply reply) {
  RoomContext::Failure failed = co_await ctx->startCompanionDisplayShare(roomUrl, token);
  if (!failed) {
    server->SetState("sharing");
    reply.Send(200, ToJson(server->MakeResponse(200)));
    co_return;
  }
  server->SetState("error");
  const std::string description = context::Description(*failed);
  Log("start-screen-share failed error=" + description);
  std::optional<context::CompanionCodedError> coded = RoomContext::coded(*failed);
  if (!coded) {
    reply.Send(500, ToJson(server->MakeResponse(500, description)));
    co_return;
  }
  (void)co_await ctx->stopCompanionScreenShare(true);
  reply.Send(403, ToJson(server->MakeResponse(403, coded->detail, coded->code)));
  if (ctx->shouldExitAfterPermissionFailure) {
    Log("exiting so a relaunch picks up the Screen Recording grant");
    base::MainLoop* loop = &ctx->loop();
    loop->PostAfter(kExitDelay, [loop] { base::ExitAfterHooks(*loop, 0); });
  }
}

base::Task<> StopShareTask(std::shared_ptr<CompanionCommandServer> server,
                           std::shared_ptr<RoomContext> ctx, base::CommandReply reply) {
  RoomContext::Failure failed = co_await ctx->stopCompanionScreenShare(true);
  server->AnswerStop(failed, "stop-screen-share", 500, std::move(reply));
}

}  // namespace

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

CompanionCommandServer::CompanionCommandServer(
    const PermissionProbe& permissions, std::shared_ptr<context::RoomContext> roomContext,
    std::shared_ptr<computeruse::ComputerUseControl> computerUse)
    : permissions_(permissions),
      roomContext_(std::move(roomContext)),
      computerUse_(std::move(computerUse)) {
  // The other routes of the table answer "Unknown route" until their parts are built.
  routes_[{"GET", "/status"}] = [this](const base::CommandRequest&, base::CommandReply reply) {
    GetStatus(std::move(reply));
  };
  if (!roomContext_) return;
  routes_[{"POST", "/screen-share/start"}] = [this](const base::CommandRequest& request,
                                                    base::CommandReply reply) {
    StartScreenShare(request, std::move(reply));
  };
  routes_[{"POST", "/screen-share/stop"}] = [this](const base::CommandRequest&,
                                                   base::CommandReply reply) {
    StopScreenShare(std::move(reply));
  };
  AddClaudeChromeRoutes();
  if (computerUse_) AddComputerUseRoutes();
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

void CompanionCommandServer::AddRoute(std::string method, std::string path, Handler handler) {
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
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

void CompanionCommandServer::AnswerStop(const RoomContext::Failure& failed, std::string_view what,
                                        int failureCode, base::CommandReply reply) {
  if (!failed) {
    SetState("off");
    reply.Send(200, ToJson(MakeResponse(200)));
    return;
  }
  SetState("error");
  const std::string description = context::Description(*failed);
  Log(std::string(what) + " failed error=" + description);
  reply.Send(failureCode, ToJson(MakeResponse(failureCode, description)));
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

void CompanionCommandServer::StartScreenShare(const base::CommandRequest& request,
                                              base::CommandReply reply) {
  auto body = DecodeBody<StartScreenShareRequest>(*roomContext_, request.body);
  if (!body.ok()) {
    SetState("error");
    reply.Send(400, ToJson(MakeResponse(400, "Invalid start payload: " + body.error().message())));
    return;
  }
  const std::string sourceType = body->sourceType.value_or("display");
  if (sourceType != "display") {
    SetState("error");
    reply.Send(400,
               ToJson(MakeResponse(400, "Unsupported screen-share sourceType: " + sourceType)));
    return;
  }
  SetState("starting");
  Log("start-screen-share received roomUrl=" + body->roomUrl +
      " tokenPresent=" + (body->token.empty() ? "false" : "true") +
      " identity=" + body->identity.value_or("unknown") + " sourceType=" + sourceType);
  base::Spawn(roomContext_->loop(), StartShareTask(shared_from_this(), roomContext_, body->roomUrl,
                                                   body->token, std::move(reply)));
}

void CompanionCommandServer::StopScreenShare(base::CommandReply reply) {
  SetState("stopping");
  Log("stop-screen-share received");
  base::Spawn(roomContext_->loop(),
              StopShareTask(shared_from_this(), roomContext_, std::move(reply)));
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
