// Reading a tray item back as a tray host would: its program as a child whose output is
// collected, gdbus calls on the session bus, and the items of a dbusmenu layout.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"

namespace mesh::menubar::testing {

using namespace std::chrono_literals;

// A child whose standard output is collected as it comes.
class Child {
 public:
  explicit Child(base::Command cmd) {
    cmd.out = base::Stdio::kPipe;
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p.ok()) << p.error();
    if (!p.ok()) return;
    proc_ = std::move(*p);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(proc_->stdout_fd(), buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Child() {
    if (!proc_) return;
    proc_->Signal(SIGKILL);
    (void)proc_->Wait(base::Context::Background());
    reader_.join();
  }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  // The exit code once the child has ended within about 20 s; none otherwise.
  std::optional<int> ExitCode() {
    for (int i = 0; proc_ && i < 2000; ++i) {
      auto ended = proc_->TryWait();
      if (!ended.ok()) return std::nullopt;
      if (*ended) {
        int code = (*ended)->code;
        reader_.join();
        proc_.reset();
        return code;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  bool WaitFor(const std::string& line) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (out_.find(line + "\n") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

inline std::string Gdbus(std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = "gdbus";
  cmd.args = {"call", "--session"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = base::Run(base::Context::Background(), cmd);
  return out.ok() ? out->out + out->err : out.error().message();
}

// The unique bus name of pid's connection that exports the tray item at path, once it does.
inline std::string BusNameOf(pid_t pid, const std::string& path) {
  for (int round = 0; round < 300; ++round) {
    std::string names =
        Gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
               "--method", "org.freedesktop.DBus.ListNames"});
    for (size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
      std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
      std::string owner =
          Gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                 "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
      if (owner == "(uint32 " + std::to_string(pid) + ",)\n") {
        // The item is exported a moment after the connection opens.
        std::string node = Gdbus({"--dest", name, "--object-path", path, "--method",
                                  "org.freedesktop.DBus.Introspectable.Introspect"});
        if (node.find("org.kde.StatusNotifierItem") != std::string::npos) return name;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

// Where the nth entry (from 0) labelled label has its label in a GetLayout reply.
inline size_t LabelAt(const std::string& layout, const std::string& label, int nth) {
  size_t at = layout.find("'label': <'" + label + "'>");
  for (; nth > 0 && at != std::string::npos; --nth) {
    at = layout.find("'label': <'" + label + "'>", at + 1);
  }
  return at;
}

// The item id in a GetLayout reply of the nth entry (from 0) labelled label; -1 when there
// is none.
inline int IdOf(const std::string& layout, const std::string& label, int nth = 0) {
  size_t at = LabelAt(layout, label, nth);
  if (at == std::string::npos) return -1;
  size_t open = layout.rfind("<(", at);
  return open == std::string::npos ? -1 : std::stoi(layout.substr(open + 2));
}

// The properties ("{...}") of the nth entry (from 0) labelled label in a GetLayout reply,
// in whatever order they come; empty when there is none.
inline std::string PropertiesOf(const std::string& layout, const std::string& label, int nth = 0) {
  size_t at = LabelAt(layout, label, nth);
  if (at == std::string::npos) return "";
  size_t from = layout.rfind('{', at), to = layout.find('}', at);
  if (from == std::string::npos || to == std::string::npos) return "";
  return layout.substr(from, to - from + 1);
}

}  // namespace mesh::menubar::testing
