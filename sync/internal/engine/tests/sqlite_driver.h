// A second process that uses a database, driven one command line at a time (the
// program is sqlite_child.cc): for tests and benchmarks that need another writer.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/process.h"

namespace velbrook::engine {

class SQLiteDriver {
 public:
  SQLiteDriver(const std::string& program, const std::string& db) {
    base::Command c;
    c.program = program;
    c.args = {db};
    c.in = base::Stdio::kPipe;
    c.out = base::Stdio::kPipe;
    auto p = base::Process::Start(c);
    if (p.ok()) p_ = std::move(*p);
  }
  SQLiteDriver(const SQLiteDriver&) = delete;
  SQLiteDriver& operator=(const SQLiteDriver&) = delete;
  ~SQLiteDriver() {
    if (!p_) return;
    p_->CloseStdin();
    (void)p_->Wait(base::Context::Background());
  }

  bool started() const { return p_ != nullptr; }

  // Sends one command and returns its answer line ("ok ..." on success).
  std::string Do(const std::string& cmd) {
    if (!p_) return "no child";
    std::string line = cmd + "\n";
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::write(p_->stdin_fd(), line.data() + off, line.size() - off);
      if (n <= 0) return "write failed";
      off += static_cast<size_t>(n);
    }
    std::string out;
    for (;;) {
      struct pollfd pfd {
        p_->stdout_fd(), POLLIN, 0
      };
      if (::poll(&pfd, 1, 60000) <= 0) return "timeout";
      char c;
      if (::read(p_->stdout_fd(), &c, 1) != 1) return "eof";
      if (c == '\n') return out;
      out += c;
    }
  }

  // Ends the process at once, as a crash would.
  void Kill() {
    if (!p_) return;
    (void)p_->Signal(SIGKILL);
    (void)p_->Wait(base::Context::Background());
    p_.reset();
  }

 private:
  std::unique_ptr<base::Process> p_;
};

}  // namespace velbrook::engine
