// WorkPool: a fixed set of threads, started on first use and kept until the pool goes,
// that run the iterations of a loop in parallel for one caller at a time.
//
// ForEach blocks its caller, which takes part in the work, until every iteration has
// run; callers of one pool take turns. Safe for concurrent use. The owner destroys the
// pool only when no ForEach is under way; the destructor joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

class WorkPool {
 public:
  // Up to threads iterations at a time, the caller's thread included.
  explicit WorkPool(size_t threads) : size_(threads < 1 ? 1 : threads) {}
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool();

  // Runs fn(i) once for every i below n and returns when all have returned.
  void ForEach(size_t n, const std::function<void(size_t)>& fn);

 private:
  void Work();
  // Runs iterations of the current loop until none is left; mu_ held on entry and exit.
  void RunLocked(std::unique_lock<std::mutex>& lock);

  const size_t size_;
  std::mutex turn_;  // one loop at a time
  std::mutex mu_;
  std::condition_variable start_;  // workers wait for a loop or the stop
  std::condition_variable done_;   // the caller waits for the loop's last iteration
  std::vector<std::thread> threads_;
  const std::function<void(size_t)>* fn_ = nullptr;  // the loop under way, if any
  size_t n_ = 0, next_ = 0, running_ = 0;
  bool stop_ = false;
};

}  // namespace base
