// The command server's /claude-chrome/* routes: start, steer, queue and abort of the
// browser-agent run, on the main loop through the room context.
#include "screenshare/command_server.h"
#include "screenshare/log.h"
#include "screenshare/settings/json_readers.h"

namespace velbrook::screenshare {

using context::RoomContext;

namespace {

// Sends the reply of a route whose operation ended: 200 with success's state, else 409 with
// the failure's description, logged after "claude-chrome <word> failed error=", and (when
// given) the failure's state.
void Answer(CompanionCommandServer& server, base::CommandReply& reply,
            const RoomContext::Failure& failed, const std::string& word, const std::string& okState,
            std::optional<std::string> failedState) {
  if (!failed) {
    server.SetState(okState);
    reply.Send(200, ToJson(server.MakeResponse(200)));
    return;
  }
  if (failedState) server.SetState(std::move(*failedState));
  const std::string description = context::Description(*failed);
  Log("claude-chrome " + word + " failed error=" + description);
  reply.Send(409, ToJson(server.MakeResponse(409, description)));
}

base::Task<> StartTask(std::shared_ptr<CompanionCommandServer> server,
                       std::shared_ptr<RoomContext> ctx, ClaudeChromeStartRequest b,
                       base::CommandReply reply) {
  auto start = ctx->startCompanionClaudeChromeControl(
      std::move(b.roomUrl), std::move(b.token), std::move(b.instructions), std::move(b.targetURL),
      std::move(b.command), std::move(b.cwd), b.maxTurns, std::move(b.permissionMode),
      std::move(b.allowedTools), std::move(b.chromeProfileDirectory), b.chromeUseDefaultProfile);
  RoomContext::Failure failed = co_await std::move(start);
  Answer(*server, reply, failed, "start", "chrome-controlling", "off");
}

base::Task<> HandTask(std::shared_ptr<CompanionCommandServer> server,
                      std::shared_ptr<RoomContext> ctx, std::string instructions, bool queue,
                      base::CommandReply reply) {
  RoomContext::Failure failed = queue ? ctx->queueCompanionClaudeChromeControl(instructions)
                                      : ctx->steerCompanionClaudeChromeControl(instructions);
  Answer(*server, reply, failed, queue ? "queue" : "steer", "chrome-controlling", std::nullopt);
  co_return;
}

base::Task<> AbortTask(std::shared_ptr<CompanionCommandServer> server,
                       std::shared_ptr<RoomContext> ctx, base::CommandReply reply) {
  auto interrupt = ctx->interruptCompanionClaudeChromeControl();
  RoomContext::Failure failed = co_await std::move(interrupt);
  server->AnswerStop(failed, "claude-chrome abort", 409, std::move(reply));
}

}  // namespace

void from_json(const base::Json& j, ClaudeChromeStartRequest& r) {
  using namespace settings::json;
  r.roomUrl = String(j, "roomUrl");
  r.token = String(j, "token");
  r.identity = Optional(j, "identity", String);
  r.name = Optional(j, "name", String);
  r.instructions = String(j, "instructions");
  r.targetURL = String(j, "targetURL");
  r.command = Optional(j, "command", String);
  r.cwd = Optional(j, "cwd", String);
  r.maxTurns = Optional(j, "maxTurns", Integer);
  r.permissionMode = Optional(j, "permissionMode", String);
  r.allowedTools = Optional(j, "allowedTools", Strings);
  r.chromeProfileDirectory = Optional(j, "chromeProfileDirectory", String);
  r.chromeUseDefaultProfile = Optional(j, "chromeUseDefaultProfile", Bool);
}

void from_json(const base::Json& j, ClaudeChromeSteerRequest& r) {
  r.instructions = settings::json::String(j, "instructions");
}

void CompanionCommandServer::AddClaudeChromeRoutes() {
  routes_[{"POST", "/claude-chrome/start"}] = [this](const base::CommandRequest& request,
                                                     base::CommandReply reply) {
    auto body = DecodeBody<ClaudeChromeStartRequest>(*roomContext_, request.body);
    if (!body.ok()) {
      SetState("error");
      reply.Send(400, ToJson(MakeResponse(
                          400, "Invalid claude-chrome start payload: " + body.error().message())));
      return;
    }
    SetState("starting-chrome-control");
    Log("claude-chrome start received url=" + body->targetURL +
        " maxTurns=" + std::to_string(body->maxTurns.value_or(0)));
    base::Spawn(roomContext_->loop(),
                StartTask(shared_from_this(), roomContext_, std::move(*body), std::move(reply)));
  };
  for (bool queue : {false, true}) {
    const std::string word = queue ? "queue" : "steer";
    routes_[{"POST", "/claude-chrome/" + word}] =
        [this, queue, word](const base::CommandRequest& request, base::CommandReply reply) {
          auto body = DecodeBody<ClaudeChromeSteerRequest>(*roomContext_, request.body);
          if (!body.ok()) {
            reply.Send(400, ToJson(MakeResponse(400, "Invalid claude-chrome " + word +
                                                         " payload: " + body.error().message())));
            return;
          }
          Log("claude-chrome " + word + " received");
          base::Spawn(roomContext_->loop(),
                      HandTask(shared_from_this(), roomContext_, std::move(body->instructions),
                               queue, std::move(reply)));
        };
  }
  routes_[{"POST", "/claude-chrome/abort"}] = [this](const base::CommandRequest&,
                                                     base::CommandReply reply) {
    SetState("interrupting-chrome-control");
    Log("claude-chrome abort received");
    base::Spawn(roomContext_->loop(),
                AbortTask(shared_from_this(), roomContext_, std::move(reply)));
  };
}

}  // namespace velbrook::screenshare
