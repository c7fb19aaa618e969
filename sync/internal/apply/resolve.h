// Resolver: finds paths inside one root directory without ever following a symbolic
// link on the way, so that a synced link can never redirect a write, removal or read
// outside the root.
//
// Every lookup starts from a fresh descriptor of the root and walks the path one
// directory at a time with openat(O_NOFOLLOW); callers then act on the last component
// relative to the returned parent descriptor. Holds no state besides the root path,
// so one Resolver may be shared by any threads (the root's writer and content server).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/result.h"

namespace velbrook::apply {

// A relative path that is absolute or leaves the root through "..".
extern const base::Error kOutsideRoot;
// An empty relative path or "." where the call would act on the root itself.
extern const base::Error kRootPath;
// A directory component of the path is a symbolic link.
extern const base::Error kThroughSymlink;
// A path holding a NUL byte, which the system calls would silently cut short.
extern const base::Error kInvalidPath;
// A missing file or directory, the standard "does not exist" for callers to test.
extern const base::Error kNotExist;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
};

// Cleans a "/"-separated root-relative path lexically: empty and "." segments go,
// ".." removes the segment before it. The root itself is ".". Refuses absolute paths,
// paths that leave the root and paths holding NUL.
base::Result<std::string> CleanRel(std::string_view rel);
// The folder holding the cleaned path rel, "" at the top of the root.
std::string_view DirOf(std::string_view rel);

class Resolver {
 public:
  explicit Resolver(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  // The root directory itself (a root given through a link is opened at its target).
  base::Result<Fd> OpenRoot() const;

  struct Parent {
    Fd dir;            // the directory holding the last component
    std::string name;  // the last component
    std::string rel;   // the cleaned relative path
  };
  // Opens the parent directory of rel. With create, missing directories are made
  // with mode 0755; without, a missing one gives kNotExist. The root itself is
  // refused with kRootPath.
  base::Result<Parent> OpenParent(std::string_view rel, bool create) const;

 private:
  std::string root_;
};

// The folders of one root that a group of writes goes into (a batch of a peer's files),
// each walked to and opened once for the group rather than once for every file. A
// folder moved while the group holds it is still the one written into, as it is for a
// single write between its lookup and its rename. Safe for concurrent use.
class Folders {
 public:
  explicit Folders(const Resolver& resolver) : resolver_(resolver) {}

  struct Parent {
    std::shared_ptr<const Fd> dir;  // the directory holding the last component
    std::string name;               // the last component
    std::string rel;                // the cleaned relative path
  };
  // The parent of rel, missing directories made with mode 0755 (Resolver::OpenParent).
  base::Result<Parent> Open(std::string_view rel);
  // Drops the open folder of rel's parent (one removed meanwhile): the next Open
  // walks to it again.
  void Forget(const Parent& p);

 private:
  const Resolver& resolver_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Fd>> open_;
};

}  // namespace velbrook::apply
