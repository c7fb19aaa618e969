#include "screenshare/computeruse/control.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <utility>

#include "screenshare/computeruse/api_key.h"

namespace velbrook::computeruse {
namespace {

using context::CompanionError;

Failure Coded(int64_t code, const char* message) { return CompanionError(code, message); }

}  // namespace

std::shared_ptr<ComputerUseControl> ComputerUseControl::Make(base::MainLoop& loop,
                                                             ControlHooks hooks, RunFields fields) {
  return std::shared_ptr<ComputerUseControl>(
      new ComputerUseControl(loop, std::move(hooks), fields));
}

Failure ComputerUseControl::start(const std::string& instructions,
                                  const std::optional<std::string>& model,
                                  std::optional<int64_t> maxSteps,
                                  std::function<void(std::string)> onCompletion) {
  if (!hooks_.isShareActive()) {
    return Coded(2, "Screen sharing must be active before computer use can start.");
  }
  if (active()) return Coded(3, "Computer use is already running.");
  hooks_.disableRemoteControl();
  const std::string_view text = TrimSpace(instructions);
  if (text.empty()) return Coded(4, "Computer-use instructions are required.");

  Run run;
  run.generation = ++generation_;
  run.instructions = std::string(text);
  const std::string_view m = model ? TrimSpace(*model) : std::string_view();
  run.model = m.empty() ? std::string(kDefaultModel) : std::string(m);
  run.maxSteps = maxSteps ? std::max<int64_t>(*maxSteps, 1) : kDefaultMaxSteps;
  run.steering = std::make_shared<context::ComputerUseSteering>();
  run.onCompletion = std::move(onCompletion);
  computerUseSteering = run.steering;
  computerUseTask = base::Spawn(loop_, weak_from_this(), RunTask(weak_from_this(), std::move(run)));
  return std::nullopt;
}

base::Task<Failure> ComputerUseControl::steer(std::string instructions) {
  co_return Hand(instructions, /*queue=*/false);
}

base::Task<Failure> ComputerUseControl::queue(std::string instructions) {
  co_return Hand(instructions, /*queue=*/true);
}

Failure ComputerUseControl::Hand(std::string_view instructions, bool queue) {
  if (!computerUseTask || !computerUseSteering) {
    return queue ? Coded(7, "No active computer-use run is available to queue onto.")
                 : Coded(5, "No active computer-use run is available to steer.");
  }
  const std::string_view text = TrimSpace(instructions);
  if (text.empty()) {
    return queue ? Coded(8, "Queued computer-use instructions are required.")
                 : Coded(6, "Steering instructions are required.");
  }
  if (queue) {
    computerUseSteering->enqueue(std::string(text));
    hooks_.log("computer-use instruction queued");
  } else {
    computerUseSteering->replace(std::string(text));
    hooks_.log("computer-use steering replaced");
  }
  return std::nullopt;
}

base::Task<Failure> ComputerUseControl::interrupt() {
  if (!computerUseTask) {
    co_return Coded(9, "No active computer-use run is available to interrupt.");
  }
  computerUseTask->Cancel();
  // The control outlives this task: the caller holds it while awaiting.
  auto stop = hooks_.stopShare();
  Failure failure = co_await std::move(stop);
  if (failure) co_return failure;
  clear();
  hooks_.log("computer-use interrupted");
  co_return std::nullopt;
}

void ComputerUseControl::clear() {
  computerUseTask.reset();
  computerUseSteering.reset();
}

std::function<bool()> ComputerUseControl::Probe(base::Context ctx) {
  return [loop = &loop_, weak = weak_from_this(), ctx] {
    auto answer = std::make_shared<std::promise<bool>>();
    auto got = answer->get_future();
    loop->Post([weak, answer] {
      auto self = weak.lock();
      answer->set_value(self && self->hooks_.isShareActive());
    });
    // A loop that has stopped never answers; a cancelled run stops waiting.
    while (got.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (ctx.done()) return false;
    }
    return got.get();
  };
}

base::Task<void> ComputerUseControl::RunTask(std::weak_ptr<ComputerUseControl> weak, Run run) {
  auto self = weak.lock();
  if (!self) co_return;
  self->hooks_.log(
      fmt::format("computer-use starting model={} maxSteps={}", run.model, run.maxSteps));
  base::Context ctx = co_await base::CancelContext();
  auto made = self->hooks_.makeRunner(run.model, run.maxSteps, run.steering, self->Probe(ctx));
  self.reset();  // nothing holds the control while the runner works
  base::Error outcome;
  if (!made.ok()) {
    outcome = made.error();
  } else {
    std::shared_ptr<OpenAIComputerUseRunner> runner = std::move(*made);
    auto work = [runner, ctx, instructions = run.instructions] {
      return runner->run(ctx, instructions);
    };
    outcome = co_await base::Blocking(work);
  }
  // A cancelled task's waits do nothing, so the end path runs as a task of its own.
  if (auto owner = weak.lock()) {
    base::Spawn(owner->loop_, weak, EndPath(weak, std::move(run), std::move(outcome)));
  }
}

base::Task<void> ComputerUseControl::EndPath(std::weak_ptr<ComputerUseControl> weak, Run run,
                                             base::Error outcome) {
  auto self = weak.lock();
  if (!self) co_return;
  if (!outcome) {
    self->hooks_.log("computer-use completed");
  } else if (base::Is(outcome, base::kTaskCancelled)) {
    self->hooks_.log("computer-use cancelled");
  } else {
    self->hooks_.log(fmt::format("computer-use failed error={}", outcome.message()));
  }
  // After an interrupt a newer run may hold the fields: its share is not this run's.
  if (self->heldByAnother(run.generation)) co_return;

  auto stop = self->hooks_.stopShare();
  self.reset();
  Failure failure = co_await std::move(stop);
  self = weak.lock();
  if (!self) co_return;
  if (!failure) {
    run.onCompletion("off");
  } else {
    self->hooks_.log(
        fmt::format("computer-use cleanup failed error={}", context::Description(*failure)));
    run.onCompletion("error");
  }
  if (!self->heldByAnother(run.generation)) self->clear();
}

}  // namespace velbrook::computeruse
