#include "base/termination.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace base {

TerminationSignals::TerminationSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

TerminationSignals::~TerminationSignals() {
  if (!waiter_.joinable()) return;
  stopping_.store(true);
  pthread_kill(waiter_.native_handle(), SIGTERM);
  waiter_.join();
}

void TerminationSignals::Start(MainLoop& loop) {
  waiter_ = std::thread([this, &loop] {
    bool posted = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (stopping_.load()) return;
      if (posted) continue;
      posted = true;
      loop.Post([&loop, sig] { EndBySignal(loop, sig); });
    }
  });
}

void EndBySignal(MainLoop& loop, int sig) {
  loop.RunExitHooks();
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default effect of both signals is the end
}

void ExitAfterHooks(MainLoop& loop, int status) {
  loop.RunExitHooks();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace base
