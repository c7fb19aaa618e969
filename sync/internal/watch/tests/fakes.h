// Test doubles for the watcher: a platform whose events the test emits by hand and a
// clock that moves only when the test advances it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "sync/internal/watch/platform.h"

namespace velbrook::watch {

class fakeTime final : public timeSource {
 public:
  base::Clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  uint64_t After(base::Clock::time_point when, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_;
    timers_[id] = {when, std::move(fn)};
    return id;
  }
  void Stop(uint64_t id) override {
    std::lock_guard lock(mu_);
    timers_.erase(id);
  }
  // Moves time forward by d, running each timer that falls due, in time order, on the
  // calling thread.
  void Advance(base::Duration d) {
    std::unique_lock lock(mu_);
    const base::Clock::time_point target = now_ + d;
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.when <= target &&
            (due == timers_.end() || it->second.when < due->second.when)) {
          due = it;
        }
      }
      if (due == timers_.end()) break;
      if (due->second.when > now_) now_ = due->second.when;
      std::function<void()> fn = std::move(due->second.fn);
      timers_.erase(due);
      lock.unlock();
      fn();
      lock.lock();
    }
    now_ = target;
  }
  size_t armed() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  struct timer {
    base::Clock::time_point when;
    std::function<void()> fn;
  };
  std::mutex mu_;
  base::Clock::time_point now_ = base::Clock::time_point() + std::chrono::hours(1);
  uint64_t next_ = 0;
  std::map<uint64_t, timer> timers_;
};

class scriptedPlatform final : public platform {
 public:
  base::Error AddDir(std::string_view) override { return {}; }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    return {};
  }
  base::Duration Latency() const override { return std::chrono::milliseconds(1); }
  void Run(const base::Context& ctx,
           const std::function<void(const rawEvent&)>& callback) override {
    base::Context::Registration reg = base::NotifyWhenDone(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    cb_ = &callback;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopped_ || ctx.done(); });
    cb_ = nullptr;
  }

  // Blocks until Run is delivering, then hands ev to the watcher on this thread.
  void Emit(const rawEvent& ev) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cb_ != nullptr; });
    (*cb_)(ev);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void(const rawEvent&)>* cb_ = nullptr;
  bool stopped_ = false;
};

}  // namespace velbrook::watch
