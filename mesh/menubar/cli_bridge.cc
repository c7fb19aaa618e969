#include "mesh/menubar/cli_bridge.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "mesh/menubar/text.h"
#include "mesh/shared/uuid.h"

namespace mesh::menubar {

const base::Error kCLINotFound = base::Error::New(
    "Velbrook CLI could not be found. Reopen Velbrook after repairing the installation.");
const base::Error kServicesTooSlow =
    base::Error::New("Velbrook services took too long to respond. Try again before quitting.");

namespace {

constexpr const char* kLookup = "command -v velbrook-zevov";

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// No standard input; both outputs to pipes, or to out_fd when one is given.
base::Command ToolCommand(const std::string& executable, const std::vector<std::string>& args,
                          int out_fd = -1) {
  base::Command cmd;
  cmd.program = executable;
  cmd.args = args;
  cmd.in = base::Stdio::kNull;
  cmd.out = cmd.err = out_fd < 0 ? base::Stdio::kPipe : base::Stdio::kFd;
  cmd.out_fd = cmd.err_fd = out_fd;
  return cmd;
}

}  // namespace

std::string DefaultLoginShell() {
  if (::access("/bin/zsh", X_OK) == 0) return "/bin/zsh";
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_shell && *pw->pw_shell) {
    return pw->pw_shell;
  }
  return "/bin/sh";
}

ZevovCLIAuth::ZevovCLIAuth(Folders folders, std::string shell)
    : folders_(std::move(folders)), shell_(std::move(shell)) {}

bool ZevovCLIAuth::HasCredentials() const {
  auto text = base::ReadFile(AuthFile());
  if (!text.ok()) return false;
  auto doc = base::ParseJson(*text);
  if (!doc.ok() || !doc->is_object()) return false;
  auto it = doc->find("refresh_token");
  return it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::optional<std::string> ZevovCLIAuth::RunBlocking(const std::string& executable,
                                                     const std::vector<std::string>& args) {
  auto out = base::Run(base::Context::Background(), ToolCommand(executable, args));
  if (!out.ok() || !out->status.success() || !IsUTF8(out->out)) return std::nullopt;
  return std::move(out->out);
}

std::optional<std::string> ZevovCLIAuth::CliPathBlocking() {
  {
    std::lock_guard lock(mu_);
    if (looked_up_) return path_;
  }
  // The lookup runs unlocked: two first lookups may both run the shell; the later wins.
  std::optional<std::string> found;
  if (auto out = RunBlocking(shell_, {"-lc", kLookup})) {
    std::string_view rest = base::TrimSpace(*out);
    std::string_view first = rest.substr(0, rest.find('\n'));
    if (!first.empty()) found = std::string(first);
  }
  std::lock_guard lock(mu_);
  looked_up_ = true;
  path_ = found;
  return found;
}

std::optional<std::string> ZevovCLIAuth::AccessTokenBlocking() {
  auto cli = CliPathBlocking();
  if (!cli) return std::nullopt;
  auto out = RunBlocking(*cli, {"auth", "access-token"});
  if (!out) return std::nullopt;
  std::string token(base::TrimSpace(*out));
  if (token.empty()) return std::nullopt;
  return token;
}

base::Task<std::optional<std::string>> ZevovCLIAuth::AccessToken() {
  auto fetch = [this] { return AccessTokenBlocking(); };
  auto token = co_await base::Blocking(fetch);
  if (!token.ok()) co_return std::nullopt;
  co_return std::move(*token);
}

void ZevovCLIAuth::SignIn(base::MainLoop& loop) {
  loop.Offload([this] {
    if (auto cli = CliPathBlocking()) RunBlocking(*cli, {"login"});
  });
}

base::Error ZevovCLIServiceCommand::RunBlocking(const std::string& action) {
  auto cli = auth_.CliPathBlocking();
  if (!cli) return kCLINotFound;
  return RunBlocking(auth_.folders().temp, *cli, {"services", action}, timeout_);
}

base::Task<base::Error> ZevovCLIServiceCommand::Run(std::string action) {
  auto run = [this, &action] { return RunBlocking(action); };
  base::Error e = co_await base::Blocking(run);
  co_return e;
}

base::Error ZevovCLIServiceCommand::RunBlocking(const std::string& temp_dir,
                                                const std::string& executable,
                                                const std::vector<std::string>& args,
                                                base::Duration timeout) {
  // The temporary folder may be shared: the file is made new, private and never through
  // a link someone else placed.
  auto name = mesh::RandomUUID();
  if (!name.ok()) return name.error();
  const std::string path = temp_dir + "/" + *name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("create " + path, errno);
  struct Cleanup {
    int fd;
    const std::string& path;
    ~Cleanup() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } cleanup{fd, path};

  base::Command cmd = ToolCommand(executable, args, fd);
  auto started = base::Process::Start(cmd);
  if (!started.ok()) return started.error();
  base::Process& child = **started;

  const auto deadline = base::Clock::now() + timeout;
  for (;;) {
    auto status = child.TryWait();
    if (!status.ok()) return status.error();
    if (*status) {
      if ((*status)->success()) return {};
      return base::Errorf("Could not {}. Velbrook is still open; try again.", Join(args));
    }
    if (base::Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)child.Signal(SIGTERM);
  // Reaped either way: Wait kills the child once the grace has passed.
  auto [grace, cancel] = base::WithTimeout(base::Context::Background(), kTerminateGrace);
  (void)child.Wait(grace);
  cancel();
  return kServicesTooSlow;
}

}  // namespace mesh::menubar
