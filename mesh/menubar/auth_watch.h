// AuthWatch: the watch on the product's per-user folder, so that a sign-in or sign-out by
// the command-line tool shows at once. An inotify descriptor on the folder itself
// (entries created, removed or renamed) read by one thread of its own, which hands each
// batch of events to the loop. Destroying the watch stops the thread and closes the
// descriptor; no event is delivered after that.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/mainloop.h"

namespace mesh::menubar {

class AuthWatch {
 public:
  // None when folder cannot be watched (missing, not a folder). on_event runs on loop.
  static std::unique_ptr<AuthWatch> Open(base::MainLoop& loop, const std::string& folder,
                                         std::function<void()> on_event);
  AuthWatch(const AuthWatch&) = delete;
  AuthWatch& operator=(const AuthWatch&) = delete;
  ~AuthWatch();

 private:
  struct Shared;
  AuthWatch(int fd, int stop_fd, base::MainLoop& loop, std::function<void()> on_event);
  void Read();

  int fd_;
  int stop_fd_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace mesh::menubar
