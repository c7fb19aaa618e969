// The daemon's side of the git-bridge socket, for tests and benchmarks: accepts one
// connection at a time, reads the header line and hands the connection to a handler.
// Owned by the test that creates it; the handler runs on the daemon's own thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"

namespace velbrook::bridge::testing {

class FakeDaemon {
 public:
  using Handler = std::function<void(base::Conn&)>;
  // Aborts when the socket cannot be opened.
  FakeDaemon(const std::string& path, Handler handler);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::vector<std::string> headers();

 private:
  void Serve();

  Handler handler_;
  std::unique_ptr<base::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> headers_;
};

// Relays conn to a real `git upload-pack repo` until its output ends, then closes conn.
void ServeUploadPack(base::Conn& conn, const std::string& repo);

}  // namespace velbrook::bridge::testing
