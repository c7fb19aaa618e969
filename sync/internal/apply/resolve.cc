#include "sync/internal/apply/resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velbrook::apply {

const base::Error kOutsideRoot = base::Error::New("path leaves the root");
const base::Error kRootPath = base::Error::New("path names the root");
const base::Error kThroughSymlink = base::Error::New("path goes through a symbolic link");
const base::Error kInvalidPath = base::Error::New("path holds a NUL byte");
const base::Error kNotExist = base::Error::New("file does not exist");

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void Fd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string_view DirOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
}

base::Result<std::string> CleanRel(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return kInvalidPath;
  if (!rel.empty() && rel.front() == '/') return kOutsideRoot;
  std::vector<std::string_view> parts;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.empty()) return kOutsideRoot;
      parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  if (parts.empty()) return std::string(".");
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

base::Result<Fd> Resolver::OpenRoot() const {
  int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError(fmt::format("open root {}", root_), errno);
  return Fd(fd);
}

namespace {

// Opens the directory name inside dir without following a link; shown names it in
// errors.
base::Result<Fd> OpenDirAt(int dir, const std::string& name, bool create, std::string_view shown) {
  bool tried = false, made = false;
  for (;;) {
    int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // Exact mode whatever the umask.
      if (made) fchmod(fd, 0755);
      return Fd(fd);
    }
    int err = errno;
    if (err == ENOENT && create && !tried) {
      tried = true;
      made = mkdirat(dir, name.c_str(), 0755) == 0;
      if (!made && errno != EEXIST) {
        return base::ErrnoError(fmt::format("mkdir {}", shown), errno);
      }
      continue;
    }
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) &&
        fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return base::Wrapf(kThroughSymlink, "{}", shown);
    }
    if (!create && (err == ENOENT || err == ENOTDIR)) return base::Wrapf(kNotExist, "{}", shown);
    return base::ErrnoError(fmt::format("open {}", shown), err);
  }
}

}  // namespace

base::Result<Resolver::Parent> Resolver::OpenParent(std::string_view rel, bool create) const {
  VB_ASSIGN_OR_RETURN(std::string clean, CleanRel(rel));
  if (clean == ".") return kRootPath;
  VB_ASSIGN_OR_RETURN(Fd dir, OpenRoot());
  size_t start = 0;
  for (size_t slash; (slash = clean.find('/', start)) != std::string::npos; start = slash + 1) {
    VB_ASSIGN_OR_RETURN(dir, OpenDirAt(dir.get(), clean.substr(start, slash - start), create,
                                       std::string_view(clean).substr(0, slash)));
  }
  Parent p;
  p.dir = std::move(dir);
  p.name = clean.substr(start);
  p.rel = std::move(clean);
  return p;
}

base::Result<Folders::Parent> Folders::Open(std::string_view rel) {
  VB_ASSIGN_OR_RETURN(std::string clean, CleanRel(rel));
  if (clean == ".") return kRootPath;
  const std::string_view folder = DirOf(clean);
  Parent p;
  p.name = clean.substr(folder.empty() ? 0 : folder.size() + 1);
  {
    std::lock_guard lock(mu_);
    if (auto it = open_.find(std::string(folder)); it != open_.end()) p.dir = it->second;
  }
  if (!p.dir) {
    VB_ASSIGN_OR_RETURN(Resolver::Parent opened, resolver_.OpenParent(clean, true));
    auto dir = std::make_shared<const Fd>(std::move(opened.dir));
    std::lock_guard lock(mu_);
    p.dir = open_.try_emplace(std::string(folder), std::move(dir)).first->second;
  }
  p.rel = std::move(clean);
  return p;
}

void Folders::Forget(const Parent& p) {
  std::lock_guard lock(mu_);
  auto it = open_.find(std::string(DirOf(p.rel)));
  if (it != open_.end() && it->second == p.dir) open_.erase(it);
}

}  // namespace velbrook::apply
