// ChildWatcher: child processes whose end is learnt without anybody waiting for them, as a
// desktop program's model needs (a launched browser, an agent's command line). Every child
// started here has a waiter thread of its own that reaps it as soon as it ends and then
// calls the child's exit callback on that thread, so no child is left a zombie and the
// handle may be dropped at any time without killing the child.
//
// Destroying the watcher stops and joins the waiters: no exit callback runs afterwards, and
// children still running are left running (they are no longer reaped here; once this
// process ends, init reaps them). The owner destroys it before whatever the callbacks post
// to (a main loop). Start, the handles' calls and the destructor are safe from any thread;
// callbacks should only hand their work on.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/timer.h"

namespace base {

class WatchedChild {
 public:
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the child has not been seen to end yet.
  bool running() const;
  // The end, once the waiter has reaped the child.
  std::optional<ExitStatus> status() const;
  // Sends sig while the child runs; an error once it has ended.
  Error Signal(int sig);
  // Asks a running child to end (SIGTERM) without waiting; nothing once it has ended.
  void Terminate();
  // The end, waiting up to timeout for it.
  std::optional<ExitStatus> WaitFor(Duration timeout) const;

 private:
  friend class ChildWatcher;
  explicit WatchedChild(std::unique_ptr<Process> p)
      : process_(std::move(p)), pid_(process_->pid()) {}

  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::unique_ptr<Process> process_;  // reaped and signalled with mu_ held only
  const pid_t pid_;
  std::optional<ExitStatus> status_;
};

class ChildWatcher {
 public:
  using OnExit = std::function<void(const ExitStatus&)>;

  ChildWatcher();
  ~ChildWatcher();
  ChildWatcher(const ChildWatcher&) = delete;
  ChildWatcher& operator=(const ChildWatcher&) = delete;

  // Starts cmd (as Process::Start) and its waiter; on_exit (may be empty) is called once,
  // on the waiter thread, when the child has ended and been reaped.
  Result<std::shared_ptr<WatchedChild>> Start(const Command& cmd, OnExit on_exit);

 private:
  struct Waiter {
    std::thread thread;
    bool done = false;  // with mu_ held
  };
  void Wait(std::shared_ptr<WatchedChild> child, OnExit on_exit, Waiter* self);

  std::mutex mu_;
  bool stopping_ = false;
  int stop_fd_ = -1;  // readable once stopping
  std::list<Waiter> waiters_;
};

}  // namespace base
