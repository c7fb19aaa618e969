// For tests that need the helper's fixed paths: moves the calling thread, and every
// process and thread it starts afterwards, into a mount namespace of its own with empty
// tmpfs on /run (so /var/run), /var/lib and /var/log. Nothing mounted there reaches the
// host. Call on the test's main thread before it starts any thread; needs root.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <string>

#include "base/error.h"

namespace mesh::xpc::testing {

inline base::Error EnterPrivateMounts() {
  static base::Error entered = [] {
    if (::unshare(CLONE_NEWNS) != 0) return base::ErrnoError("unshare", errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return base::ErrnoError("make / private", errno);
    }
    for (const char* dir : {"/run", "/var/lib", "/var/log"}) {
      if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
        return base::ErrnoError(std::string("mount tmpfs on ") + dir, errno);
      }
    }
    return base::Error();
  }();
  return entered;
}

}  // namespace mesh::xpc::testing
