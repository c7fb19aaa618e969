// A window manager's part for the activation test: it owns the root's client list and
// collects the _NET_ACTIVE_WINDOW requests sent to the root window. Xlib stays inside
// fake_wm.cc, away from the test headers its macros break.
#pragma once

#include <sys/types.h>

#include <vector>

namespace mesh::menubar {

class FakeWindowManager {
 public:
  FakeWindowManager();
  ~FakeWindowManager();
  FakeWindowManager(const FakeWindowManager&) = delete;
  FakeWindowManager& operator=(const FakeWindowManager&) = delete;

  bool ok() const { return dpy_ != nullptr; }
  // A new window whose _NET_WM_PID is pid, added to the client list; its id.
  unsigned long AddClient(pid_t pid);
  // The windows asked to become active, collected for up to a second until one arrives.
  std::vector<unsigned long> ActivationRequests();

 private:
  void* dpy_ = nullptr;
  std::vector<unsigned long> clients_;
};

}  // namespace mesh::menubar
