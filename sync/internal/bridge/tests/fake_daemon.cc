#include "sync/internal/bridge/tests/fake_daemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/process.h"

namespace velbrook::bridge::testing {

FakeDaemon::FakeDaemon(const std::string& path, Handler handler) : handler_(std::move(handler)) {
  // A child or bridge that went away must show up as a write error here.
  ::signal(SIGPIPE, SIG_IGN);
  auto l = base::ListenUnix(path);
  if (!l.ok()) {
    std::fprintf(stderr, "listen %s: %s\n", path.c_str(), l.error().message().c_str());
    std::abort();
  }
  listener_ = std::move(*l);
  thread_ = std::thread([this] { Serve(); });
}

FakeDaemon::~FakeDaemon() {
  listener_->Close();
  thread_.join();
}

std::vector<std::string> FakeDaemon::headers() {
  std::lock_guard lock(mu_);
  return headers_;
}

void FakeDaemon::Serve() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c.ok()) return;
    base::Conn& conn = **c;
    conn.SetDeadline(base::Clock::now() + std::chrono::seconds(120));
    std::string header;
    char ch;
    while (header.find('\n') == std::string::npos && !conn.ReadFull(&ch, 1)) header += ch;
    {
      std::lock_guard lock(mu_);
      headers_.push_back(header);
    }
    handler_(conn);
  }
}

void ServeUploadPack(base::Conn& conn, const std::string& repo) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = {"upload-pack", repo};
  cmd.in = base::Stdio::kPipe;
  cmd.out = base::Stdio::kPipe;
  auto p = base::Process::Start(cmd);
  if (!p.ok()) {
    conn.Close();
    return;
  }
  base::Process& child = **p;
  std::thread requests([&] {
    char buf[65536];
    for (;;) {
      auto n = conn.Read(buf, sizeof buf);
      if (!n.ok()) break;
      if (::write(child.stdin_fd(), buf, *n) != static_cast<ssize_t>(*n)) break;
    }
    child.CloseStdin();
  });
  char buf[65536];
  ssize_t n;
  while ((n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0) {
    if (conn.WriteAll(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  conn.Close();
  requests.join();
  [[maybe_unused]] auto st = child.Wait(base::Context::Background());
}

}  // namespace velbrook::bridge::testing
