// WorkPool: a fixed set of threads, started on first use and kept until the pool goes,
// that run the iterations of a loop in parallel for one caller at a time, and tasks
// queued by callers that go on meanwhile.
//
// ForEach blocks its caller, which takes part in the work, until every iteration has
// run; callers of one pool take turns. Tasks::Run queues a task and returns at once;
// Tasks::Wait, which runs queued tasks itself while any are left, returns once every
// task the set queued has run. Safe for concurrent use. The owner destroys the pool
// only when no ForEach is under way and no Tasks set is left; the destructor joins the
// threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

  // Tasks queued on a pool by one owner, who waits for them before it uses what they
  // made. Not itself safe for concurrent use; destroying it waits for its tasks.
  class Tasks {
   public:
    explicit Tasks(WorkPool& pool) : pool_(pool) {}
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;
    ~Tasks() { Wait(); }

    // Queues fn to run on one of the pool's threads. Tasks of one lane (of any set) run
    // one at a time, oldest first: work that would contend for one thing, such as files
    // made in one folder, takes turns instead of the threads spinning on its lock.
    void Run(std::function<void()> fn, uint64_t lane = 0);
    // Returns once every task queued so far has run.
    void Wait();

   private:
    friend class WorkPool;
    WorkPool& pool_;
    size_t pending_ = 0;  // queued or running; the pool's mu_ guards it
  };

 private:
  void Work();
  void StartThreads();
  // Runs iterations of the current loop until none is left; mu_ held on entry and exit.
  void RunLocked(std::unique_lock<std::mutex>& lock);
  struct task {
    Tasks* set;
    uint64_t lane;
    std::function<void()> fn;
  };
  // The oldest queued task whose lane is free, if any; mu_ held.
  std::deque<task>::iterator RunnableLocked();
  // Runs task it (from RunnableLocked); mu_ held on entry and exit.
  void RunTaskLocked(std::unique_lock<std::mutex>& lock, std::deque<task>::iterator it);

  const size_t size_;
  std::mutex turn_;  // one loop at a time
  std::mutex mu_;
  std::condition_variable start_;  // workers wait for a loop, a task or the stop
  std::condition_variable done_;   // callers wait for a loop's or a set's last one
  std::vector<std::thread> threads_;
  const std::function<void(size_t)>* fn_ = nullptr;  // the loop under way, if any
  size_t n_ = 0, next_ = 0, running_ = 0;
  std::deque<task> tasks_;
  std::vector<uint64_t> lanes_;  // of the tasks running

  bool stop_ = false;
};

}  // namespace base
