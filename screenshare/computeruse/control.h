// ComputerUseControl: the companion's one computer-use run at a time: start, steer, queue
// and interrupt, and the main-loop task that hosts the runner and its end path. A run
// starts only while the display is shared, and every way a run ends also ends the share.
//
// Lives on the main loop's thread, as do its operations, the end path, the completion
// callback and the share probe. The runner works on a worker thread; it reaches the loop
// only through the probe, which it posts to the loop and waits for, so nothing on the loop
// ever waits for the runner. Cancelling the run task ends its cancel context, which cuts
// the runner's request or wait short at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/mainloop.h"
#include "base/result.h"
#include "base/task.h"
#include "screenshare/computeruse/runner.h"
#include "screenshare/computeruse/steering.h"
#include "screenshare/context/errors.h"

namespace velbrook::context {
// The room context's name for a run's steering object.
struct ComputerUseSteering final : computeruse::OpenAIComputerUseSteering {};
}  // namespace velbrook::context

namespace velbrook::computeruse {

inline constexpr char kDefaultModel[] = "gpt-5.5";
inline constexpr int64_t kDefaultMaxSteps = 30;

// The outcome of an operation: none for success.
using Failure = std::optional<context::AnyError>;

struct ControlHooks {
  // Whether the display is shared into the room now.
  std::function<bool()> isShareActive;
  // Ends the share and leaves the room, without touching the run.
  std::function<base::Task<Failure>()> stopShare;
  // Ends a viewer's remote control.
  std::function<void()> disableRemoteControl;
  // A line with the companion's log tag.
  std::function<void(std::string_view)> log;
  // The runner of one run (on the loop thread); probe answers on the runner's thread.
  std::function<base::Result<std::unique_ptr<OpenAIComputerUseRunner>>(
      const std::string& model, int64_t maxSteps,
      std::shared_ptr<OpenAIComputerUseSteering> steering, std::function<bool()> probe)>
      makeRunner;
};

// The run fields, kept by their owner (the room context), whose share stop may clear them.
// A run is active exactly while task is set.
struct RunFields {
  std::optional<base::TaskHandle>& task;
  std::shared_ptr<context::ComputerUseSteering>& steering;
};

class ComputerUseControl : public std::enable_shared_from_this<ComputerUseControl> {
 public:
  // fields outlive the control.
  static std::shared_ptr<ComputerUseControl> Make(base::MainLoop& loop, ControlHooks hooks,
                                                  RunFields fields);
  ComputerUseControl(const ComputerUseControl&) = delete;
  ComputerUseControl& operator=(const ComputerUseControl&) = delete;

  // Errors 2, 3 and 4; returns once the run task exists. onCompletion gets the command
  // server's next state ("off" or "error") when the run has ended.
  Failure start(const std::string& instructions, const std::optional<std::string>& model,
                std::optional<int64_t> maxSteps, std::function<void(std::string)> onCompletion);
  // Errors 5 and 6.
  base::Task<Failure> steer(std::string instructions);
  // Errors 7 and 8.
  base::Task<Failure> queue(std::string instructions);
  // Error 9, or the share stop's error.
  base::Task<Failure> interrupt();

  // Whether a run is active.
  bool active() const { return computerUseTask.has_value(); }

 private:
  ComputerUseControl(base::MainLoop& loop, ControlHooks hooks, RunFields fields)
      : computerUseTask(fields.task),
        computerUseSteering(fields.steering),
        loop_(loop),
        hooks_(std::move(hooks)) {}

  std::optional<base::TaskHandle>& computerUseTask;
  std::shared_ptr<context::ComputerUseSteering>& computerUseSteering;

  struct Run {
    uint64_t generation = 0;
    std::string instructions;
    std::string model;
    int64_t maxSteps = 0;
    std::shared_ptr<context::ComputerUseSteering> steering;
    std::function<void(std::string)> onCompletion;
  };
  static base::Task<void> RunTask(std::weak_ptr<ComputerUseControl> weak, Run run);
  // Logs the outcome, stops the share and reports the next state.
  static base::Task<void> EndPath(std::weak_ptr<ComputerUseControl> weak, Run run,
                                  base::Error outcome);
  // The share probe for the runner's thread: asked on the loop; false once the control
  // is gone or the run cancelled.
  std::function<bool()> Probe(base::Context ctx);
  // Steer or queue: the run's check, the text's check and the hand-over.
  Failure Hand(std::string_view instructions, bool queue);
  // Whether the fields hold a run other than the one of generation.
  bool heldByAnother(uint64_t generation) const { return active() && generation_ != generation; }
  void clear();

  base::MainLoop& loop_;
  const ControlHooks hooks_;
  uint64_t generation_ = 0;  // of the run in the fields
};

}  // namespace velbrook::computeruse
