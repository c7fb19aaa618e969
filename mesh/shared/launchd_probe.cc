#include "mesh/shared/launchd_probe.h"

#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/process.h"

namespace mesh::HelperLaunchdProbe {

namespace {

std::string_view Trim(std::string_view line) {
  size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  size_t end = line.find_last_not_of(" \t");
  return line.substr(begin, end - begin + 1);
}

}  // namespace

std::string DefaultLaunchctl() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string self(buf, static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  if (slash == std::string::npos) return "";
  return self.substr(0, slash + 1) + "velbrook-launchctl";
}

bool RegistrationBroken() {
  std::string launchctl = DefaultLaunchctl();
  return !launchctl.empty() && ProbeLaunchctl(launchctl);
}

bool ProbeLaunchctl(const std::string& launchctl) {
  base::Command cmd;
  cmd.program = launchctl;
  cmd.args = {"print", kHelperJob};
  cmd.in = base::Stdio::kInherit;
  cmd.out = base::Stdio::kPipe;
  cmd.err = base::Stdio::kNull;
  auto p = base::Process::Start(cmd);
  if (!p.ok()) return false;
  // All of the output first: a child blocked on a full pipe would never exit.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read((*p)->stdout_fd(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  (*p)->CloseStdout();
  auto status = (*p)->Wait(base::Context::Background());
  if (!status.ok() || !status->success()) return false;
  if (!base::ValidUTF8(out)) out.clear();
  return RegistrationBroken(out);
}

bool RegistrationBroken(std::string_view output) {
  bool running = false, ex_config = false, spawn_failed = false;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = Trim(output.substr(0, nl));
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    running |= line == "state = running";
    ex_config |= line == "last exit code = 78: EX_CONFIG";
    spawn_failed |= line == "job state = spawn failed";
  }
  return !running && ex_config && spawn_failed;
}

}  // namespace mesh::HelperLaunchdProbe
