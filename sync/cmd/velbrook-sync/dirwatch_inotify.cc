#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "sync/cmd/velbrook-sync/dirwatch.h"

namespace velbrook::synccli {
namespace {

class InotifyWatcher : public DirWatcher {
 public:
  InotifyWatcher(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
  ~InotifyWatcher() override { ::close(fd_); }
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  base::Result<std::optional<DirEvent>> Next(base::Clock::time_point deadline) override {
    while (pending_.empty()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
      if (left.count() <= 0) return std::optional<DirEvent>();
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (r < 0 && errno != EINTR) return base::ErrnoError("watch: poll", errno);
      if (r > 0) VB_RETURN_IF_ERROR(Fill());
    }
    DirEvent ev = std::move(pending_.front());
    pending_.pop_front();
    return std::optional<DirEvent>(std::move(ev));
  }

 private:
  base::Error Fill() {
    alignas(inotify_event) char buf[64 * 1024];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return base::Error();
      return base::ErrnoError("watch: read", errno);
    }
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      p += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        pending_.push_back({dir_, DirOp::kOverflow});
        continue;
      }
      if (e->len == 0) continue;  // the directory itself
      std::string path = dir_ + "/" + e->name;
      auto add = [&](uint32_t bits, DirOp op) {
        if (e->mask & bits) pending_.push_back({path, op});
      };
      add(IN_CREATE | IN_MOVED_TO, DirOp::kCreate);
      add(IN_MODIFY | IN_CLOSE_WRITE, DirOp::kWrite);
      add(IN_MOVED_FROM, DirOp::kRename);
      add(IN_DELETE, DirOp::kRemove);
    }
    return base::Error();
  }

  int fd_;
  std::string dir_;
  std::deque<DirEvent> pending_;
};

}  // namespace

base::Result<std::unique_ptr<DirWatcher>> WatchDir(const std::string& dir) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::ErrnoError("watch: inotify", errno);
  uint32_t mask =
      IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
  if (::inotify_add_watch(fd, dir.c_str(), mask) < 0) {
    base::Error e = base::ErrnoError(fmt::format("watch {}", dir), errno);
    ::close(fd);
    return e;
  }
  return std::unique_ptr<DirWatcher>(std::make_unique<InotifyWatcher>(fd, dir));
}

}  // namespace velbrook::synccli
