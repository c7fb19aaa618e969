#include "base/timer.h"

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <limits>
#include <memory>
#include <thread>

namespace base {

int64_t SaturatingMul(int64_t value, int64_t unit) {
  int64_t out;
  if (__builtin_mul_overflow(value, unit, &out)) {
    return (value < 0) != (unit < 0) ? std::numeric_limits<int64_t>::min()
                                     : std::numeric_limits<int64_t>::max();
  }
  return out;
}

Duration Milliseconds(int64_t ms) {
  constexpr int64_t per_ms =
      std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)).count();
  return Duration(SaturatingMul(ms, per_ms));
}

Clock::time_point AddSaturating(Clock::time_point t, Duration d) {
  Duration::rep out;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return d > Duration::zero() ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(Duration(out));
}

namespace {

// One thread runs every real timer of the process.
class TimerThread final : public Timers {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();  // never destroyed: timers may fire at exit
    return *t;
  }

  Clock::time_point Now() const override { return Clock::now(); }

  uint64_t After(Duration d, std::function<void()> fn) override {
    return Add(Clock::now() + d, Duration(0), std::move(fn));
  }
  uint64_t Every(Duration period, std::function<void()> fn) override {
    return Add(Clock::now() + period, period, std::move(fn));
  }

  uint64_t Add(Clock::time_point when, Duration period, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    timers_.emplace(std::make_pair(when, id),
                    Timer{period, std::make_shared<std::function<void()>>(std::move(fn))});
    ids_.emplace(id, when);
    cv_.notify_one();
    return id;
  }

  void Cancel(uint64_t id) override { Remove(id, true); }

  void Remove(uint64_t id, bool wait) {
    std::unique_lock lock(mu_);
    if (auto it = ids_.find(id); it != ids_.end()) {
      timers_.erase(std::make_pair(it->second, id));
      ids_.erase(it);
    }
    if (!wait || std::this_thread::get_id() == thread_id_) return;
    done_.wait(lock, [&] { return running_ != id; });
  }

 private:
  struct Timer {
    Duration period;
    std::shared_ptr<std::function<void()>> fn;
  };

  TimerThread() {
    std::thread t([this] { Run(); });
    thread_id_ = t.get_id();
    t.detach();
  }

  void Run() {
#ifdef __linux__
    // Timers here are due to the microsecond (a watcher's debounce is on the way of every
    // change to its peers); the default slack of 50 us made each wait end that much late.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    std::unique_lock lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = timers_.begin();
      // Copy: Cancel may erase the entry while we wait.
      const Clock::time_point when = it->first.first;
      if (when > Clock::now()) {
        cv_.wait_until(lock, when);
        continue;
      }
      const uint64_t id = it->first.second;
      Timer timer = std::move(it->second);
      timers_.erase(it);
      ids_.erase(id);
      if (timer.period > Duration(0)) {
        auto now = Clock::now();
        auto next = when + timer.period;
        if (next <= now) next += timer.period * ((now - next) / timer.period + 1);
        timers_.emplace(std::make_pair(next, id), timer);
        ids_.emplace(id, next);
      }
      running_ = id;
      lock.unlock();
      (*timer.fn)();
      lock.lock();
      running_ = 0;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::thread::id thread_id_;
  uint64_t next_ = 1;
  uint64_t running_ = 0;
  std::map<std::pair<Clock::time_point, uint64_t>, Timer> timers_;
  std::map<uint64_t, Clock::time_point> ids_;
};

}  // namespace

uint64_t ScheduleTimer(Clock::time_point when, std::function<void()> fn) {
  return TimerThread::Get().Add(when, Duration(0), std::move(fn));
}

uint64_t ScheduleRepeating(Duration period, std::function<void()> fn) {
  return TimerThread::Get().Every(period, std::move(fn));
}

void CancelTimer(uint64_t id) { TimerThread::Get().Cancel(id); }

void StopTimer(uint64_t id) { TimerThread::Get().Remove(id, false); }

Timers& RealTimers() { return TimerThread::Get(); }

Clock::time_point FakeTimers::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

uint64_t FakeTimers::After(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  timers_.emplace(std::make_pair(now_ + d, id),
                  Timer{Duration(0), std::make_shared<std::function<void()>>(std::move(fn))});
  return id;
}

uint64_t FakeTimers::Every(Duration period, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  timers_.emplace(std::make_pair(now_ + period, id),
                  Timer{period, std::make_shared<std::function<void()>>(std::move(fn))});
  return id;
}

void FakeTimers::Cancel(uint64_t id) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return;
    }
  }
}

void FakeTimers::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const auto end = now_ + d;
  for (;;) {
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > end) break;
    auto [when, id] = it->first;
    Timer timer = std::move(it->second);
    timers_.erase(it);
    now_ = when;
    if (timer.period > Duration(0)) timers_.emplace(std::make_pair(when + timer.period, id), timer);
    lock.unlock();
    (*timer.fn)();
    lock.lock();
  }
  now_ = end;
}

size_t FakeTimers::pending() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace base
