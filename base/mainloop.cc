#include "base/mainloop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace base {

struct MainLoop::Handle::State {
  MainLoop* loop = nullptr;
  bool delayed = false;
  // Set by the run or the cancel, whichever comes first.
  std::atomic<bool> done = false;
};

MainLoop::MainLoop(Timers& timers)
    : timers_(timers),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      loop_thread_(std::this_thread::get_id()) {}

MainLoop::~MainLoop() {
  mailbox_.Close();
  while (mailbox_.TryNext()) {
  }
  std::vector<uint64_t> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [state, id] : delayed_) ids.push_back(id);
    delayed_.clear();
  }
  for (uint64_t id : ids) {
    if (id != 0) timers_.Cancel(id);
  }
  workers_.Wait();
  while (mailbox_.TryNext()) {
  }
  auto owned = std::move(owned_);
  owned_.clear();
  for (auto& [key, destroy] : owned) destroy();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void MainLoop::Enqueue(std::function<void()> fn) {
  if (!mailbox_.Enqueue(std::move(fn)) || wake_fd_ < 0) return;
  // Counted after the closure is queued, so RunDue never waits for one it was told of.
  uint64_t one = 1;
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void MainLoop::Handle::Cancel() {
  if (!state_) return;
  state_->done.store(true);
  if (!state_->delayed) return;
  MainLoop* loop = state_->loop;
  uint64_t id = 0;
  {
    std::lock_guard lock(loop->mu_);
    auto it = loop->delayed_.find(state_.get());
    if (it == loop->delayed_.end()) return;
    id = it->second;
    loop->delayed_.erase(it);
  }
  // An id of 0 means the timer is being set right now; its closure finds done set.
  if (id != 0) loop->timers_.Cancel(id);
}

MainLoop::Handle MainLoop::Post(std::function<void()> fn) {
  auto st = std::make_shared<Handle::State>();
  st->loop = this;
  Enqueue([st, fn = std::move(fn)] {
    if (!st->done.exchange(true)) fn();
  });
  return Handle(st);
}

MainLoop::Handle MainLoop::PostAfter(Duration d, std::function<void()> fn) {
  auto st = std::make_shared<Handle::State>();
  st->loop = this;
  st->delayed = true;
  {
    std::lock_guard lock(mu_);
    delayed_[st.get()] = 0;
  }
  uint64_t id = timers_.After(d, [this, st, fn = std::move(fn)]() mutable {
    {
      std::lock_guard lock(mu_);
      delayed_.erase(st.get());
    }
    Enqueue([st, fn = std::move(fn)] {
      if (!st->done.exchange(true)) fn();
    });
  });
  std::lock_guard lock(mu_);
  if (auto it = delayed_.find(st.get()); it != delayed_.end()) it->second = id;
  return Handle(st);
}

void MainLoop::Offload(std::function<void()> fn) { workers_.Go(std::move(fn)); }

void MainLoop::JoinWorkers() { workers_.Wait(); }

void MainLoop::Run() {
  loop_thread_.store(std::this_thread::get_id());
  while (auto fn = mailbox_.Next()) {
    fn();
    if (quit_) {
      quit_ = false;
      return;
    }
  }
}

size_t MainLoop::RunUntilIdle() {
  loop_thread_.store(std::this_thread::get_id());
  size_t n = 0;
  while (auto fn = mailbox_.TryNext()) {
    fn();
    ++n;
  }
  quit_ = false;
  return n;
}

size_t MainLoop::RunDue() {
  loop_thread_.store(std::this_thread::get_id());
  uint64_t due = 0;
  if (wake_fd_ < 0 || read(wake_fd_, &due, sizeof due) != sizeof due) return 0;
  size_t n = 0;
  for (; n < due; ++n) {
    auto fn = mailbox_.TryNext();
    if (!fn) break;
    fn();
  }
  quit_ = false;
  return n;
}

void MainLoop::Quit() {
  Enqueue([this] { quit_ = true; });
}

void MainLoop::AddExitHook(std::function<void()> fn) { exit_hooks_.push_back(std::move(fn)); }

void MainLoop::RunExitHooks() {
  while (!exit_hooks_.empty()) {
    auto hooks = std::exchange(exit_hooks_, {});
    for (auto& hook : hooks) hook();
  }
}

void MainLoop::Own(const void* key, std::function<void()> destroy) {
  owned_[key] = std::move(destroy);
}

void MainLoop::Disown(const void* key) { owned_.erase(key); }

}  // namespace base
