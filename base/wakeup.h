// Wakeup: a coalescing wake-up signal of capacity one, and the one wait for the
// first of a wake-up, a deadline or the context's end.
//
// Any thread may Notify; one owner task waits. Notifications that arrive while
// one is pending merge into it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace base {

class Wakeup {
 public:
  enum class Reason { kWoken, kDeadline, kDone };

  void Notify() {
    std::lock_guard lock(mu_);
    pending_ = true;
    cv_.notify_all();
  }

  // Consumes a pending wake-up; returns what ended the wait first. A pending
  // wake-up wins over a passed deadline or an ended context.
  Reason Wait(const Context& ctx, std::optional<Clock::time_point> deadline = std::nullopt) {
    Context::Registration reg = NotifyWhenDone(ctx, mu_, cv_);  // destroyed after the unlock
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_) {
        pending_ = false;
        return Reason::kWoken;
      }
      if (ctx.done()) return Reason::kDone;
      if (deadline) {
        if (Clock::now() >= *deadline) return Reason::kDeadline;
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace base
