#include "mesh/menubar/auth_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace mesh::menubar {

// What the posted closures share with the watch: cleared when the watch goes away, so a
// closure still queued does nothing.
struct AuthWatch::Shared {
  std::mutex mu;
  std::function<void()> on_event;  // guarded by mu
};

std::unique_ptr<AuthWatch> AuthWatch::Open(base::MainLoop& loop, const std::string& folder,
                                           std::function<void()> on_event) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return nullptr;
  if (::inotify_add_watch(fd, folder.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
    ::close(fd);
    return nullptr;
  }
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<AuthWatch>(new AuthWatch(fd, stop_fd, loop, std::move(on_event)));
}

AuthWatch::AuthWatch(int fd, int stop_fd, base::MainLoop& loop, std::function<void()> on_event)
    : fd_(fd), stop_fd_(stop_fd), shared_(std::make_shared<Shared>()) {
  shared_->on_event = std::move(on_event);
  thread_ = std::thread([this, &loop] {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      Read();
      loop.Post([shared = shared_] {
        std::function<void()> fn;
        {
          std::lock_guard lock(shared->mu);
          fn = shared->on_event;
        }
        if (fn) fn();
      });
    }
  });
}

void AuthWatch::Read() {
  alignas(inotify_event) char buf[4096];
  while (::read(fd_, buf, sizeof buf) > 0) {
  }
}

AuthWatch::~AuthWatch() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->on_event = nullptr;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
  ::close(fd_);
}

}  // namespace mesh::menubar
