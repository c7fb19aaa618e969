// The watcher's platform on Linux: one inotify instance per watcher, one watch per
// directory of the tree, added as directories appear.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "sync/internal/watch/platform.h"
#include "sync/internal/watch/watch.h"

namespace velbrook::watch {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                           IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                           IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr size_t kReadBuffer = 64 * 1024 + sizeof(inotify_event) + NAME_MAX + 1;
// How long the second half of a rename may lag behind the first across reads.
constexpr int kPairWaitMs = 2;
// How often a vanished root is looked for again.
constexpr base::Duration kRootRecheck = 1s;
// inotify delivers at once; this covers a rename's pairing wait and the poll wake-up.
constexpr base::Duration kLatency = 5ms;

class ownedFd {
 public:
  explicit ownedFd(int fd = -1) : fd_(fd) {}
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir).append("/").append(name);
  return out;
}

// rel is prefix or lies below it ("" is above everything).
bool Under(std::string_view rel, std::string_view prefix) {
  if (prefix.empty() || rel == prefix) return true;
  return rel.size() > prefix.size() && rel.starts_with(prefix) && rel[prefix.size()] == '/';
}

rawEvent Plain(std::string rel) {
  rawEvent e;
  e.rel = std::move(rel);
  return e;
}

rawEvent RescanOf(std::string rel) {
  rawEvent e;
  e.rel = std::move(rel);
  e.rescan = true;
  return e;
}

std::string Resolve(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  std::free(real);
  return out;
}

class inotifyPlatform final : public platform {
 public:
  inotifyPlatform(std::string root, Options opts, int in, int wake)
      : root_(std::move(root)),
        realRoot_(Resolve(root_)),
        opts_(std::move(opts)),
        in_(in),
        wake_(wake) {}

  // Watches the tree. A root that cannot be watched yet is treated as vanished, so it is
  // armed once it appears; scans still work meanwhile.
  void Start() {
    std::lock_guard lock(walkMu_);
    (void)addTree("", nullptr);
    if (rootWd_ < 0) {
      rootGone_ = true;
      lastRootCheck_ = base::Clock::now();
    }
  }

  base::Error AddDir(std::string_view dir) override {
    std::lock_guard lock(walkMu_);
    std::string rel(dir == "." ? std::string_view() : dir);
    return addTree(rel, nullptr);
  }

  base::Error Close() override {
    std::lock_guard lock(stateMu_);
    if (closed_) return {};
    closed_ = true;
    stopping_.store(true);
    if (running_) {
      wake();  // Run closes the descriptors once it has stopped polling them
    } else {
      in_.reset();
      wake_.reset();
    }
    return {};
  }

  base::Duration Latency() const override { return kLatency; }

  bool Idle() override {
    // Run reads and handles under walkMu_: once it is ours, nothing read is still
    // being handled, and the queue's size tells what is still unread.
    std::lock_guard lock(walkMu_);
    if (pendingFrom_) return false;
    std::lock_guard state(stateMu_);
    if (closed_) return false;
    int queued = 0;
    return ::ioctl(in_.get(), FIONREAD, &queued) == 0 && queued == 0;
  }

  void Run(const base::Context& ctx,
           const std::function<void(const rawEvent&)>& callback) override {
    {
      std::lock_guard lock(stateMu_);
      if (closed_) return;
      running_ = true;
    }
    {
      base::Context::Registration reg = ctx.OnDone([this] { wake(); });
      loop(ctx, callback);
    }
    std::lock_guard lock(stateMu_);
    running_ = false;
    if (closed_) {
      in_.reset();
      wake_.reset();
    }
  }

 private:
  using emitFn = std::function<void(const rawEvent&)>;

  void wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_.get(), &one, sizeof one);
    (void)n;  // a full counter still wakes the poll
  }

  std::string absPath(std::string_view rel) const {
    return rel.empty() ? realRoot_ : Join(realRoot_, rel);
  }

  bool skipped(std::string_view rel) const { return !rel.empty() && opts_.Skip && opts_.Skip(rel); }

  void loop(const base::Context& ctx, const emitFn& emit) {
    struct alignas(inotify_event) readBuffer {
      char data[kReadBuffer];
    };
    auto buf = std::make_unique<readBuffer>();
    while (!ctx.done() && !stopping_.load()) {
      int timeout = -1;
      {
        std::lock_guard lock(walkMu_);
        if (pendingFrom_) {
          timeout = kPairWaitMs;
        } else if (rootGone_) {
          auto left = lastRootCheck_ + kRootRecheck - base::Clock::now();
          timeout = static_cast<int>(
              std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
      }
      pollfd fds[2] = {{in_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) break;
      if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t v;
        ssize_t r = ::read(wake_.get(), &v, sizeof v);
        (void)r;
        continue;  // the loop condition decides
      }
      std::lock_guard lock(walkMu_);
      if (n > 0 && (fds[0].revents & POLLIN)) {
        ssize_t len = ::read(in_.get(), buf->data, kReadBuffer);
        if (len > 0) process(buf->data, static_cast<size_t>(len), emit);
      } else if (n == 0 && pendingFrom_) {
        resolveFrom(emit);
      }
      if (rootGone_ && base::Clock::now() - lastRootCheck_ >= kRootRecheck) rearm(emit);
    }
  }

  void process(const char* buf, size_t len, const emitFn& emit) {
    std::unordered_set<std::string> modified;  // repeated modifies of one name collapse
    for (size_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += sizeof(inotify_event) + ev->len;
      handleOne(*ev, modified, emit);
    }
  }

  void handleOne(const inotify_event& ev, std::unordered_set<std::string>& modified,
                 const emitFn& emit) {
    // A rename's halves are queued back to back: anything else first means the source
    // left the tree. Resolving it before this event keeps a moved-out directory's
    // events from being reported under its old path.
    if (pendingFrom_ && !((ev.mask & IN_MOVED_TO) && ev.cookie == pendingFrom_->cookie)) {
      resolveFrom(emit);
    }
    if (ev.mask & IN_Q_OVERFLOW) {
      if (rootGone_) return;
      replaceTree("", "");  // watches for whatever appeared unseen, none for what went
      if (rootWd_ < 0) {
        rootGone(emit);
        return;
      }
      emit(RescanOf(""));
      return;
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) return;  // a watch already dropped
    if (ev.mask & IN_IGNORED) {
      bool root = ev.wd == rootWd_;
      dirs_.erase(it);
      if (root) rootGone(emit);
      return;
    }
    if (ev.wd == rootWd_ && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
      rootGone(emit);
      return;
    }
    if (ev.mask & IN_UNMOUNT) {
      emit(RescanOf(it->second));
      return;
    }
    // Events of a watched directory itself come from its parent's watch (or, for the
    // root, are of no interest).
    if (ev.len == 0 || (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) return;

    const std::string_view name(ev.name, strnlen(ev.name, ev.len));
    // A file under a temporary name is of no interest until it is renamed (the local
    // pipeline skips such names); the rename itself is still reported.
    if (!(ev.mask & (IN_ISDIR | IN_MOVED_FROM | IN_MOVED_TO)) && IsTempName(name)) return;
    std::string rel = Join(it->second, name);
    const bool pairs = pendingFrom_.has_value();  // only its destination gets here with it

    if (ev.mask & IN_MOVED_FROM) {
      pendingFrom_ = moveFrom{ev.cookie, std::move(rel), (ev.mask & IN_ISDIR) != 0};
      return;
    }
    if (ev.mask & IN_MOVED_TO) {
      if (pairs) {
        moveFrom src = std::move(*pendingFrom_);
        pendingFrom_.reset();
        emitSource(src.rel, src.isDir, emit);
        if (!src.isDir && !(ev.mask & IN_ISDIR)) {
          // A file renamed within the tree, as every placement is: the event says what
          // it is, and its consumer looks at it anyway.
          rawEvent e = Plain(std::move(rel));
          e.from = std::move(src.rel);
          e.created = true;
          emit(e);
          return;
        }
        arrived(rel, src.isDir ? &src.rel : nullptr, src.rel, emit);
      } else {
        arrived(rel, nullptr, "", emit, true);
      }
      return;
    }
    if (ev.mask & IN_CREATE) {
      arrived(rel, nullptr, "", emit);
      return;
    }
    if (ev.mask == IN_MODIFY && !modified.insert(rel).second) return;
    emit(Plain(std::move(rel)));
  }

  // rel was created or moved in (from names the rename source, empty otherwise; movedIn
  // when the source is outside the tree); a directory moved from oldDir keeps its
  // watches under the new name.
  void arrived(const std::string& rel, const std::string* oldDir, std::string_view from,
               const emitFn& emit, bool movedIn = false) {
    struct stat st;
    bool exists = ::lstat(absPath(rel).c_str(), &st) == 0;
    bool isDir = exists && S_ISDIR(st.st_mode);
    if (oldDir) {
      replaceTree(*oldDir, isDir ? std::optional<std::string>(rel) : std::nullopt);
    } else if (isDir) {
      addTree(rel, nullptr);
    }
    rawEvent e = Plain(rel);
    e.from = std::string(from);
    e.isDir = isDir;
    e.created = exists;
    e.movedIn = movedIn && exists;
    emit(e);
  }

  // An unpaired rename source: gone from the tree, as a plain change.
  void resolveFrom(const emitFn& emit) {
    moveFrom src = std::move(*pendingFrom_);
    pendingFrom_.reset();
    if (src.isDir) replaceTree(src.rel, std::nullopt);
    emitSource(src.rel, src.isDir, emit);
  }

  // A rename's source as a plain change; a file under a temporary name, which nothing
  // journals, goes unreported, as its other events do.
  static void emitSource(const std::string& rel, bool isDir, const emitFn& emit) {
    if (!isDir && IsTempName(rel)) return;
    emit(Plain(rel));
  }

  // Watches every directory of the subtree at rel that Skip allows. Adding a watch that
  // exists gives its descriptor again, which is then mapped to its current path. The
  // error is that of rel itself.
  base::Error addTree(const std::string& rel, std::unordered_set<int>* touched) {
    base::Error first;
    std::vector<std::string> stack{rel};
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      if (skipped(dir)) continue;
      std::string path = absPath(dir);
      int wd = ::inotify_add_watch(in_.get(), path.c_str(), kMask);
      if (wd < 0) {
        int err = errno;
        if (err == ENOSPC) warnNoSpace(path);
        if (dir == rel) first = base::ErrnoError(fmt::format("watch {}", path), err);
        continue;
      }
      dirs_[wd] = dir;
      if (dir.empty()) rootWd_ = wd;
      if (touched) touched->insert(wd);
      DIR* d = ::opendir(path.c_str());
      if (!d) continue;
      while (dirent* ent = ::readdir(d)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = ent->d_type == DT_DIR;
        if (ent->d_type == DT_UNKNOWN) {
          struct stat st;
          isDir = ::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
        }
        if (isDir) stack.push_back(Join(dir, name));
      }
      ::closedir(d);
    }
    return first;
  }

  // Moves the watches of the subtree at oldRel to newRel (walking it again) or, without
  // newRel, drops them.
  void replaceTree(const std::string& oldRel, const std::optional<std::string>& newRel) {
    std::unordered_set<int> touched;
    if (newRel) addTree(*newRel, &touched);
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (!touched.contains(it->first) && Under(it->second, oldRel)) {
        ::inotify_rm_watch(in_.get(), it->first);
        if (it->first == rootWd_) rootWd_ = -1;
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rootGone(const emitFn& emit) {
    if (rootGone_) return;
    if (pendingFrom_) resolveFrom(emit);
    replaceTree("", std::nullopt);
    rootWd_ = -1;
    rootGone_ = true;
    lastRootCheck_ = base::Clock::now();
    emit(RescanOf(""));
  }

  // Once the root exists again, watch it afresh and ask for a rescan.
  void rearm(const emitFn& emit) {
    lastRootCheck_ = base::Clock::now();
    std::string real = Resolve(root_);
    struct stat st;
    if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    realRoot_ = real;
    addTree("", nullptr);
    if (rootWd_ < 0) return;
    rootGone_ = false;
    emit(RescanOf(""));
  }

  void warnNoSpace(const std::string& dir) {
    if (warnedNoSpace_) return;
    warnedNoSpace_ = true;
    opts_.Log.Warn("inotify watch limit reached; raise fs.inotify.max_user_watches",
                   {{"dir", dir}});
  }

  struct moveFrom {
    uint32_t cookie;
    std::string rel;
    bool isDir;
  };

  const std::string root_;
  std::string realRoot_;  // walkMu_
  const Options opts_;
  ownedFd in_, wake_;

  std::mutex walkMu_;                          // guards the fields below, up to stateMu_
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> relative directory
  int rootWd_ = -1;
  bool rootGone_ = false;
  base::Clock::time_point lastRootCheck_;
  bool warnedNoSpace_ = false;
  std::optional<moveFrom> pendingFrom_;  // a rename source waiting for its destination

  std::mutex stateMu_;  // guards closed_, running_ and the closing of the descriptors
  bool closed_ = false;
  bool running_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace

base::Result<std::unique_ptr<platform>> newPlatform(std::string root, const Options& options) {
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return base::ErrnoError("watch: inotify", errno);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(in);
    return base::ErrnoError("watch: eventfd", err);
  }
  auto p = std::make_unique<inotifyPlatform>(std::move(root), options, in, wake);
  p->Start();
  return std::unique_ptr<platform>(std::move(p));
}

}  // namespace velbrook::watch
