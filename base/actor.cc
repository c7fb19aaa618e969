#include "base/actor.h"

namespace base {

bool DoneSignal::Raise() {
  std::lock_guard lock(mu_);
  if (done_.exchange(true, std::memory_order_acq_rel)) return false;
  cv_.notify_all();
  return true;
}

bool DoneSignal::Wait(const Context& ctx) const {
  if (done()) return true;
  Context::Registration reg = NotifyWhenDone(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done() || ctx.done(); });
  bool raised = done();
  lock.unlock();
  return raised;  // reg is released after the lock
}

bool DoneSignal::WaitFor(Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, AddSaturating(Clock::now(), timeout), [&] { return done(); });
}

Mailbox::~Mailbox() { on_done_.Reset(); }

void Mailbox::Open(const Context& ctx) {
  // OnDone may run Close at once, so no lock is held here.
  on_done_ = ctx.OnDone([this] { Close(); });
}

void Mailbox::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
  call_cv_.notify_all();
}

bool Mailbox::Enqueue(Fn f) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  items_.push_back(std::move(f));
  cv_.notify_one();
  return true;
}

void Mailbox::Call(Fn f) { RunAndWait(std::move(f)); }

bool Mailbox::RunAndWait(Fn f) {
  auto ran = std::make_shared<DoneSignal>();
  if (!Enqueue([this, ran, f = std::move(f)] {
        f();
        ran->Raise();
        std::lock_guard lock(mu_);
        call_cv_.notify_all();
      })) {
    return false;
  }
  std::unique_lock lock(mu_);
  call_cv_.wait(lock, [&] { return ran->done() || closed_; });
  return ran->done();
}

Mailbox::Fn Mailbox::PopLocked() {
  Fn f = std::move(items_[head_]);
  ++head_;
  if (head_ == items_.size()) {
    items_.clear();
    head_ = 0;
    if (items_.capacity() > kMaxSpare) std::vector<Fn>().swap(items_);
  } else if (head_ >= 1024 && head_ * 2 >= items_.size()) {
    items_.erase(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  return f;
}

Mailbox::Fn Mailbox::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return head_ < items_.size() || closed_; });
  if (head_ == items_.size()) return nullptr;
  return PopLocked();
}

Mailbox::Fn Mailbox::TryNext() {
  std::lock_guard lock(mu_);
  if (head_ == items_.size()) return nullptr;
  return PopLocked();
}

bool Mailbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Mailbox::depth() const {
  std::lock_guard lock(mu_);
  return items_.size() - head_;
}

size_t Mailbox::capacity() const {
  std::lock_guard lock(mu_);
  return items_.capacity();
}

Error Semaphore::Acquire(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (free_ > 0) {
      --free_;
      return Error();
    }
  }
  Context::Registration reg = NotifyWhenDone(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ctx.done(); });
  if (free_ > 0) {
    --free_;
    return Error();
  }
  lock.unlock();
  return ctx.err();
}

bool Semaphore::TryAcquire() {
  std::lock_guard lock(mu_);
  if (free_ <= 0) return false;
  --free_;
  return true;
}

void Semaphore::Release() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_one();
}

int Semaphore::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

void TaskGroup::ReapLocked(std::vector<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished.load(std::memory_order_acquire)) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lock(mu_);
    ReapLocked(reaped);
    Task& t = tasks_.emplace_back();
    t.thread = std::thread([fn = std::move(fn), done = &t.finished] {
      fn();
      done->store(true, std::memory_order_release);
    });
  }
  for (auto& th : reaped) th.join();
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      taken.splice(taken.end(), tasks_);
    }
    for (auto& t : taken) t.thread.join();
  }
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.finished.load(std::memory_order_acquire) ? 0 : 1;
  return n;
}

}  // namespace base
