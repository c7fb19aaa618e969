// The command server's /computer-use/* routes: start, steer, queue and interrupt of the
// computer-use run, on the main loop through the computer-use control.
#include "screenshare/command_server.h"
#include "screenshare/log.h"
#include "screenshare/settings/json_readers.h"

namespace velbrook::screenshare {

using computeruse::ComputerUseControl;
using computeruse::Failure;

namespace {

std::function<void(std::string)> CompletionHook(std::shared_ptr<CompanionCommandServer> server) {
  return [server = std::move(server)](std::string state) { server->SetState(std::move(state)); };
}

base::Task<> StartTask(std::shared_ptr<CompanionCommandServer> server,
                       std::shared_ptr<context::RoomContext> ctx,
                       std::shared_ptr<ComputerUseControl> control, ComputerUseStartRequest body,
                       base::CommandReply reply) {
  Failure failed =
      control->start(body.instructions, body.model, body.maxSteps, CompletionHook(server));
  if (!failed) {
    server->SetState("controlling");
    reply.Send(200, ToJson(server->MakeResponse(200)));
    co_return;
  }
  server->CompareAndSetState("starting-control",
                             ctx->isCompanionScreenShareActive() ? "sharing" : "off");
  const std::string description = context::Description(*failed);
  Log("computer-use start failed error=" + description);
  reply.Send(409, ToJson(server->MakeResponse(409, description)));
}

base::Task<> HandTask(std::shared_ptr<CompanionCommandServer> server,
                      std::shared_ptr<ComputerUseControl> control, std::string instructions,
                      bool queue, base::CommandReply reply) {
  auto hand =
      queue ? control->queue(std::move(instructions)) : control->steer(std::move(instructions));
  Failure failed = co_await std::move(hand);
  if (!failed) {
    server->SetState("controlling");
    reply.Send(200, ToJson(server->MakeResponse(200)));
    co_return;
  }
  const std::string description = context::Description(*failed);
  Log(std::string("computer-use ") + (queue ? "queue" : "steer") + " failed error=" + description);
  reply.Send(409, ToJson(server->MakeResponse(409, description)));
}

base::Task<> InterruptTask(std::shared_ptr<CompanionCommandServer> server,
                           std::shared_ptr<ComputerUseControl> control, base::CommandReply reply) {
  auto interrupt = control->interrupt();
  Failure failed = co_await std::move(interrupt);
  server->AnswerStop(failed, "computer-use interrupt", 409, std::move(reply));
}

}  // namespace

void from_json(const base::Json& j, ComputerUseStartRequest& r) {
  using namespace settings::json;
  r.instructions = String(j, "instructions");
  r.model = Optional(j, "model", String);
  r.maxSteps = Optional(j, "maxSteps", Integer);
}

void from_json(const base::Json& j, ComputerUseSteerRequest& r) {
  r.instructions = settings::json::String(j, "instructions");
}

void CompanionCommandServer::AddComputerUseRoutes() {
  routes_[{"POST", "/computer-use/start"}] = [this](const base::CommandRequest& request,
                                                    base::CommandReply reply) {
    auto body = DecodeBody<ComputerUseStartRequest>(*roomContext_, request.body);
    if (!body.ok()) {
      SetState("error");
      reply.Send(400, ToJson(MakeResponse(
                          400, "Invalid computer-use start payload: " + body.error().message())));
      return;
    }
    SetState("starting-control");
    Log("computer-use start received model=" + body->model.value_or("default") +
        " maxSteps=" + std::to_string(body->maxSteps.value_or(computeruse::kDefaultMaxSteps)));
    base::Spawn(roomContext_->loop(), StartTask(shared_from_this(), roomContext_, computerUse_,
                                                std::move(*body), std::move(reply)));
  };
  for (bool queue : {false, true}) {
    const std::string word = queue ? "queue" : "steer";
    routes_[{"POST", "/computer-use/" + word}] =
        [this, queue, word](const base::CommandRequest& request, base::CommandReply reply) {
          auto body = DecodeBody<ComputerUseSteerRequest>(*roomContext_, request.body);
          if (!body.ok()) {
            reply.Send(400, ToJson(MakeResponse(400, "Invalid computer-use " + word +
                                                         " payload: " + body.error().message())));
            return;
          }
          Log("computer-use " + word + " received");
          base::Spawn(roomContext_->loop(),
                      HandTask(shared_from_this(), computerUse_, std::move(body->instructions),
                               queue, std::move(reply)));
        };
  }
  routes_[{"POST", "/computer-use/interrupt"}] = [this](const base::CommandRequest&,
                                                        base::CommandReply reply) {
    SetState("interrupting-control");
    Log("computer-use interrupt received");
    base::Spawn(roomContext_->loop(),
                InterruptTask(shared_from_this(), computerUse_, std::move(reply)));
  };
}

}  // namespace velbrook::screenshare
