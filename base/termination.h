// SIGINT and SIGTERM as an orderly end on a main loop: the loop runs its exit hooks, then
// the signal takes its default effect, so the parent still sees the death by that signal.
//
// Construct TerminationSignals on the main thread before any other thread starts: it
// blocks both signals there, and every later thread inherits the block, so only its own
// waiting thread takes them. Owned by the main thread.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "base/mainloop.h"

namespace base {

class TerminationSignals {
 public:
  TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  // Stops the waiting thread when no signal came.
  ~TerminationSignals();

  // Starts waiting; the first signal posts the end to loop. Later ones are absorbed.
  void Start(MainLoop& loop);

 private:
  sigset_t set_;
  std::atomic<bool> stopping_ = false;
  std::thread waiter_;
};

// On the loop thread: runs the exit hooks, then raises sig with its default effect.
[[noreturn]] void EndBySignal(MainLoop& loop, int sig);
// On the loop thread: runs the exit hooks, then exits with status.
[[noreturn]] void ExitAfterHooks(MainLoop& loop, int status);

}  // namespace base
