#include "base/workpool.h"

#include <algorithm>

namespace base {

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkPool::StartThreads() {
  // Threads start when the first work needs them and stay for the next.
  while (threads_.size() + 1 < size_) threads_.emplace_back([this] { Work(); });
}

void WorkPool::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  std::lock_guard turn(turn_);
  std::unique_lock lock(mu_);
  if (n > 1) StartThreads();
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

std::deque<WorkPool::task>::iterator WorkPool::RunnableLocked() {
  auto it = tasks_.begin();
  while (it != tasks_.end() && std::find(lanes_.begin(), lanes_.end(), it->lane) != lanes_.end()) {
    ++it;
  }
  return it;
}

void WorkPool::RunTaskLocked(std::unique_lock<std::mutex>& lock, std::deque<task>::iterator it) {
  task t = std::move(*it);
  tasks_.erase(it);
  lanes_.push_back(t.lane);
  lock.unlock();
  t.fn();
  t.fn = nullptr;  // what it holds goes before its set learns that it has run
  lock.lock();
  lanes_.erase(std::find(lanes_.begin(), lanes_.end(), t.lane));
  // The lane's next task is left to this thread, which goes on with the queue, or to a
  // set's Wait, which looks again and hands on what it leaves.
  --t.set->pending_;
  done_.notify_all();
}

void WorkPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = tasks_.end();
    start_.wait(lock, [&] {
      if (stop_ || (fn_ != nullptr && next_ < n_)) return true;
      it = RunnableLocked();
      return it != tasks_.end();
    });
    if (stop_) return;
    if (fn_ != nullptr && next_ < n_) {
      RunLocked(lock);
    } else {
      RunTaskLocked(lock, it);
    }
  }
}

void WorkPool::Tasks::Run(std::function<void()> fn, uint64_t lane) {
  bool free = false;
  {
    std::lock_guard lock(pool_.mu_);
    pool_.StartThreads();
    // A task behind another of its lane is taken by the thread that ends that one.
    free = std::find(pool_.lanes_.begin(), pool_.lanes_.end(), lane) == pool_.lanes_.end() &&
           std::none_of(pool_.tasks_.begin(), pool_.tasks_.end(),
                        [&](const task& t) { return t.lane == lane; });
    pool_.tasks_.push_back({this, lane, std::move(fn)});
    ++pending_;
  }
  if (free) pool_.start_.notify_one();
}

void WorkPool::Tasks::Wait() {
  std::unique_lock lock(pool_.mu_);
  // The waiting thread works too: on a pool of one it is the only one.
  while (pending_ > 0) {
    auto it = pool_.RunnableLocked();
    if (it != pool_.tasks_.end()) {
      pool_.RunTaskLocked(lock, it);
    } else {
      pool_.done_.wait(lock);
    }
  }
  // A task of another set queued behind one that ran here was announced to no thread.
  if (pool_.RunnableLocked() != pool_.tasks_.end()) pool_.start_.notify_one();
}

}  // namespace base
