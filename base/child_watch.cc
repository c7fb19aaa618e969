#include "base/child_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace base {

namespace {
// How often a waiter without a pidfd looks at its child.
constexpr int kPollMs = 20;
}  // namespace

bool WatchedChild::running() const {
  std::lock_guard lock(mu_);
  return !status_;
}

std::optional<ExitStatus> WatchedChild::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

Error WatchedChild::Signal(int sig) {
  std::lock_guard lock(mu_);
  // Not reaped yet, since reaping also holds mu_: the pid cannot have been reused.
  if (status_) return ErrnoError("signal", ESRCH);
  return process_->Signal(sig);
}

void WatchedChild::Terminate() { (void)Signal(SIGTERM); }

std::optional<ExitStatus> WatchedChild::WaitFor(Duration timeout) const {
  std::unique_lock lock(mu_);
  ended_.wait_for(lock, timeout, [this] { return status_.has_value(); });
  return status_;
}

ChildWatcher::ChildWatcher() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildWatcher::~ChildWatcher() {
  std::list<Waiter> waiters;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    waiters.swap(waiters_);
  }
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
  for (auto& w : waiters) w.thread.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

Result<std::shared_ptr<WatchedChild>> ChildWatcher::Start(const Command& cmd, OnExit on_exit) {
  auto process = Process::Start(cmd);
  if (!process.ok()) return process.error();
  std::shared_ptr<WatchedChild> child(new WatchedChild(std::move(*process)));
  std::lock_guard lock(mu_);
  // Threads of children that have ended are joined here, so they do not pile up.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->done) {
      it->thread.join();
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  Waiter& w = waiters_.emplace_back();
  w.thread = std::thread([this, child, on_exit = std::move(on_exit), self = &w]() mutable {
    Wait(std::move(child), std::move(on_exit), self);
  });
  return child;
}

void ChildWatcher::Wait(std::shared_ptr<WatchedChild> child, OnExit on_exit, Waiter* self) {
  const int pidfd = child->process_->pidfd();
  std::optional<ExitStatus> status;
  for (;;) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int n = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : kPollMs);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    std::lock_guard lock(child->mu_);
    auto reaped = child->process_->TryWait();
    if (!reaped.ok()) break;
    if (*reaped) {
      status = **reaped;
      child->status_ = status;
      child->ended_.notify_all();
      break;
    }
  }
  if (!status) {
    // Stopping (or a failed wait): the child is left running and no longer reaped here.
    std::lock_guard lock(child->mu_);
    if (!child->status_) child->process_->Release();
  } else if (on_exit) {
    on_exit(*status);
  }
  std::lock_guard lock(mu_);
  self->done = true;
}

}  // namespace base
