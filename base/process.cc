#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unordered_map>

extern char** environ;

namespace base {

const Error kProcessFailed = Error::New("process failed");

namespace {

// Through the raw system calls: this glibc's <sys/pidfd.h> lacks C linkage for C++.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Both ends close-on-exec and outside 0..2, so a dup2 onto a standard stream always
// makes a fresh descriptor that survives exec.
Error MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    ::close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      CloseFd(fds[1 - i]);
      return ErrnoError("pipe", saved);
    }
  }
  return {};
}

// Owns the spawn attribute objects and both sides of the pipes until Start hands the
// parent's ends to the Process.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int child_fds[3] = {-1, -1, -1};
  int parent_fds[3] = {-1, -1, -1};
  std::vector<int> passed;  // copies of the handed-over descriptors, above every target

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    for (int& fd : child_fds) CloseFd(fd);
    for (int& fd : parent_fds) CloseFd(fd);
    for (int& fd : passed) CloseFd(fd);
  }

  // Copies above every target first, so that no dup2 onto 3 + i overwrites a descriptor
  // that a later one still reads from.
  Error Pass(const std::vector<int>& fds) {
    int above = 3 + static_cast<int>(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
      int copy = ::fcntl(fds[i], F_DUPFD_CLOEXEC, above);
      if (copy < 0) return ErrnoError("spawn: pass descriptor", errno);
      passed.push_back(copy);
      int rc = posix_spawn_file_actions_adddup2(&actions, copy, 3 + static_cast<int>(i));
      if (rc != 0) return ErrnoError("spawn", rc);
    }
    return {};
  }

  Error Stream(int target, Stdio mode, int fd) {
    switch (mode) {
      case Stdio::kFd: {
        int rc = posix_spawn_file_actions_adddup2(&actions, fd, target);
        return rc == 0 ? Error() : ErrnoError("spawn", rc);
      }
      case Stdio::kInherit:
        return {};
      case Stdio::kNull: {
        int rc = posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                  target == 0 ? O_RDONLY : O_WRONLY, 0);
        return rc == 0 ? Error() : ErrnoError("spawn", rc);
      }
      case Stdio::kPipe: {
        int fds[2];
        VB_RETURN_IF_ERROR(MakePipe(fds));
        // stdin: the child reads fds[0]; outputs: the child writes fds[1].
        child_fds[target] = target == 0 ? fds[0] : fds[1];
        parent_fds[target] = target == 0 ? fds[1] : fds[0];
        int rc = posix_spawn_file_actions_adddup2(&actions, child_fds[target], target);
        return rc == 0 ? Error() : ErrnoError("spawn", rc);
      }
    }
    return {};
  }
};

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// SIGPIPE is blocked while writing so a child that stopped reading gives EPIPE instead
// of killing this process; a SIGPIPE raised by the write is consumed before unblocking.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

// An eventfd that becomes readable once ctx ends; -1 for a context that cannot end.
class ContextWake {
 public:
  explicit ContextWake(const Context& ctx) {
    if (!ctx.can_end()) return;
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    int fd = fd_;
    reg_ = ctx.OnDone([fd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
  }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;
  ~ContextWake() {
    reg_.Reset();
    CloseFd(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  Context::Registration reg_;
};

ExitStatus StatusOf(int st) {
  ExitStatus status;
  if (WIFEXITED(st)) {
    status.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    status.signal = WTERMSIG(st);
  }
  return status;
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) {
    std::string name = strsignal(signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  return fmt::format("exit status {}", code);
}

Error ExitStatus::AsError() const {
  if (success()) return {};
  return WrapMessage(kProcessFailed, String());
}

std::vector<std::string> MergedEnvironment(const Command& cmd) {
  std::vector<std::string> env;
  std::unordered_map<std::string, size_t> index;
  auto add = [&](std::string entry) {
    std::string name(EnvName(entry));
    auto [it, inserted] = index.emplace(name, env.size());
    if (inserted) {
      env.push_back(std::move(entry));
    } else {
      env[it->second] = std::move(entry);
    }
  };
  if (cmd.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) add(*e);
  }
  for (const std::string& e : cmd.env) add(e);
  return env;
}

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  if (cmd.program.empty()) return Errorf("exec: empty program name");
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return ErrnoError("chdir " + cmd.dir, errno);
    if (!S_ISDIR(st.st_mode)) return ErrnoError("chdir " + cmd.dir, ENOTDIR);
  }

  SpawnSetup setup;
  VB_RETURN_IF_ERROR(setup.Stream(0, cmd.in == Stdio::kFd ? Stdio::kNull : cmd.in, -1));
  VB_RETURN_IF_ERROR(setup.Stream(1, cmd.out, cmd.out_fd));
  VB_RETURN_IF_ERROR(setup.Stream(2, cmd.err, cmd.err_fd));
  VB_RETURN_IF_ERROR(setup.Pass(cmd.pass_fds));
  // Descriptors someone opened without close-on-exec do not reach the child either.
  int first_closed = 3 + static_cast<int>(cmd.pass_fds.size());
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed); rc != 0) {
    return ErrnoError("spawn", rc);
  }
  if (!cmd.dir.empty()) {
    int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.dir.c_str());
    if (rc != 0) return ErrnoError("spawn", rc);
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (cmd.new_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (cmd.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> env = MergedEnvironment(cmd);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_store;
  args_store.push_back(cmd.program);
  args_store.insert(args_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (std::string& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid;
  bool search = cmd.program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, cmd.program.c_str(), &setup.actions, &setup.attr,
                                 argv.data(), envp.data())
                  : posix_spawn(&pid, cmd.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                envp.data());
  if (rc != 0) return ErrnoError("exec " + cmd.program, rc);

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->pidfd_ = PidfdOpen(pid);
  p->in_ = std::exchange(setup.parent_fds[0], -1);
  p->out_ = std::exchange(setup.parent_fds[1], -1);
  p->err_ = std::exchange(setup.parent_fds[2], -1);
  return p;
}

Process::~Process() {
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
  if (!reaped_ && pid_ > 0) {
    Signal(SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(pidfd_);
}

void Process::CloseStdin() { CloseFd(in_); }
void Process::CloseStdout() { CloseFd(out_); }
void Process::CloseStderr() { CloseFd(err_); }

Error Process::Signal(int sig) {
  // Through the pidfd a reaped child's number, possibly reused, is never signalled.
  if (pidfd_ >= 0) {
    if (PidfdSendSignal(pidfd_, sig) != 0) return ErrnoError("signal", errno);
    return {};
  }
  if (reaped_) return ErrnoError("signal", ESRCH);
  if (::kill(pid_, sig) != 0) return ErrnoError("signal", errno);
  return {};
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (reaped_) return Errorf("wait: process already waited for");
  ContextWake wake(ctx);
  bool killed = false;
  while (!killed && pidfd_ >= 0) {
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("wait", errno);
    }
    if (fds[0].revents != 0) break;
    if (wake.fd() >= 0 && fds[1].revents != 0) {
      Signal(SIGKILL);
      killed = true;
    }
  }
  if (pidfd_ < 0 && ctx.can_end()) {
    // Without a pidfd: look at the child's state without reaping it, between waits.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (info.si_pid != 0) break;
      if (ctx.WaitFor(std::chrono::milliseconds(10))) {
        Signal(SIGKILL);
        killed = true;
        break;
      }
    }
  }
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return ErrnoError("wait", errno);
  reaped_ = true;
  if (killed) return ctx.err();
  return StatusOf(st);
}

Result<std::optional<ExitStatus>> Process::TryWait() {
  if (reaped_) return Errorf("wait: process already waited for");
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return ErrnoError("wait", errno);
  if (r == 0) return std::optional<ExitStatus>();
  reaped_ = true;
  return std::optional<ExitStatus>(StatusOf(st));
}

Result<Output> Run(const Context& ctx, Command cmd, const RunOptions& opts) {
  if (opts.input) cmd.in = Stdio::kPipe;
  cmd.out = Stdio::kPipe;
  cmd.err = Stdio::kPipe;
  if (ctx.done()) return ctx.err();
  VB_ASSIGN_OR_RETURN(std::unique_ptr<Process> p, Process::Start(cmd));
  for (int fd : {p->stdin_fd(), p->stdout_fd(), p->stderr_fd()}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  Output output;
  std::string_view input = opts.input ? std::string_view(*opts.input) : std::string_view();
  size_t written = 0;
  ContextWake wake(ctx);
  auto collect = [&](int fd, std::string& into) -> bool {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        size_t room = opts.output_limit - std::min(opts.output_limit, into.size());
        if (static_cast<size_t>(n) > room) output.truncated = true;
        into.append(buf, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      return false;  // end of file or a read error
    }
  };

  while (p->stdout_fd() >= 0 || p->stderr_fd() >= 0 || p->stdin_fd() >= 0) {
    if (p->stdin_fd() >= 0 && written == input.size()) {
      p->CloseStdin();
      continue;
    }
    pollfd fds[4];
    int nfds = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1, wake_slot = -1;
    if (p->stdin_fd() >= 0) {
      in_slot = nfds;
      fds[nfds++] = {p->stdin_fd(), POLLOUT, 0};
    }
    if (p->stdout_fd() >= 0) {
      out_slot = nfds;
      fds[nfds++] = {p->stdout_fd(), POLLIN, 0};
    }
    if (p->stderr_fd() >= 0) {
      err_slot = nfds;
      fds[nfds++] = {p->stderr_fd(), POLLIN, 0};
    }
    if (wake.fd() >= 0) {
      wake_slot = nfds;
      fds[nfds++] = {wake.fd(), POLLIN, 0};
    }
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    if (wake_slot >= 0 && fds[wake_slot].revents != 0) {
      // Output a grandchild still holds open must not keep us waiting past the end.
      p->CloseStdin();
      p->CloseStdout();
      p->CloseStderr();
      [[maybe_unused]] auto reaped = p->Wait(ctx);
      return ctx.err();
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t w = WriteNoSigpipe(p->stdin_fd(), input.data() + written, input.size() - written);
      if (w > 0) {
        written += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The child stopped reading (EPIPE): what it did read decides its result.
        p->CloseStdin();
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0 && !collect(p->stdout_fd(), output.out)) {
      p->CloseStdout();
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0 && !collect(p->stderr_fd(), output.err)) {
      p->CloseStderr();
    }
  }
  VB_ASSIGN_OR_RETURN(output.status, p->Wait(ctx));
  return output;
}

Error WriteAllNoSigpipe(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = WriteNoSigpipe(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace base
