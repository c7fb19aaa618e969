#include "launcher/launcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velbrook::launcher {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  Fd read, write;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) abort();
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// Reads up to a newline or end of stream, waiting at most kWait.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

// Reads until end of stream, waiting at most kWait.
std::string ReadAll(int fd) {
  std::string all;
  while (auto line = ReadLine(fd)) all += *line + "\n";
  return all;
}

// Waits for pid at most kWait; kills it and returns nullopt past that.
std::optional<int> WaitStatus(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

// A process whose standard streams are pipes held by the test.
struct Child {
  pid_t pid = -1;
  Fd in, out, err;

  Child() = default;
  Child(Child&& o) noexcept
      : pid(std::exchange(o.pid, -1)),
        in(std::move(o.in)),
        out(std::move(o.out)),
        err(std::move(o.err)) {}
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  std::optional<int> Wait() {
    auto status = WaitStatus(std::exchange(pid, -1));
    return status;
  }
};

// Forks; the child wires its streams to pipes, disables core files, runs setup and then
// body, whose result is its exit status.
Child Fork(const std::function<void()>& setup, const std::function<int()>& body) {
  Pipe in, out, err;
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in.read.get(), STDIN_FILENO);
    dup2(out.write.get(), STDOUT_FILENO);
    dup2(err.write.get(), STDERR_FILENO);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (setup) setup();
    _exit(body());
  }
  c.in = std::move(in.write);
  c.out = std::move(out.read);
  c.err = std::move(err.read);
  return c;
}

// Starts the built launcher as a real program with the given arguments.
Child StartLauncher(std::vector<std::string> args, const std::function<void()>& setup = {}) {
  std::string bin = LAUNCHER_BIN;
  return Fork(setup, [&] {
    std::vector<char*> argv{bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    return 99;
  });
}

void ExpectExit(const std::optional<int>& status, int code) {
  ASSERT_TRUE(status.has_value()) << "launcher did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), code);
}

void ExpectKilledBy(const std::optional<int>& status, int sig) {
  ASSERT_TRUE(status.has_value()) << "launcher did not end";
  ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
  EXPECT_EQ(WTERMSIG(*status), sig);
}

TEST(LauncherTest, UsageWithoutCommand) {
  Child c = StartLauncher({});
  EXPECT_EQ(ReadAll(c.err.get()), fmt::format("usage: {} <command> [args...]\n", LAUNCHER_BIN));
  ExpectExit(c.Wait(), 64);
}

TEST(LauncherTest, UsageWithEmptyArgumentVector) {
  Child c = Fork({}, [] {
    char* argv[] = {nullptr};
    return launcher::Run(0, argv);
  });
  EXPECT_EQ(ReadAll(c.err.get()), "usage: velbrook-services <command> [args...]\n");
  ExpectExit(c.Wait(), 64);
}

TEST(LauncherTest, CommandThatCannotStart) {
  for (std::string command : {"velbrook-no-such-command", "/nonexistent/dir/tool"}) {
    SCOPED_TRACE(command);
    Child c = StartLauncher({command, "arg"});
    EXPECT_EQ(ReadAll(c.err.get()),
              "velbrook-services: cannot start " + command + ": No such file or directory\n");
    ExpectExit(c.Wait(), 127);
  }
}

TEST(LauncherTest, ChildExitStatusStreamsEnvironmentAndDescriptors) {
  Pipe extra;
  int extra_fd = extra.write.get();
  Child c = StartLauncher({TEST_CHILD_BIN, "io", std::to_string(extra_fd), "3"}, [&] {
    fcntl(extra_fd, F_SETFD, 0);  // inherited by the launcher, and from it by the child
    setenv("LAUNCHER_MARK", "m-42", 1);
  });
  extra.write.reset();
  ASSERT_EQ(write(c.in.get(), "hello\n", 6), 6);
  EXPECT_EQ(ReadAll(c.out.get()), "hello\nmark=m-42\n");
  EXPECT_EQ(ReadAll(c.err.get()), "err\n");
  EXPECT_EQ(ReadAll(extra.read.get()), "fd\n");
  ExpectExit(c.Wait(), 3);
}

TEST(LauncherTest, ForwardedSignalKillsChildAndLauncher) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
    SCOPED_TRACE(strsignal(sig));
    Child c = StartLauncher({TEST_CHILD_BIN, "report"});
    ASSERT_EQ(ReadLine(c.out.get()), "ready");
    ASSERT_EQ(kill(c.pid, sig), 0);
    EXPECT_EQ(ReadLine(c.out.get()), fmt::format("got {}", sig));
    ExpectKilledBy(c.Wait(), sig);
  }
}

TEST(LauncherTest, ChildThatSurvivesSignalGivesItsStatus) {
  Child c = StartLauncher({TEST_CHILD_BIN, "report", "4"});
  ASSERT_EQ(ReadLine(c.out.get()), "ready");
  ASSERT_EQ(kill(c.pid, SIGTERM), 0);
  EXPECT_EQ(ReadLine(c.out.get()), fmt::format("got {}", SIGTERM));
  ExpectExit(c.Wait(), 4);
}

TEST(LauncherTest, SignalTheLauncherSurvivesGives128PlusSignal) {
  Child c = StartLauncher({TEST_CHILD_BIN, "die", std::to_string(SIGPIPE)},
                          [] { signal(SIGPIPE, SIG_IGN); });
  ExpectExit(c.Wait(), 128 + SIGPIPE);
}

TEST(LauncherTest, SignalBeforeChildStartsIsForwarded) {
  Child c = Fork({}, [] {
    std::string self = "velbrook-services", cmd = "sleep", secs = "60";
    char* argv[] = {self.data(), cmd.data(), secs.data(), nullptr};
    return launcher::Run(3, argv, [] { kill(getpid(), SIGUSR1); });
  });
  ExpectKilledBy(c.Wait(), SIGUSR1);
}

// The state letter of /proc/<pid>/stat ("T" for a stopped process); "" when gone.
std::string ProcState(pid_t pid) {
  FILE* f = fopen(fmt::format("/proc/{}/stat", pid).c_str(), "r");
  if (f == nullptr) return "";
  char buf[512] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::string stat(buf, n);
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? "" : stat.substr(paren + 2, 1);
}

bool WaitState(pid_t pid, const std::string& state) {
  for (auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (ProcState(pid) == state) return true;
  }
  return false;
}

// A launcher that reported the stop would end within this.
constexpr auto kStopGrace = 300ms;

// A launcher whose "hold" child, which exits 6 once continued and given a line, has been
// stopped; child is set to the child's pid, -1 when that failed.
Child LauncherWithStoppedChild(pid_t& child) {
  Child c = StartLauncher({TEST_CHILD_BIN, "hold", "6"});
  auto line = ReadLine(c.out.get());
  child = line && line->rfind("pid ", 0) == 0 ? std::stoi(line->substr(4)) : -1;
  if (child > 0 && (kill(child, SIGSTOP) != 0 || !WaitState(child, "T"))) child = -1;
  return c;
}

// A stopped child is not an outcome: the launcher keeps waiting through the stop and ends
// with what the child does once continued, so a stopped service never leaves an orphan.
TEST(LauncherTest, StoppedChildIsWaitedForUntilItEnds) {
  {
    SCOPED_TRACE("continued, then exits");
    pid_t child;
    Child c = LauncherWithStoppedChild(child);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(kStopGrace);
    EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "the launcher ended on the stop";
    ASSERT_EQ(kill(child, SIGCONT), 0);
    ASSERT_EQ(write(c.in.get(), "go\n", 3), 3);
    ExpectExit(c.Wait(), 6);
  }
  {
    SCOPED_TRACE("a forwarded signal waits for the continue");
    pid_t child;
    Child c = LauncherWithStoppedChild(child);
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(c.pid, SIGTERM), 0);
    std::this_thread::sleep_for(kStopGrace);
    EXPECT_EQ(ProcState(child), "T");
    EXPECT_EQ(waitpid(c.pid, nullptr, WNOHANG), 0) << "the launcher ended while its child stopped";
    ASSERT_EQ(kill(child, SIGCONT), 0);
    ExpectKilledBy(c.Wait(), SIGTERM);
  }
}

TEST(LauncherTest, ChildStartsWithDefaultDispositionsAndEmptyMask) {
  Child c = StartLauncher({"cat", "/proc/self/status"}, [] {
    for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_IGN);  // SIGCHLD included
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
  });
  std::string ignored, blocked;
  while (auto line = ReadLine(c.out.get())) {
    if (line->rfind("SigIgn:", 0) == 0) ignored = *line;
    if (line->rfind("SigBlk:", 0) == 0) blocked = *line;
  }
  // glibc's posix_spawn leaves its two reserved real-time signals (32, 33) ignored in the
  // child; glibc installs its own handlers for them when it needs them.
  ASSERT_EQ(ignored.rfind("SigIgn:\t", 0), 0u) << ignored;
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & ~0x180000000ull, 0u) << ignored;
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  ExpectExit(c.Wait(), 0);
}

}  // namespace
}  // namespace velbrook::launcher
