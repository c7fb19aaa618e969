// MainLoop: the thread of a desktop program that owns its model. Closures posted from
// any thread run one at a time, in the order they were posted, on the thread that calls
// Run; delayed closures wait on the Timers handed in (FakeTimers in tests). Blocking
// work is handed to worker threads that the loop joins when it is destroyed.
//
// A program whose thread runs another event loop (GTK's) drives this one through
// wake_fd, readable while closures are queued, and RunDue.
//
// Post, PostAfter, Offload, Quit and Handle::Cancel are safe from any thread; Run,
// RunUntilIdle, RunDue, AddExitHook and RunExitHooks belong to the loop thread. The owner
// destroys the loop after every other thread has stopped calling it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/actor.h"
#include "base/timer.h"

namespace base {

namespace detail {
struct TaskAccess;
}

class MainLoop {
 public:
  explicit MainLoop(Timers& timers = RealTimers());
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  // Drops the closures still queued, cancels the delayed ones, joins the workers, then
  // destroys the tasks that are still suspended (base/task.h).
  ~MainLoop();

  // Cancels one posted or delayed closure. Cancelled on the loop thread, the closure does
  // not run afterwards; cancelled elsewhere, it may be running at that moment. Copies
  // share the closure; dropping a handle cancels nothing.
  class Handle {
   public:
    Handle() = default;
    void Cancel();

   private:
    friend class MainLoop;
    struct State;
    explicit Handle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  Handle Post(std::function<void()> fn);
  Handle PostAfter(Duration d, std::function<void()> fn);
  // Runs fn on a worker thread of its own.
  void Offload(std::function<void()> fn);
  // Joins the worker threads started so far, for an owner whose objects the work still
  // uses and that goes before the loop. Not from a worker thread.
  void JoinWorkers();

  // Runs closures until a Quit posted before them is reached; may be called again.
  void Run();
  // Runs the closures queued now and those they queue, without waiting for more; the
  // number run. For tests that drive the loop by hand.
  size_t RunUntilIdle();
  // Runs the closures whose wake-ups wake_fd holds, not those they queue, and clears
  // it; the number run. For a foreign event loop that watches wake_fd: it never waits,
  // and a closure that posts again cannot keep the other loop from its own work.
  size_t RunDue();
  // An eventfd that is readable while closures wait for RunDue. Owned by the loop.
  int wake_fd() const { return wake_fd_; }
  // Ends Run once the closures posted before it have run.
  void Quit();
  bool OnLoopThread() const { return loop_thread_.load() == std::this_thread::get_id(); }

  Timers& timers() { return timers_; }

  // Work that must happen before the process ends (a pending settings write): run, in
  // the order added, by RunExitHooks, which the program's orderly end calls. Each hook
  // runs once; hooks added afterwards run at the next call.
  void AddExitHook(std::function<void()> fn);
  void RunExitHooks();

 private:
  friend struct detail::TaskAccess;
  // The tasks running on this loop (base/task.h): destroy is called for those still
  // suspended when the loop is destroyed. Loop thread only.
  void Own(const void* key, std::function<void()> destroy);
  void Disown(const void* key);
  // Queues fn and counts it on wake_fd_.
  void Enqueue(std::function<void()> fn);

  Timers& timers_;
  Mailbox mailbox_;
  int wake_fd_ = -1;
  std::atomic<std::thread::id> loop_thread_{};
  bool quit_ = false;  // loop thread only

  std::mutex mu_;
  std::map<Handle::State*, uint64_t> delayed_;  // delayed closures not yet due, and their timers
  std::map<const void*, std::function<void()>> owned_;  // loop thread only

  std::vector<std::function<void()>> exit_hooks_;  // loop thread only
  TaskGroup workers_;
};

}  // namespace base
