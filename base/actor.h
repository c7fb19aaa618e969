// Task primitives for actors: a closure mailbox, a one-shot done signal, a counting
// semaphore and a group of threads that its owner joins.
//
// A Mailbox is fed by any thread and drained by exactly one actor thread, which runs
// the closures in the order they were queued. DoneSignal, Semaphore and TaskGroup are
// safe for concurrent use; a TaskGroup's Wait is called by its owner only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Raised once; every waiter then returns. Share it through a shared_ptr when the
// raiser may outlive the waiter.
class DoneSignal {
 public:
  DoneSignal() = default;
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  // Idempotent; true for the call that raised it.
  bool Raise();
  bool done() const { return done_.load(std::memory_order_acquire); }
  // True once raised; false when ctx ended first.
  bool Wait(const Context& ctx) const;
  // True once raised; false after timeout.
  bool WaitFor(Duration timeout) const;

 private:
  std::atomic<bool> done_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// An unbounded FIFO of closures for one actor. Producers never block. Once closed (by
// Close or the end of the context given to Open) new work is dropped, while the work
// already queued is still handed out by Next.
class Mailbox {
 public:
  using Fn = std::function<void()>;

  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox();

  // Closes the mailbox when ctx ends. Work queued before Open waits for the actor.
  void Open(const Context& ctx);
  void Close();

  // False when the closure was dropped because the mailbox is closed.
  bool Enqueue(Fn f);

  // Queues f and waits until the actor has run it or the mailbox is closed, whichever
  // comes first. f may still run after Call returned; it must not reference the
  // caller's stack. Never call it from the actor itself.
  void Call(Fn f);

  // Like Call, returning f's result, or nothing when the mailbox closed first. The
  // result travels through shared state because f may outlive the call.
  template <typename F, typename R = std::invoke_result_t<F>>
  std::optional<R> CallResult(F f) {
    auto value = std::make_shared<std::optional<R>>();
    if (!RunAndWait([value, f = std::move(f)]() mutable { value->emplace(f()); })) {
      return std::nullopt;
    }
    return std::move(*value);
  }

  // Actor only: the next closure, blocking while the mailbox is open and empty; an
  // empty function once it is closed and drained.
  Fn Next();
  // Non-blocking Next: an empty function when nothing is queued.
  Fn TryNext();

  bool closed() const;
  size_t depth() const;
  // Slots of the queue's storage; for tests of the storage release.
  size_t capacity() const;

  // An emptied queue whose spare capacity exceeds this many slots gives its storage
  // back, so one burst does not pin a large array.
  static constexpr size_t kMaxSpare = 4096;

 private:
  Fn PopLocked();
  // Queues f and waits; true when it ran before the close.
  bool RunAndWait(Fn f);

  mutable std::mutex mu_;
  std::condition_variable cv_;       // the actor waits for work or the close
  std::condition_variable call_cv_;  // Call waits for its closure or the close
  // Queued closures are items_[head_..]; the consumed prefix is dropped when it grows.
  std::vector<Fn> items_;
  size_t head_ = 0;
  bool closed_ = false;
  Context::Registration on_done_;
};

// A counting semaphore whose Acquire ends with the context.
class Semaphore {
 public:
  explicit Semaphore(int slots) : free_(slots) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // No error once a slot is held; ctx's error when it ended first.
  Error Acquire(const Context& ctx);
  bool TryAcquire();
  void Release();
  int available() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// Threads started by one owner and joined by it. Finished threads are reaped when new
// ones start; Wait (and the destructor) join the rest.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  void Go(std::function<void()> fn);
  // Joins every thread started so far, including ones started while waiting. Must not
  // be called from one of the group's own threads.
  void Wait();
  size_t running() const;

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> finished = false;
  };
  void ReapLocked(std::vector<std::thread>& out);

  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace base
