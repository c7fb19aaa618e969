// Task<T>: a C++20 coroutine that runs on a MainLoop. Each wait gives the loop up and
// resumes the task on it: a blocking call on a worker thread (Blocking), a callback-style
// completion from any thread (Completion), a pause (Pause), another task (co_await).
//
// Spawn starts a task; the returned handle cancels or joins it, and dropping the handle
// leaves the task running. Cancellation is cooperative: every wait that begins after
// Cancel returns kTaskCancelled without doing its work, and a pause under way ends at
// once with it; a blocking call or completion already under way delivers its result,
// and the next wait reports the cancellation. A task spawned with a guard holds its
// owner weakly: once the guard has expired the task does not start, and every wait
// returns kTaskCancelled from then on. Tasks awaited by a task share its cancellation.
//
// GCC 12 destroys twice the lambda and brace-initialised temporaries of a statement that
// holds a co_await. In such a statement, pass Blocking and Completion a named function,
// or a lambda that captures only references, pointers and plain values; build other
// temporaries in a statement of their own. The two refuse an owning lambda temporary.
//
// A coroutine lambda's captures live in the lambda object, not in the task's frame: hand
// a spawned task what it keeps as parameters.
//
// A task's code runs on the loop thread only. Spawn and TaskHandle::Cancel may be called
// from any thread while the loop exists; Join is awaited by another task of that loop.
//
//   base::Task<> Refresh(std::weak_ptr<Model> weak, std::string path) {
//     auto read = [path] { return ReadStatus(path); };
//     auto status = co_await base::Blocking(read);
//     if (!status.ok()) co_return;  // kTaskCancelled, or the call's own error
//     if (auto self = weak.lock()) self->Show(*status);
//   }
//   base::Spawn(loop, model, Refresh(model, path));
#pragma once

#include <atomic>
#include <concepts>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/mainloop.h"
#include "base/result.h"

namespace base {

extern const Error kTaskCancelled;  // "task cancelled"

template <typename T = void>
class Task;

namespace detail {

// Shared by every frame of one spawned task.
struct TaskRoot {
  MainLoop* loop = nullptr;
  std::atomic<bool> cancelled = false;
  bool guarded = false;
  std::weak_ptr<const void> guard;
  std::atomic<bool> done = false;
  // Loop thread only: the early end of the pause under way, and the joiners' wake-ups.
  std::function<void()> on_cancel;
  std::vector<std::function<void()>> joiners;
  // Any thread: the contexts handed out by CancelContext, ended by Cancel.
  std::mutex cancel_mu;
  std::vector<std::function<void()>> cancel_contexts;

  bool gone() const { return guarded && guard.expired(); }
  bool stopped() const { return cancelled.load() || gone(); }
};

struct TaskAccess {
  static void Own(MainLoop& loop, const void* key, std::function<void()> destroy) {
    loop.Own(key, std::move(destroy));
  }
  static void Disown(MainLoop& loop, const void* key) { loop.Disown(key); }
  template <typename T>
  static auto Release(Task<T>& task) {
    return std::exchange(task.h_, {});
  }
  template <typename H>
  static H MakeHandle(std::shared_ptr<TaskRoot> root) {
    return H(std::move(root));
  }
};

// What a wait yields: Error for no value, Result<T> otherwise, never nested.
template <typename T>
struct WaitResultOf {
  using type = Result<T>;
};
template <>
struct WaitResultOf<void> {
  using type = Error;
};
template <>
struct WaitResultOf<Error> {
  using type = Error;
};
template <typename T>
struct WaitResultOf<Result<T>> {
  using type = Result<T>;
};
template <typename T>
using WaitResult = typename WaitResultOf<T>::type;

template <typename T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

class PromiseBase {
 public:
  std::shared_ptr<TaskRoot> root;
  std::coroutine_handle<> continuation;  // the awaiting frame; none for a spawned task
  bool spawned = false;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { std::terminate(); }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (!p.spawned) return p.continuation;
      // A spawned task ends here: it wakes its joiners and frees its own frame.
      std::shared_ptr<TaskRoot> root = p.root;
      TaskAccess::Disown(*root->loop, h.address());
      root->done.store(true);
      for (auto& wake : std::exchange(root->joiners, {})) wake();
      h.destroy();
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
};

template <typename P>
concept TaskPromise = std::derived_from<P, PromiseBase>;

template <typename T>
class Promise : public PromiseBase {
 public:
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  std::optional<T> value;
};

template <>
class Promise<void> : public PromiseBase {
 public:
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

// A value that arrives once from any thread and resumes the waiting frame on its loop.
template <typename T>
struct OneShot {
  std::mutex mu;
  std::optional<Slot<T>> value;
  bool suspended = false;
  bool abandoned = false;  // the waiting frame is gone
  MainLoop* loop = nullptr;
  std::coroutine_handle<> frame;

  // Later deliveries are ignored.
  void Deliver(Slot<T> v) {
    std::lock_guard lock(mu);  // held while posting, so the loop outlives the post
    if (value || abandoned) return;
    value.emplace(std::move(v));
    if (suspended) loop->Post([h = frame] { h.resume(); });
  }
};

template <typename T>
using Starter = std::function<void(MainLoop&, std::function<void(Slot<T>)>)>;

template <typename T>
class OneShotAwaiter {
 public:
  explicit OneShotAwaiter(Starter<T> start) : start_(std::move(start)) {}
  OneShotAwaiter(OneShotAwaiter&&) = default;
  ~OneShotAwaiter() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->abandoned = true;
  }

  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    root_ = h.promise().root;
    if (root_->stopped()) return false;
    st_ = std::make_shared<OneShot<T>>();
    st_->loop = root_->loop;
    st_->frame = h;
    start_(*root_->loop, [st = st_](Slot<T> v) { st->Deliver(std::move(v)); });
    std::lock_guard lock(st_->mu);
    if (st_->value) return false;
    st_->suspended = true;
    return true;
  }
  WaitResult<T> await_resume() {
    if (!st_ || root_->gone()) return kTaskCancelled;
    Slot<T> v = std::move(*st_->value);
    if constexpr (std::is_void_v<T>) {
      return Error();
    } else {
      return WaitResult<T>(std::move(v));
    }
  }

 private:
  Starter<T> start_;
  std::shared_ptr<TaskRoot> root_;
  std::shared_ptr<OneShot<T>> st_;
};

class PauseAwaiter {
 public:
  explicit PauseAwaiter(Duration d) : d_(d) {}
  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    root_ = h.promise().root;
    if (root_->stopped()) {
      cut_ = true;
      return false;
    }
    // Both closures run on the loop; the frame, and this awaiter in it, outlive them.
    timer_ = root_->loop->PostAfter(d_, [this, h] {
      root_->on_cancel = nullptr;
      h.resume();
    });
    root_->on_cancel = [this, h] {
      timer_.Cancel();
      cut_ = true;
      h.resume();
    };
    return true;
  }
  Error await_resume() const {
    if (cut_ || root_->gone()) return kTaskCancelled;
    return Error();
  }

 private:
  Duration d_;
  std::shared_ptr<TaskRoot> root_;
  MainLoop::Handle timer_;
  bool cut_ = false;
};

// Reports the task's cancellation without giving the loop up.
struct CancelCheck {
  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    root_ = h.promise().root;
    return false;
  }
  Error await_resume() const { return root_->stopped() ? kTaskCancelled : Error(); }
  std::shared_ptr<TaskRoot> root_;
};

// A context that ends when the task is cancelled.
struct CancelContextAwaiter {
  bool await_ready() const noexcept { return false; }
  template <TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) noexcept {
    root_ = h.promise().root;
    return false;
  }
  Context await_resume() const;
  std::shared_ptr<TaskRoot> root_;
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;

  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  struct Awaiter {
    std::coroutine_handle<promise_type> child;
    bool await_ready() const noexcept { return false; }
    template <detail::TaskPromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child.promise().root = parent.promise().root;
      child.promise().continuation = parent;
      return child;
    }
    T await_resume() {
      if constexpr (!std::is_void_v<T>) return std::move(*child.promise().value);
    }
  };
  // Runs this task inside the awaiting one, which resumes with its result.
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

 private:
  friend class detail::Promise<T>;
  friend struct detail::TaskAccess;
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;

  void Cancel();
  bool done() const { return root_ && root_->done.load(); }
  // Awaitable: no error once the task has ended (kTaskCancelled when the waiting task
  // is itself stopped first).
  detail::OneShotAwaiter<void> Join() const;

 private:
  friend struct detail::TaskAccess;
  explicit TaskHandle(std::shared_ptr<detail::TaskRoot> r) : root_(std::move(r)) {}
  std::shared_ptr<detail::TaskRoot> root_;
};

// Starts task on loop; its first step runs from the loop's queue, after what is queued.
TaskHandle Spawn(MainLoop& loop, Task<void> task);
TaskHandle Spawn(MainLoop& loop, std::weak_ptr<const void> guard, Task<void> task);

namespace detail {
template <typename F>
inline constexpr bool kSafeInAwait =
    std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::decay_t<F>>;
}  // namespace detail

// Runs a copy of fn() on a worker thread; yields its result (Error for void, a returned
// Result or Error as it is).
template <typename F, typename R = std::invoke_result_t<std::decay_t<F>&>>
detail::OneShotAwaiter<R> Blocking(F&& fn) {
  static_assert(detail::kSafeInAwait<F>, "name a lambda that owns its captures first (GCC 12)");
  auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  return detail::OneShotAwaiter<R>(
      [shared](MainLoop& loop, std::function<void(detail::Slot<R>)> done) {
        loop.Offload([shared, done = std::move(done)] {
          if constexpr (std::is_void_v<R>) {
            (*shared)();
            done(std::monostate());
          } else {
            done((*shared)());
          }
        });
      });
}

// The callback a Completion hands out; may be called on any thread, once (later calls
// are ignored), also before the start function returns.
namespace detail {
template <typename T>
struct DoneOf {
  using type = std::function<void(T)>;
};
template <>
struct DoneOf<void> {
  using type = std::function<void()>;
};
}  // namespace detail
template <typename T>
using Done = typename detail::DoneOf<T>::type;

// start(done) begins some work that calls done with its outcome; yields that outcome.
template <typename T, typename F>
detail::OneShotAwaiter<T> Completion(F&& start) {
  static_assert(detail::kSafeInAwait<F>, "name a lambda that owns its captures first (GCC 12)");
  auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(start));
  return detail::OneShotAwaiter<T>(
      [shared](MainLoop&, std::function<void(detail::Slot<T>)> deliver) {
        if constexpr (std::is_void_v<T>) {
          (*shared)(Done<T>([deliver] { deliver(std::monostate()); }));
        } else {
          (*shared)(Done<T>(std::move(deliver)));
        }
      });
}

// Waits d on the loop's timers; kTaskCancelled when cut short by a cancel.
inline detail::PauseAwaiter Pause(Duration d) { return detail::PauseAwaiter(d); }

// kTaskCancelled once the task is cancelled or its guard has expired.
inline detail::CancelCheck Cancelled() { return {}; }

// A context that ends at once when the task is cancelled (already ended if it was), on
// the thread that cancels: for blocking work that the task hands to another thread, so
// that a cancel cuts its waits short.
inline detail::CancelContextAwaiter CancelContext() { return {}; }

}  // namespace base
