#include "launcher/launcher.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

extern char** environ;

namespace velbrook::launcher {
namespace {

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

constexpr int kUsage = 64;
constexpr int kSoftware = 70;
constexpr int kCannotStart = 127;

// The child's pid while it may run; 0 before the start and after it is reaped. Written by
// the main flow, read by forward_signal.
std::atomic<pid_t> child_pid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void forward_signal(int sig) {
  int saved = errno;
  pid_t pid = child_pid.load(std::memory_order_relaxed);
  if (pid > 0) kill(pid, sig);
  errno = saved;
}

// "velbrook-services: <what>: <description>", as perror prints it.
void PrintSystemError(const char* what, int err) {
  fprintf(stderr, "velbrook-services: %s: %s\n", what, strerror(err));
}

// Prepares the child's attributes: every signal at its default action, empty mask.
int PrepareAttributes(posix_spawnattr_t* attr) {
  int err = posix_spawnattr_init(attr);
  if (err != 0) return err;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if ((err = posix_spawnattr_setsigdefault(attr, &all)) != 0 ||
      (err = posix_spawnattr_setsigmask(attr, &none)) != 0 ||
      (err = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) != 0) {
    posix_spawnattr_destroy(attr);
  }
  return err;
}

}  // namespace

int Run(int argc, char** argv, PreStartHook pre_start) {
  if (argc < 2) {
    // An empty argument vector has no name to print.
    const char* self = argc > 0 && argv[0] != nullptr ? argv[0] : "velbrook-services";
    fprintf(stderr, "usage: %s <command> [args...]\n", self);
    return kUsage;
  }

  // An ignored SIGCHLD, inherited from the starter, would have the kernel reap the child and
  // lose its status.
  struct sigaction chld {};
  if (sigaction(SIGCHLD, nullptr, &chld) == 0 && chld.sa_handler == SIG_IGN)
    signal(SIGCHLD, SIG_DFL);

  sigset_t forwarded, previous;
  sigemptyset(&forwarded);
  for (int sig : kForwarded) sigaddset(&forwarded, sig);
  if (sigprocmask(SIG_BLOCK, &forwarded, &previous) != 0) {
    PrintSystemError("sigprocmask", errno);
    return kSoftware;
  }

  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kForwarded) {
    if (sigaction(sig, &action, nullptr) != 0) {
      PrintSystemError("sigaction", errno);
      return kSoftware;
    }
  }

  posix_spawnattr_t attr;
  int err = PrepareAttributes(&attr);
  if (err == 0) {
    if (pre_start != nullptr) pre_start();
    pid_t pid = 0;
    err = posix_spawnp(&pid, argv[1], nullptr, &attr, &argv[1], environ);
    posix_spawnattr_destroy(&attr);
    if (err == 0) {
      // Recorded before unblocking, so a signal that is pending now reaches the child.
      child_pid.store(pid);
    }
  }
  if (err != 0) {
    fprintf(stderr, "velbrook-services: cannot start %s: %s\n", argv[1], strerror(err));
    return kCannotStart;
  }
  const pid_t pid = child_pid.load();

  if (sigprocmask(SIG_SETMASK, &previous, nullptr) != 0) {
    PrintSystemError("sigprocmask", errno);
    kill(pid, SIGKILL);
    return kSoftware;
  }

  // No WUNTRACED: a stopped child is not an outcome; the launcher keeps waiting.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    PrintSystemError("waitpid", errno);
    return kSoftware;
  }
  child_pid.store(0);

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    for (int s : kForwarded) signal(s, SIG_DFL);
    raise(sig);
    return 128 + sig;
  }
  return kSoftware;
}

}  // namespace velbrook::launcher
