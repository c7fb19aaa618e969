#include "base/context.h"

#include "base/timer.h"

#include <map>
#include <thread>

namespace base {

const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // The callback being run by End, and the thread running it.
  uint64_t running = 0;
  std::thread::id runner;
  Context::Registration parent_reg;
  uint64_t timer = 0;

  void End(Error e) {
    std::unique_lock lock(mu);
    if (err) return;
    err = std::move(e);
    runner = std::this_thread::get_id();
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      running = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      fn();
      lock.lock();
      running = 0;
      cv.notify_all();
    }
    cv.notify_all();
    uint64_t t = timer;
    timer = 0;
    Context::Registration reg = std::move(parent_reg);
    lock.unlock();
    if (t) CancelTimer(t);
    // reg is released here, outside the lock.
  }

  ~ContextState() {
    if (timer) CancelTimer(timer);
  }
};

Context Context::Background() { return Context(nullptr); }

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Duration timeout) const {
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lock(mu);
    cv.wait_until(lock, AddSaturating(Clock::now(), timeout), [] { return false; });
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, AddSaturating(Clock::now(), timeout),
                               [&] { return static_cast<bool>(state_->err); });
}

void Context::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!state_) return reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      reg.owner_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration NotifyWhenDone(const Context& ctx, std::mutex& mu,
                                     std::condition_variable& cv) {
  if (!ctx.can_end()) return {};
  return ctx.OnDone([&mu, &cv] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    owner_ = std::move(o.owner_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void Context::Registration::Reset() {
  auto s = owner_.lock();
  owner_.reset();
  uint64_t id = id_;
  id_ = 0;
  if (!s || !id) return;
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id)) return;
  // Not registered any more: it ran, or is running now on the ending thread.
  if (s->runner != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return s->running != id; });
  }
}

namespace {

std::pair<Context, std::function<void()>> Derive(const Context& parent,
                                                 std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<ContextState>();
  // A parent that ends no later than the requested deadline ends the child itself;
  // the child then keeps no timer, so it is never done before its parent.
  bool own_timer = deadline.has_value();
  if (auto pd = parent.deadline(); pd && (!deadline || *pd <= *deadline)) {
    deadline = pd;
    own_timer = false;
  }
  state->deadline = deadline;
  std::weak_ptr<ContextState> weak = state;
  auto end_with = [weak](Error e) {
    if (auto s = weak.lock()) s->End(std::move(e));
  };
  Context child(state);
  auto reg = parent.OnDone([end_with, parent] { end_with(parent.err()); });
  {
    std::lock_guard lock(state->mu);
    if (!state->err) state->parent_reg = std::move(reg);
  }
  if (own_timer && !child.done()) {
    if (*deadline <= Clock::now()) {
      state->End(kDeadlineExceeded);
    } else {
      uint64_t id = ScheduleTimer(*deadline, [end_with] { end_with(kDeadlineExceeded); });
      std::lock_guard lock(state->mu);
      if (state->err) {
        CancelTimer(id);
      } else {
        state->timer = id;
      }
    }
  }
  // The cancel function keeps the state alive so a late cancel still reaches waiters.
  return {child, [state] { state->End(kCanceled); }};
}

}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt);
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Clock::time_point deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration timeout) {
  return Derive(parent, AddSaturating(Clock::now(), timeout));
}

Error Sleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return ctx.err();
  return Error();
}

Error Ticker::Wait(const Context& ctx) {
  auto now = Clock::now();
  if (next_ <= now) {
    auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
    return Error();
  }
  if (ctx.WaitFor(next_ - now)) return ctx.err();
  next_ += period_;
  return Error();
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

CallGate::Pass::Pass(CallGate& gate) {
  std::lock_guard lock(gate.mu_);
  if (gate.closed_) return;
  ++gate.underWay_;
  gate_ = &gate;
}

CallGate::Pass::~Pass() {
  if (!gate_) return;
  std::lock_guard lock(gate_->mu_);
  if (--gate_->underWay_ == 0) gate_->idle_.notify_all();
}

void CallGate::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  idle_.wait(lock, [this] { return underWay_ == 0; });
}

}  // namespace base
