// DaemonService: starting, adopting, commanding, stopping and resetting the engine.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "mesh/helper/daemon_service.h"
#include "mesh/helper/text.h"

namespace mesh::helper {

namespace {

namespace fs = std::filesystem;
using base::Error;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

Error MakeDir(const std::string& path, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return base::Errorf("mkdir {}: {}", path, ec.message());
  if (::chmod(path.c_str(), mode) != 0) return base::ErrnoError("chmod " + path, errno);
  return {};
}

// The socket counts once it accepts a connection: a file left by a dead engine does not.
bool SocketAccepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string DaemonService::Program(const std::string& name) const {
  return paths_.resources + "/" + name;
}

std::string DaemonService::StopPattern() const { return "tailscaled.*--socket=" + paths_.socket; }

void DaemonService::EnsureLogFile(base::Command& cmd, int& fd) {
  fd = ::open(paths_.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the engine keeps the helper's own streams
  cmd.out = cmd.err = base::Stdio::kFd;
  cmd.out_fd = cmd.err_fd = fd;
}

Error DaemonService::EnsureDaemonRunning() {
  if (tailscaled_) {
    auto ended = tailscaled_->TryWait();
    if (ended.ok() && !*ended) return {};
    tailscaled_.reset();
  }
  if (Exists(paths_.socket) && RunCLI({"status", "--json"}).ok()) return {};
  for (const auto& [dir, mode] : {std::pair{paths_.run_dir, 0700},
                                  {paths_.state_root, 0755},
                                  {paths_.state_dir, 0700},
                                  {paths_.log_dir, 0755}}) {
    VB_RETURN_IF_ERROR(MakeDir(dir, static_cast<mode_t>(mode)));
  }
  base::Command cmd;
  cmd.program = Program("tailscaled");
  cmd.args = {"--socket=" + paths_.socket, "--state=" + paths_.state_file,
              "--statedir=" + paths_.state_dir, "--port=0"};
  // Its own session, so that it survives a restart of the helper and can be adopted.
  cmd.new_session = true;
  int log_fd = -1;
  EnsureLogFile(cmd, log_fd);
  auto p = base::Process::Start(cmd);
  if (log_fd >= 0) ::close(log_fd);
  if (!p.ok()) return p.error();
  tailscaled_ = std::move(*p);
  return {};
}

base::Result<std::string> DaemonService::RunCLI(const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.program = Program("tailscale");
  cmd.args = {"--socket=" + paths_.socket};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  VB_ASSIGN_OR_RETURN(base::Output out, base::Run(base::Context::Background(), cmd));
  if (out.status.success()) return Utf8OrEmpty(std::move(out.out));
  std::string text = Utf8OrEmpty(std::move(out.err));
  if (text.empty()) text = Utf8OrEmpty(std::move(out.out));
  return base::Errorf("tailscale {} failed: {}", args.empty() ? "" : args[0], text);
}

void DaemonService::WaitForSocket(base::Duration timeout) {
  auto deadline = base::Clock::now() + timeout;
  while (!SocketAccepts(paths_.socket)) {
    if (base::Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void DaemonService::SignalEngine(const std::string& pattern, const std::string& signal) {
  base::Command cmd;
  cmd.program = "/usr/bin/pkill";
  cmd.args = {signal, "-f", pattern};
  cmd.out = cmd.err = base::Stdio::kNull;
  auto p = base::Process::Start(cmd);
  if (p.ok()) [[maybe_unused]]
    auto st = (*p)->Wait(base::Context::Background());
}

bool DaemonService::EngineRunning(const std::string& pattern) {
  base::Command cmd;
  cmd.program = "/usr/bin/pgrep";
  cmd.args = {"-f", pattern};
  cmd.out = base::Stdio::kNull;
  auto p = base::Process::Start(cmd);
  if (!p.ok()) return false;
  auto st = (*p)->Wait(base::Context::Background());
  return st.ok() && st->success();
}

Error DaemonService::ResetEngineState() {
  [[maybe_unused]] auto down = RunCLI({"down"});
  if (tailscaled_) {
    // The helper's own engine gets the same 10 s as every other before it is killed; a
    // context that ends kills and reaps it.
    tailscaled_->Signal(SIGTERM);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    [[maybe_unused]] auto st = tailscaled_->Wait(ctx);
    cancel();
    tailscaled_.reset();
  }
  const std::string pattern = StopPattern();
  SignalEngine(pattern, "-TERM");
  auto deadline = base::Clock::now() + std::chrono::seconds(10);
  while (EngineRunning(pattern) && base::Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (EngineRunning(pattern)) {
    SignalEngine(pattern, "-KILL");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (const std::string& path : {paths_.state_file, paths_.state_dir, paths_.socket}) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    fs::remove_all(path, ec);
    if (ec) return base::Errorf("remove {}: {}", path, ec.message());
  }
  VB_RETURN_IF_ERROR(EnsureDaemonRunning());
  WaitForSocket(std::chrono::seconds(5));
  return {};
}

base::Result<std::string> DaemonService::SelfDNSName() {
  VB_ASSIGN_OR_RETURN(std::string out, RunCLI({"status", "--json"}));
  VB_ASSIGN_OR_RETURN(base::Json doc, base::ParseJson(out));
  if (doc.is_object() && doc.contains("Self") && doc["Self"].is_object()) {
    const base::Json& name = doc["Self"]["DNSName"];
    if (name.is_string() && !name.get<std::string>().empty()) return name.get<std::string>();
  }
  return base::Error::New(kDNSNameUnavailable);
}

}  // namespace mesh::helper
