#include "base/workpool.h"

namespace base {

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkPool::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::lock_guard turn(turn_);
  std::unique_lock lock(mu_);
  if (n > 1) {
    // Threads start when the first loop needs them and stay for the next ones.
    while (threads_.size() + 1 < size_) threads_.emplace_back([this] { Work(); });
  }
  fn_ = &fn;
  n_ = n;
  next_ = 0;
  if (n > 1) start_.notify_all();
  RunLocked(lock);
  done_.wait(lock, [&] { return running_ == 0; });
  fn_ = nullptr;
}

void WorkPool::RunLocked(std::unique_lock<std::mutex>& lock) {
  while (fn_ != nullptr && next_ < n_) {
    const size_t i = next_++;
    const auto* fn = fn_;
    ++running_;
    lock.unlock();
    (*fn)(i);
    lock.lock();
    if (--running_ == 0 && next_ >= n_) done_.notify_all();
  }
}

void WorkPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    start_.wait(lock, [&] { return stop_ || (fn_ != nullptr && next_ < n_); });
    if (stop_) return;
    RunLocked(lock);
  }
}

}  // namespace base
