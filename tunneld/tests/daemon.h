// Runs velbrook-tunneld as a real process for the tests: to its end (RunTunneld), or for a
// while with its standard error followed as lines (Daemon). Called from the test's thread.
#pragma once

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace velbrook::tunneld::testing {

// A prefix that sends the program's standard output to its standard error, which Daemon
// follows.
inline const std::vector<std::string> kStdoutToStderr = {"sh", "-c", "exec \"$0\" \"$@\" 1>&2"};

// velbrook-tunneld with args; prefix is put before the program (for example
// "ip netns exec <ns>").
inline base::Command TunneldCommand(const std::vector<std::string>& args,
                                    std::vector<std::string> env,
                                    const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> all = prefix;
  all.push_back(TUNNELD_BIN);
  all.insert(all.end(), args.begin(), args.end());
  base::Command cmd;
  cmd.program = all[0];
  cmd.args.assign(all.begin() + 1, all.end());
  cmd.env = std::move(env);
  return cmd;
}

// The outcome of a run to its end; code is -1 when it did not run or end in time, and err
// then holds the reason.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs velbrook-tunneld to its end, at most timeout, keeping what it printed.
inline Ran RunTunneld(const std::vector<std::string>& args, std::vector<std::string> env,
                      std::chrono::seconds timeout, const std::vector<std::string>& prefix = {}) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto r = base::Run(ctx, TunneldCommand(args, std::move(env), prefix));
  cancel();
  if (!r.ok()) return {-1, "", r.error().message()};
  return {r->status.code, r->out, r->err};
}

class Daemon {
 public:
  // prefix is put before the program (for example "ip netns exec <ns>").
  Daemon(std::vector<std::string> args, std::vector<std::string> env,
         std::vector<std::string> prefix = {}) {
    base::Command cmd = TunneldCommand(args, std::move(env), prefix);
    cmd.err = base::Stdio::kPipe;
    auto p = base::Process::Start(cmd);
    if (!p.ok()) return;
    proc_ = std::move(*p);
    reader_ = std::thread([this] { ReadLines(); });
  }
  ~Daemon() {
    if (proc_) {
      (void)proc_->Signal(SIGKILL);
      if (!waited_) (void)proc_->Wait(base::Context::Background());
    }
    if (reader_.joinable()) reader_.join();
  }
  bool started() const { return proc_ != nullptr; }

  // Waits for a line holding text, at most 60 s; the line.
  std::string WaitLine(const std::string& text) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return eof_;
    });
    return found;
  }
  // Waits for the exit, at most 60 s; -1 when it did not end or died of a signal.
  int Wait() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    auto st = proc_->Wait(ctx);
    cancel();
    waited_ = true;
    if (reader_.joinable()) reader_.join();
    return st.ok() ? st->code : -1;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  void ReadLines() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = read(proc_->stderr_fd(), buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      std::lock_guard lock(mu_);
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    if (!pending.empty()) lines_.push_back(pending);
    eof_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  bool waited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace velbrook::tunneld::testing
