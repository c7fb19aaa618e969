#include "screenshare/testing/companion_process.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "base/net.h"

namespace velbrook::screenshare::testing {

bool Eventually(const std::function<bool()>& cond, base::Duration timeout) {
  const auto end = base::Clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (base::Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::unique_ptr<CompanionProcess> CompanionProcess::Start(const std::vector<std::string>& args,
                                                          const std::string& home,
                                                          std::vector<std::string> env,
                                                          const std::string& dir) {
  base::Command cmd;
  cmd.program = COMPANION_BIN;
  cmd.args = args;
  cmd.dir = dir;
  // This process's environment without what the companion reads, then env.
  cmd.inherit_env = false;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (name != "HOME" && name != "DISPLAY" && name != "VELBROOK_LIVEKIT_COMPANION_LOG_PATH")
      cmd.env.emplace_back(entry);
  }
  cmd.env.push_back("HOME=" + home);
  for (auto& e : env) cmd.env.push_back(std::move(e));
  cmd.out = base::Stdio::kPipe;
  cmd.err = base::Stdio::kPipe;
  auto p = base::Process::Start(cmd);
  if (!p.ok()) return nullptr;
  std::unique_ptr<CompanionProcess> c(new CompanionProcess());
  c->process_ = std::move(*p);
  c->reader_ =
      std::thread([c = c.get(), out = c->process_->stdout_fd(), err = c->process_->stderr_fd()] {
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0) {
          if (::poll(fds, 2, -1) < 0) continue;
          for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
              fds[i].fd = -1;
              --open;
              continue;
            }
            std::lock_guard lock(c->mu_);
            (i == 0 ? c->out_ : c->err_).append(buf, static_cast<size_t>(n));
          }
        }
      });
  return c;
}

CompanionProcess::~CompanionProcess() {
  if (running()) Stop(SIGKILL);
  if (reader_.joinable()) reader_.join();
}

std::string CompanionProcess::parent_out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string CompanionProcess::parent_err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool CompanionProcess::running() {
  auto st = process_->TryWait();
  if (!st.ok()) return false;
  if (st->has_value()) {
    last_ = **st;
    return false;
  }
  return true;
}

base::ExitStatus CompanionProcess::Stop(int sig) {
  if (last_) return *last_;
  (void)process_->Signal(sig);
  auto st = process_->Wait(base::Context::Background());
  if (st.ok()) last_ = *st;
  if (reader_.joinable()) reader_.join();
  return last_.value_or(base::ExitStatus{});
}

int ListeningPort(std::string_view text) {
  constexpr std::string_view kLine = "ipc-server listening port=";
  size_t at = text.find(kLine);
  if (at == std::string_view::npos) return 0;
  return std::atoi(std::string(text.substr(at + kLine.size(), 6)).c_str());
}

std::string Exchange(int port, const std::vector<std::string>& pieces, bool close_write) {
  auto c = base::DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port),
                         std::chrono::seconds(5));
  if (!c.ok()) return "dial failed: " + c.error().message();
  (void)(*c)->SetNoDelay(true);
  for (const auto& p : pieces) {
    if ((*c)->WriteAll(p)) break;
    if (pieces.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (close_write) (void)(*c)->CloseWrite();
  (*c)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(10));
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) return out;
    out.append(buf, *n);
  }
}

std::string Post(int port, const std::string& path, const std::string& body) {
  return Exchange(port, {"POST " + path + " HTTP/1.1\r\nx-velbrook-companion-secret: k\r\n" +
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body});
}

std::string StateOf(const std::string& reply) {
  size_t at = reply.find("\"state\":\"");
  return at == std::string::npos ? reply : reply.substr(at + 9, reply.find('"', at + 9) - at - 9);
}

std::string Status(int port) {
  return StateOf(
      Exchange(port, {"GET /status HTTP/1.1\r\nx-velbrook-companion-secret: k\r\n\r\n"}));
}

}  // namespace velbrook::screenshare::testing
