#include "sync/internal/apply/apply.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/crypto.h"

namespace velbrook::apply {

const base::Error kDestinationExists = base::Error::New("destination exists");

namespace {

mode_t FileMode(bool executable) { return executable ? 0755 : 0644; }

int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void SetTimes(int fd, int64_t mtime_ns) {
  if (mtime_ns <= 0) return;
  struct timespec ts;
  ts.tv_sec = mtime_ns / 1000000000;
  ts.tv_nsec = mtime_ns % 1000000000;
  struct timespec times[2] = {ts, ts};
  futimens(fd, times);  // failure ignored: the content is what matters
}

std::string JoinPath(const std::string& root, std::string_view rel) {
  std::string out = root;
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Removes name inside dir and, for a directory, everything below it. Links are
// removed, never followed. A missing entry is no error.
base::Error RemoveAt(int dir, const std::string& name) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::ErrnoError(fmt::format("stat {}", name), errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::ErrnoError(fmt::format("remove {}", name), errno);
    }
    return {};
  }
  int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError(fmt::format("open {}", name), errno);
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return base::ErrnoError(fmt::format("open {}", name), errno);
  }
  std::vector<std::string> children;
  while (struct dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") children.emplace_back(n);
  }
  base::Error err;
  for (const std::string& child : children) {
    err = RemoveAt(dirfd(d), child);
    if (err) break;
  }
  closedir(d);
  if (err) return base::Wrap(err, name);
  if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::ErrnoError(fmt::format("remove {}", name), errno);
  }
  return {};
}

// Clears a directory or link at name so that a rename can put a file there.
base::Error ClearForFile(int dir, const std::string& name) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return RemoveAt(dir, name);
  return {};
}

base::Result<int64_t> MtimeAt(int dir, const std::string& name, struct stat* out = nullptr) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::ErrnoError(fmt::format("stat {}", name), errno);
  }
  if (out) *out = st;
  return MtimeNs(st);
}

// A name for a new temporary file: a random key of the process, drawn once, mixed with
// a count, so that names are neither repeated nor guessed.
base::Result<std::string> TempName() {
  static const base::Result<std::string> key = base::RandomBytes(8);
  static std::atomic<uint64_t> count{0};
  if (!key.ok()) return key.error();
  uint64_t k = 0;
  for (unsigned char c : *key) k = k << 8 | c;
  // splitmix64's finaliser: each count gives a different, evenly spread value.
  uint64_t z = k + 0x9e3779b97f4a7c15 * (count.fetch_add(1, std::memory_order_relaxed) + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  z ^= z >> 31;
  return fmt::format("{}{:016x}", kTempPrefix, z);
}

// Creates a new temporary file in dir, the parent of rel (cleaned), for target; gone,
// when given, tells whether dir no longer exists.
base::Result<TempFile> CreateTemp(const std::string& root, std::shared_ptr<const Fd> dir,
                                  std::string_view rel, const std::string& target,
                                  bool* gone = nullptr) {
  for (;;) {
    auto name = TempName();
    if (!name.ok()) return base::Wrapf(name.error(), "create temp for {}", rel);
    int fd =
        openat(dir->get(), name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (gone) *gone = errno == ENOENT;
      return base::ErrnoError(fmt::format("create temp for {}", rel), errno);
    }
    std::string_view folder = DirOf(rel);
    std::string path = JoinPath(root, folder.empty() ? *name : fmt::format("{}/{}", folder, *name));
    return TempFile(std::move(dir), std::move(*name), std::move(path), Fd(fd), target);
  }
}

base::Result<TempFile> CreateTemp(const std::string& root, Resolver::Parent& p) {
  return CreateTemp(root, std::make_shared<const Fd>(std::move(p.dir)), p.rel, p.name);
}

bool IsRootPath(std::string_view rel) {
  auto clean = CleanRel(rel);
  return clean.ok() && *clean == ".";
}

}  // namespace

TempFile::TempFile(std::shared_ptr<const Fd> dir, std::string name, std::string path, Fd file,
                   std::string target)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_(std::move(path)),
      file_(std::move(file)),
      target_(std::move(target)) {}

TempFile::~TempFile() {
  if (!released_ && dir_ && dir_->valid()) unlinkat(dir_->get(), name_.c_str(), 0);
}

base::Error TempFile::Close() {
  if (!file_.valid()) return {};
  int rc = close(file_.release());
  if (rc != 0) return base::ErrnoError(fmt::format("close {}", path_), errno);
  return {};
}

base::Result<int64_t> Writer::WriteFile(std::string_view rel, std::string_view content,
                                        bool executable, int64_t mtime_ns) {
  auto tmp = StageFile(rel, content, executable, mtime_ns);
  if (!tmp.ok()) return tmp.error();
  if (fsync(tmp->fd()) != 0) return base::ErrnoError(fmt::format("write {}: sync", rel), errno);
  return Place(rel, *tmp);
}

base::Result<TempFile> Writer::StageFile(std::string_view rel, std::string_view content,
                                         bool executable, int64_t mtime_ns, Folders* folders) {
  auto ctx = [&] { return fmt::format("write {}", rel); };
  auto tmp = [&]() -> base::Result<TempFile> {
    if (folders == nullptr) {
      VB_ASSIGN_OR_RETURN(Resolver::Parent parent, resolver_.OpenParent(rel, true));
      return CreateTemp(Root(), parent);
    }
    VB_ASSIGN_OR_RETURN(Folders::Parent parent, folders->Open(rel));
    bool gone = false;
    auto made = CreateTemp(Root(), parent.dir, parent.rel, parent.name, &gone);
    if (!gone) return made;
    // The folder was removed since the group opened it: walked to, and made, again.
    folders->Forget(parent);
    VB_ASSIGN_OR_RETURN(parent, folders->Open(rel));
    return CreateTemp(Root(), parent.dir, parent.rel, parent.name);
  }();
  if (!tmp.ok()) return base::Wrap(tmp.error(), ctx());
  base::Error err = WriteAll(tmp->fd(), content);
  if (!err && fchmod(tmp->fd(), FileMode(executable)) != 0) err = base::ErrnoError("chmod", errno);
  if (!err) SetTimes(tmp->fd(), mtime_ns);
  if (err) return base::Wrap(err, ctx());  // the temporary file goes with tmp
  return tmp;
}

base::Result<int64_t> Writer::Place(std::string_view rel, TempFile& tmp, struct stat* placed) {
  auto ctx = [&] { return fmt::format("write {}", rel); };
  base::Error err = tmp.Close();
  const int dir = tmp.dirFd();
  // The rename replaces a file or a link itself; only a directory there is cleared first.
  auto move = [&] { return renameat(dir, tmp.name().c_str(), dir, tmp.target().c_str()) == 0; };
  if (!err && !move()) {
    const int moveErr = errno;
    if (moveErr != EISDIR) {
      err = base::ErrnoError("rename", moveErr);
    } else {
      err = ClearForFile(dir, tmp.target());
      if (!err && !move()) err = base::ErrnoError("rename", errno);
    }
  }
  if (err) return base::Wrap(err, ctx());
  tmp.Release();
  auto mtime = MtimeAt(dir, tmp.target(), placed);
  if (!mtime.ok()) return base::Wrap(mtime.error(), ctx());
  return mtime;
}

base::Result<int64_t> Writer::WriteFileFrom(std::string_view rel, const std::string& staged,
                                            bool executable, int64_t mtime_ns) {
  auto ctx = [&] { return fmt::format("write {}", rel); };
  auto parent = resolver_.OpenParent(rel, true);
  if (!parent.ok()) return base::Wrap(parent.error(), ctx());
  Resolver::Parent& p = *parent;

  Fd file(open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return base::ErrnoError(fmt::format("{}: open {}", ctx(), staged), errno);
  struct stat st;
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Errorf("{}: staged {} is not a regular file", ctx(), staged);
  }
  if (fchmod(file.get(), FileMode(executable)) != 0) {
    return base::ErrnoError(fmt::format("{}: chmod {}", ctx(), staged), errno);
  }
  SetTimes(file.get(), mtime_ns);
  file.Reset();
  if (base::Error err = ClearForFile(p.dir.get(), p.name)) return base::Wrap(err, ctx());
  if (renameat(AT_FDCWD, staged.c_str(), p.dir.get(), p.name.c_str()) != 0) {
    return base::ErrnoError(fmt::format("{}: rename {}", ctx(), staged), errno);
  }
  auto mtime = MtimeAt(p.dir.get(), p.name);
  if (!mtime.ok()) return base::Wrap(mtime.error(), ctx());
  return mtime;
}

base::Result<TempFile> Writer::StageTemp(std::string_view rel) {
  auto parent = resolver_.OpenParent(rel, true);
  if (!parent.ok()) return base::Wrapf(parent.error(), "stage {}", rel);
  auto tmp = CreateTemp(Root(), *parent);
  if (!tmp.ok()) return base::Wrapf(tmp.error(), "stage {}", rel);
  return tmp;
}

base::Error Writer::Mkdir(std::string_view rel) {
  if (IsRootPath(rel)) return {};
  auto parent = resolver_.OpenParent(rel, true);
  if (!parent.ok()) return base::Wrapf(parent.error(), "mkdir {}", rel);
  Resolver::Parent& p = *parent;
  struct stat st;
  if (fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    if (unlinkat(p.dir.get(), p.name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::ErrnoError(fmt::format("mkdir {}: remove", rel), errno);
    }
  }
  if (mkdirat(p.dir.get(), p.name.c_str(), 0755) != 0) {
    if (errno == EEXIST) return {};
    return base::ErrnoError(fmt::format("mkdir {}", rel), errno);
  }
  Fd made(openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made.valid()) fchmod(made.get(), 0755);
  return {};
}

base::Error Writer::Symlink(std::string_view rel, std::string_view target) {
  if (target.find('\0') != std::string_view::npos) {
    return base::Wrapf(kInvalidPath, "symlink {}: target", rel);
  }
  auto parent = resolver_.OpenParent(rel, true);
  if (!parent.ok()) return base::Wrapf(parent.error(), "symlink {}", rel);
  Resolver::Parent& p = *parent;

  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string tmp = fmt::format("{}{}", kTempPrefix,
                                std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  const std::string target_text(target);
  int rc;
  do {
    rc = symlinkat(target_text.c_str(), p.dir.get(), tmp.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::ErrnoError(fmt::format("symlink {} {}", target_text, tmp), errno);

  base::Error err;
  struct stat st;
  if (fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    err = RemoveAt(p.dir.get(), p.name);
  }
  if (!err && renameat(p.dir.get(), tmp.c_str(), p.dir.get(), p.name.c_str()) != 0) {
    err = base::ErrnoError("rename", errno);
  }
  if (err) {
    unlinkat(p.dir.get(), tmp.c_str(), 0);
    return base::Wrapf(err, "symlink {}", rel);
  }
  return {};
}

base::Error Writer::Remove(std::string_view rel) {
  auto parent = resolver_.OpenParent(rel, false);
  if (!parent.ok()) {
    if (base::Is(parent.error(), kNotExist)) return {};
    return base::Wrapf(parent.error(), "remove {}", rel);
  }
  return base::Wrapf(RemoveAt(parent->dir.get(), parent->name), "remove {}", rel);
}

base::Error Writer::Rename(std::string_view from, std::string_view to, Replace replace) {
  auto ctx = [&] { return fmt::format("rename {} {}", from, to); };
  auto src = resolver_.OpenParent(from, false);
  if (!src.ok()) return base::Wrap(src.error(), ctx());
  auto dst = resolver_.OpenParent(to, true);
  if (!dst.ok()) return base::Wrap(dst.error(), ctx());
  const int sd = src->dir.get(), dd = dst->dir.get();
  const char *sn = src->name.c_str(), *dn = dst->name.c_str();
  int rc;
  if (replace == Replace::kChecked) {
    rc = renameat(sd, sn, dd, dn);
  } else {
    rc = renameat2(sd, sn, dd, dn, RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system without the flag: the check and the move are two steps there.
      struct stat st;
      if (fstatat(dd, dn, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return base::Wrap(kDestinationExists, ctx());
      }
      rc = renameat(sd, sn, dd, dn);
    }
  }
  if (rc != 0) {
    if (errno == ENOENT) return base::Wrap(kNotExist, ctx());
    if (errno == EEXIST) return base::Wrap(kDestinationExists, ctx());
    return base::ErrnoError(ctx(), errno);
  }
  return {};
}

void Writer::Chmod(std::string_view rel, bool executable) {
  auto parent = resolver_.OpenParent(rel, false);
  if (!parent.ok()) return;
  // Refuses a link instead of changing what it points to.
  fchmodat(parent->dir.get(), parent->name.c_str(), FileMode(executable), AT_SYMLINK_NOFOLLOW);
}

namespace {

// Walks dir (which it owns) in lexical order, deleting leftover temporary files.
int CleanDir(int fd, const std::string& rel, const SkipFunc& skip) {
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return 0;
  }
  // The entry's type from the directory itself; a stat only where the file system
  // leaves it unknown (a start walks every file of the root here).
  std::vector<std::pair<std::string, unsigned char>> names;
  while (struct dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n, e->d_type);
  }
  std::sort(names.begin(), names.end());
  int removed = 0;
  for (const auto& [name, type] : names) {
    bool isDir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isDir = S_ISDIR(st.st_mode);
    }
    if (isDir) {
      std::string sub = rel.empty() ? name : rel + "/" + name;
      if (skip && skip(sub)) continue;
      int child = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) removed += CleanDir(child, sub, skip);
      continue;
    }
    if (name.size() > kTempPrefix.size() && name.starts_with(kTempPrefix) &&
        unlinkat(dirfd(d), name.c_str(), 0) == 0) {
      removed++;
    }
  }
  closedir(d);
  return removed;
}

}  // namespace

int Writer::CleanTemps(const SkipFunc& skip) {
  auto root = resolver_.OpenRoot();
  if (!root.ok()) return 0;
  return CleanDir(root->release(), "", skip);
}

}  // namespace velbrook::apply
