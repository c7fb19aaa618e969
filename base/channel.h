// Channel<T>: a bounded queue between tasks.
//
// Send blocks while the queue is full, Recv while it is empty; both also end when
// the caller's context ends or the channel is closed. After Close, Recv drains what
// is queued and then reports kChannelClosed. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/result.h"

namespace base {

extern const Error kChannelClosed;  // "channel closed"

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // kChannelClosed once closed, ctx's error when it ends first.
  Error Send(const Context& ctx, T value) {
    Context::Registration reg;  // destroyed after the lock is released
    std::unique_lock lock(mu_);
    if (!closed_ && queue_.size() < capacity_) return Push(lock, std::move(value));
    reg = WakeOn(ctx);
    for (;;) {
      if (closed_) return kChannelClosed;
      if (queue_.size() < capacity_) return Push(lock, std::move(value));
      if (Error e = ctx.err()) return e;
      not_full_.wait(lock);
    }
  }

  // False when full or closed.
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    Push(lock, std::move(value));
    return true;
  }

  Result<T> Recv(const Context& ctx) {
    Context::Registration reg;  // destroyed after the lock is released
    std::unique_lock lock(mu_);
    if (!queue_.empty()) return Pop(lock);
    reg = WakeOn(ctx);
    for (;;) {
      if (!queue_.empty()) return Pop(lock);
      if (closed_) return kChannelClosed;
      if (Error e = ctx.err()) return e;
      not_empty_.wait(lock);
    }
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return Pop(lock);
  }

  // Idempotent. Wakes every blocked Send and Recv.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  Error Push(std::unique_lock<std::mutex>&, T value) {
    queue_.push_back(std::move(value));
    not_empty_.notify_one();
    return Error();
  }
  T Pop(std::unique_lock<std::mutex>&) {
    T v = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    return v;
  }
  // Registers a wake-up of all waiters when ctx ends. Called with mu_ held; the
  // callback takes mu_ so that a waiter cannot miss it between its check and wait.
  Context::Registration WakeOn(const Context& ctx) {
    if (!ctx.can_end()) return {};
    mu_.unlock();
    auto reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      not_full_.notify_all();
      not_empty_.notify_all();
    });
    mu_.lock();
    return reg;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace base
