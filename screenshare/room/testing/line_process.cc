#include "screenshare/room/testing/line_process.h"

#include <signal.h>
#include <unistd.h>

namespace velbrook::room {

LineProcess::~LineProcess() { Kill(); }

base::Error LineProcess::Start(const std::string& program, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.in = base::Stdio::kPipe;
  cmd.out = base::Stdio::kPipe;
  VB_ASSIGN_OR_RETURN(proc_, base::Process::Start(cmd));
  reader_ = std::thread([this, fd = proc_->stdout_fd()] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto j = base::ParseJson(std::string_view(buf).substr(0, nl));
        buf.erase(0, nl + 1);
        out.Add(j.ok() ? *j : base::Json{{"event", "unparsed"}});
      }
    }
  });
  return base::Error();
}

base::Error LineProcess::Send(const base::Json& command) {
  if (!proc_ || proc_->stdin_fd() < 0) return base::Error::New("not running");
  return base::WriteAllNoSigpipe(proc_->stdin_fd(), base::WriteJson(command) + "\n");
}

void LineProcess::Kill() {
  if (proc_) {
    proc_->Signal(SIGKILL);
    (void)proc_->Wait(base::Context::Background());
  }
  if (reader_.joinable()) reader_.join();
  proc_.reset();
}

void LineProcess::Stop() {
  if (proc_) {
    proc_->Signal(SIGTERM);
    (void)proc_->Wait(base::Context::Background());
  }
  if (reader_.joinable()) reader_.join();
  proc_.reset();
}

base::Error RoomServerProcess::Start(const std::string& tokens_file, int port) {
  VB_RETURN_IF_ERROR(LineProcess::Start(LOOPBACK_ROOM_BIN,
                                        {"-tokens", tokens_file, "-port", std::to_string(port)}));
  auto listening = out.WaitEvent("listening", std::chrono::seconds(10));
  if (!listening) return base::Error::New("loopback room did not start");
  address = listening->value("address", "");
  return base::Error();
}

base::Error RoomServerProcess::Control(const base::Json& command) {
  size_t from = out.count();
  VB_RETURN_IF_ERROR(Send(command));
  auto reply = out.WaitEvent("control", std::chrono::seconds(10), from);
  if (!reply) return base::Error::New("no control reply");
  if (!reply->value("ok", false)) return base::Error::New(reply->value("error", ""));
  return base::Error();
}

}  // namespace velbrook::room
