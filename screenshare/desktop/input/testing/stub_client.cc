#include "screenshare/desktop/input/testing/stub_client.h"

#include <poll.h>
#include <unistd.h>

namespace velbrook::screenshare::input::testing {

StubClient::StubClient(const std::string& display, const std::string& title,
                       const std::string& wm_class, std::optional<long> pid) {
  base::Command cmd;
  cmd.program = X_INPUT_CLIENT_BIN;
  cmd.args = {title, wm_class};
  if (pid) cmd.args.push_back(std::to_string(*pid));
  cmd.env = {"DISPLAY=" + display};
  cmd.out = base::Stdio::kPipe;
  auto started = base::Process::Start(cmd);
  if (!started.ok()) return;
  process_ = std::move(*started);
  ready_ = NextLine(std::chrono::seconds(10)) == "ready";
}

StubClient::~StubClient() = default;

std::optional<std::string> StubClient::NextLine(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{process_->stdout_fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(process_->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::string> StubClient::LinesUntil(const std::string& prefix,
                                                std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = NextLine(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return {};
    lines.push_back(*line);
    if (line->rfind(prefix, 0) == 0) return lines;
  }
}

}  // namespace velbrook::screenshare::input::testing
