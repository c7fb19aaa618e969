// Child processes: the one way every program starts another program.
//
// Start spawns a program with posix_spawn: arguments, working directory, an environment
// merged over this process's own, and each standard stream a pipe, inherited or
// /dev/null. The child starts with default signal dispositions and an empty signal mask,
// and receives no descriptor of this process but its three standard streams and the
// descriptors the command hands over by name (Command::pass_fds). Run is the
// common case: feed stdin, collect stdout and stderr (bounded), wait under a context.
// A Process is owned by one task; Signal and the descriptor getters may be used from
// other tasks while Wait blocks, as long as the owner keeps the Process alive.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace base {

// The cause of every error that reports a non-zero exit or a death by signal.
extern const Error kProcessFailed;

// kFd: the descriptor in Command::out_fd or err_fd (the caller keeps and closes it).
enum class Stdio { kNull, kInherit, kPipe, kFd };

struct Command {
  // Searched on PATH when it holds no "/".
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Working directory; empty keeps this process's.
  std::string dir;
  // "NAME=value" entries applied over the inherited environment in order; of several
  // entries with one name the last wins.
  std::vector<std::string> env;
  bool inherit_env = true;
  // The child leads a process group of its own (its id is the child's pid), so that
  // kill(-pid, sig) reaches it and everything it started.
  bool new_group = false;
  // The child leads a session of its own (setsid): it outlives this process's group and
  // terminal.
  bool new_session = false;
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kInherit;
  Stdio err = Stdio::kInherit;
  int out_fd = -1;
  int err_fd = -1;
  // Handed over: the child's descriptor 3 + i is pass_fds[i] (the caller keeps its own).
  std::vector<int> pass_fds;
};

struct ExitStatus {
  int code = -1;   // exit code, -1 when killed by a signal
  int signal = 0;  // the signal that ended the child, 0 when it exited

  bool success() const { return signal == 0 && code == 0; }
  // "exit status N" or "signal: killed".
  std::string String() const;
  // No error on success, otherwise String() with kProcessFailed as its cause.
  Error AsError() const;
};

// The environment entries this process would hand a child of cmd: this process's own
// environment (unless !cmd.inherit_env) then cmd.env, one entry per name.
std::vector<std::string> MergedEnvironment(const Command& cmd);

class Process {
 public:
  // Fails when the program cannot be found or executed, or dir does not exist.
  static Result<std::unique_ptr<Process>> Start(const Command& cmd);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills and reaps a child that was not waited for.
  ~Process();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended, for an owner that polls many; -1 on a kernel
  // without pidfds.
  int pidfd() const { return pidfd_; }
  // This side of the pipes; -1 when the stream is not a pipe or was closed.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Closes this side of a pipe (stdin: the child reads end of file).
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Sends sig unless the child was already reaped.
  Error Signal(int sig);
  // Waits for the child to end. When ctx ends first the child is killed (SIGKILL),
  // reaped, and ctx's error returned. Call once.
  Result<ExitStatus> Wait(const Context& ctx);
  // Reaps the child when it has ended; none while it runs. Never blocks.
  Result<std::optional<ExitStatus>> TryWait();
  // Gives the child up: the destructor then neither kills nor waits for it.
  void Release() { reaped_ = true; }

 private:
  Process() = default;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

// Writes all of data to a blocking descriptor, usually a child's stdin pipe: a reader
// that has gone gives an EPIPE error, never SIGPIPE.
Error WriteAllNoSigpipe(int fd, std::string_view data);

inline constexpr size_t kDefaultOutputLimit = 64u << 20;

struct RunOptions {
  // Written to the child's stdin, which then closes; none keeps cmd.in.
  std::optional<std::string> input;
  // At most this many bytes of each stream are kept; the rest is read and dropped.
  size_t output_limit = kDefaultOutputLimit;
};

struct Output {
  std::string out;
  std::string err;
  bool truncated = false;  // a stream passed the limit
  ExitStatus status;
};

// Runs cmd with stdout and stderr captured and waits for it. Writing stdin and reading
// both outputs happen together, so no amount of data deadlocks. A non-zero exit is not
// an error here: check status. Errors: the start failure, or ctx's error once ctx ended
// (the child is then killed at once and its output is not waited for).
Result<Output> Run(const Context& ctx, Command cmd, const RunOptions& opts = {});

}  // namespace base
