// Cancellation and deadlines, shared by every task of a program.
//
// A Context is a cheap handle to a cancellation state. It ends once: by its cancel
// function, its deadline, or its parent ending. Blocked waits learn of the end through
// OnDone callbacks, which the queues and sockets of this library register. Safe for
// concurrent use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/timer.h"

namespace base {

struct ContextState;

extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // Never ends.
  static Context Background();

  bool done() const;
  // kCanceled or kDeadlineExceeded once ended, no error before.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;
  // False for Background and its plain descendants: nothing can end it.
  bool can_end() const { return state_ != nullptr; }

  // Blocks until the context ends or the timeout passes; true when ended.
  bool WaitFor(Duration timeout) const;
  void Wait() const;

  // Unregisters its callback when destroyed; after that the callback neither runs
  // nor is running on another thread.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept { *this = std::move(o); }
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<ContextState> owner_;
    uint64_t id_ = 0;
  };

  // Runs fn once when the context ends: at once on this thread if it already has,
  // else on the thread that ends it. fn must be quick and must not block.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<ContextState> state_;
};

// Wakes every waiter on cv when ctx ends (nothing when it cannot end). The wake-up takes
// mu, so a waiter that checked ctx.done() under mu cannot miss it; destroy the
// registration with mu released.
[[nodiscard]] Context::Registration NotifyWhenDone(const Context& ctx, std::mutex& mu,
                                                   std::condition_variable& cv);

// A child context and the function that cancels it (idempotent). Call the function
// when the work is done so the child's resources are released.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Duration timeout);

// Waits d; returns no error after d, or ctx's error when it ends first.
Error Sleep(const Context& ctx, Duration d);

// Fixed-rate ticks: Wait returns at each multiple of the period after construction,
// skipping ticks that were missed. Owned by one task.
class Ticker {
 public:
  explicit Ticker(Duration period) : period_(period), next_(Clock::now() + period) {}
  Error Wait(const Context& ctx);
  void Reset() { next_ = Clock::now() + period_; }

 private:
  Duration period_;
  Clock::time_point next_;
};

// Counts outstanding tasks; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// The calls under way into an object that another thread may be about to destroy (a
// delegate whose caller cannot wait for calls it has handed out): each call holds a Pass
// for its length, and the object's end Closes the gate, which lets no more calls in and
// waits for those under way. The gate must outlive the threads that call through it.
class CallGate {
 public:
  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // One call let in for the life of the pass, or (false) turned away once closed.
  class Pass {
   public:
    explicit Pass(CallGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    CallGate* gate_ = nullptr;
  };

  // Lets no call in from now on and waits for those under way to end. Never from such a
  // call: it would wait for itself.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int underWay_ = 0;
  bool closed_ = false;
};

}  // namespace base
