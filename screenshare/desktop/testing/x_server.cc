#include "screenshare/desktop/testing/x_server.h"

#include <signal.h>
#include <unistd.h>

namespace velbrook::desktop::testing {

PrivateXServer::PrivateXServer(std::vector<std::string> extra) {
  base::Command cmd;
  cmd.program = "Xvfb";
  cmd.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1512x982x24"};
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.out = base::Stdio::kPipe;
  cmd.err = base::Stdio::kNull;
  auto p = base::Process::Start(cmd);
  if (!p.ok()) return;
  process_ = std::move(*p);
  std::string number;
  char ch;
  while (::read(process_->stdout_fd(), &ch, 1) == 1 && ch != '\n') number += ch;
  if (!number.empty()) display_ = ":" + number;
}

PrivateXServer::~PrivateXServer() {
  if (!process_) return;
  (void)process_->Signal(SIGTERM);
  (void)process_->Wait(base::Context::Background());
}

std::string PrivateXServer::Run(const std::string& program, std::vector<std::string> args) const {
  base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.env = {"DISPLAY=" + display_};
  auto out = base::Run(base::Context::Background(), cmd);
  return out.ok() ? out->out : "";
}

}  // namespace velbrook::desktop::testing
