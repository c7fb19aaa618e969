// Timers: one-shot and repeating callbacks, on the real clock or on a clock that
// tests move by hand, so that waits of seconds or hours never sleep in a test.
//
// Callbacks run on the timer's thread (the real one) or on the thread calling
// FakeTimers::Advance; they must be quick and should only hand work to a queue.
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// value * unit, held at the int64 range instead of overflowing.
int64_t SaturatingMul(int64_t value, int64_t unit);
// ms milliseconds as a Duration, held at Duration's range instead of overflowing. Counts of
// milliseconds that come from outside (requests, configuration) are converted here only.
Duration Milliseconds(int64_t ms);
// t + d, held at the clock's range instead of overflowing, so that a huge limit means
// "never" rather than a deadline in the past.
Clock::time_point AddSaturating(Clock::time_point t, Duration d);

// Calls fn once at (or soon after) when, on the process's timer thread. Returns an
// id for CancelTimer; never 0.
uint64_t ScheduleTimer(Clock::time_point when, std::function<void()> fn);
// Calls fn every period, the first time one period from now; missed ticks are skipped.
uint64_t ScheduleRepeating(Duration period, std::function<void()> fn);
// After return, fn does not run again and is not running, except when called from
// fn itself. Unknown and finished ids are ignored.
void CancelTimer(uint64_t id);
// Like CancelTimer, but returns without waiting for a callback that is running now;
// for callers that hold a lock the callback takes.
void StopTimer(uint64_t id);

// A clock with timers, handed to the components that wait on time.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual Clock::time_point Now() const = 0;
  virtual uint64_t After(Duration d, std::function<void()> fn) = 0;
  virtual uint64_t Every(Duration period, std::function<void()> fn) = 0;
  // The guarantee of CancelTimer.
  virtual void Cancel(uint64_t id) = 0;
};

// The real clock and the process's timer thread.
Timers& RealTimers();

// A hand-moved clock for tests. Advance runs every callback that falls due, in time
// order, on the calling thread, with Now() set to each callback's due time.
class FakeTimers final : public Timers {
 public:
  FakeTimers() : now_(Clock::time_point() + std::chrono::hours(1)) {}
  Clock::time_point Now() const override;
  uint64_t After(Duration d, std::function<void()> fn) override;
  uint64_t Every(Duration period, std::function<void()> fn) override;
  void Cancel(uint64_t id) override;
  void Advance(Duration d);
  // Number of timers still scheduled.
  size_t pending() const;

 private:
  struct Timer {
    Duration period{0};
    std::shared_ptr<std::function<void()>> fn;
  };
  mutable std::mutex mu_;
  Clock::time_point now_;
  uint64_t next_ = 1;
  std::map<std::pair<Clock::time_point, uint64_t>, Timer> timers_;
};

}  // namespace base
