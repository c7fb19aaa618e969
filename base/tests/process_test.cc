#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace base {
namespace {

using namespace std::chrono_literals;

Command Cmd(std::string program, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}
Command Sh(std::string script) { return Cmd("sh", {"-c", std::move(script)}); }
Command Piped(std::string program) {
  Command c = Cmd(std::move(program));
  c.in = Stdio::kPipe;
  c.out = Stdio::kPipe;
  return c;
}
RunOptions Input(std::string data) {
  RunOptions o;
  o.input = std::move(data);
  return o;
}

Output MustRun(Command cmd, const RunOptions& opts = {}) {
  auto r = base::Run(Context::Background(), std::move(cmd), opts);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : Output{};
}

TEST(Process, ExitStatusAndBothStreams) {
  struct Case {
    std::string script;
    std::string out, err, status;
    int code, signal;
  } cases[] = {
      {"printf out; printf err >&2", "out", "err", "exit status 0", 0, 0},
      {"echo x; exit 3", "x\n", "", "exit status 3", 3, 0},
      {"kill -KILL $$", "", "", "signal: killed", -1, SIGKILL},
      {"kill -TERM $$", "", "", "signal: terminated", -1, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Output o = MustRun(Sh(c.script));
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status.String(), c.status);
    EXPECT_EQ(o.status.code, c.code);
    EXPECT_EQ(o.status.signal, c.signal);
    EXPECT_EQ(o.status.success(), c.code == 0);
    EXPECT_EQ(Is(o.status.AsError(), kProcessFailed), c.code != 0);
  }
}

TEST(Process, LargeInputAndOutputTogetherDoNotDeadlock) {
  std::string input(8 << 20, 'a');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  // cat echoes everything while the same amount goes to stderr, so every pipe fills.
  Output o = MustRun(Sh("tee /dev/stderr"), Input(input));
  EXPECT_TRUE(o.status.success());
  EXPECT_EQ(o.out, input);
  EXPECT_EQ(o.err, input);
  EXPECT_FALSE(o.truncated);
}

TEST(Process, OutputLimitKeepsDraining) {
  RunOptions limited;
  limited.output_limit = 1000;
  Output o = MustRun(Sh("head -c 1000000 /dev/zero; echo done >&2"), limited);
  EXPECT_TRUE(o.status.success());
  EXPECT_EQ(o.out.size(), 1000u);
  EXPECT_EQ(o.err, "done\n");
  EXPECT_TRUE(o.truncated);
}

TEST(Process, ChildThatStopsReadingStdin) {
  // The write side sees EPIPE; this process must not die of SIGPIPE.
  Output o = MustRun(Sh("head -c 1; exit 0"), Input(std::string(4 << 20, 'z')));
  EXPECT_TRUE(o.status.success());
  EXPECT_EQ(o.out, "z");
}

TEST(Process, EnvironmentMergesLastWins) {
  setenv("VB_PROCESS_TEST_A", "inherited", 1);
  Command cmd = Sh("echo \"$VB_PROCESS_TEST_A/$VB_PROCESS_TEST_B\"");
  cmd.env = {"VB_PROCESS_TEST_A=first", "VB_PROCESS_TEST_B=b", "VB_PROCESS_TEST_A=last"};
  EXPECT_EQ(MustRun(cmd).out, "last/b\n");

  cmd.env = {};
  EXPECT_EQ(MustRun(cmd).out, "inherited/\n");

  Command clean = Cmd("/usr/bin/env");
  clean.env = {"ONLY=1"};
  clean.inherit_env = false;
  EXPECT_EQ(MustRun(clean).out, "ONLY=1\n");
  unsetenv("VB_PROCESS_TEST_A");
}

TEST(Process, WorkingDirectoryAndStartErrors) {
  std::string dir = std::filesystem::temp_directory_path() / "vb-process-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  Command pwd = Cmd("pwd");
  pwd.dir = dir;
  EXPECT_EQ(MustRun(pwd).out, std::filesystem::canonical(dir).string() + "\n");

  pwd.dir = dir + "/nope";
  auto missing_dir = base::Run(Context::Background(), pwd);
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_NE(missing_dir.error().message().find("chdir"), std::string::npos);

  auto missing_prog = base::Run(Context::Background(), Cmd("vb-no-such-program"));
  ASSERT_FALSE(missing_prog.ok());
  EXPECT_EQ(missing_prog.error().message(), "exec vb-no-such-program: No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(Process, DeadlineKillsEvenWhenAGrandchildHoldsThePipe) {
  for (std::string script : {"exec sleep 30", "sleep 5; true"}) {
    SCOPED_TRACE(script);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto r = base::Run(ctx, Sh(script));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
    cancel();
  }
}

TEST(Process, ChildStartsWithDefaultSignalStateAndNoExtraDescriptors) {
  // This thread ignores SIGPIPE and blocks SIGUSR1; neither may reach the child.
  struct sigaction ign {
  }, old_action{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old_action);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  // A second child's pipes are open here while the first runs.
  auto other = Process::Start(Piped("cat"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  Output o = MustRun(Sh("grep -E '^Sig(Ign|Blk)' /proc/self/status"));

  sigaction(SIGPIPE, &old_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  EXPECT_NE(o.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << o.out;
  // glibc's posix_spawn keeps its two internal signals (32 and 33) ignored.
  size_t ign_at = o.out.find("SigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos) << o.out;
  uint64_t ignored = std::stoull(o.out.substr(ign_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~(uint64_t{3} << 31), 0u) << o.out;
  // Neither another child's pipes nor a descriptor opened without close-on-exec reach
  // the child: ls sees its three streams and the directory it reads.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  EXPECT_EQ(MustRun(Cmd("ls", {"/proc/self/fd"})).out, "0\n1\n2\n3\n");
  close(leaky);
}

TEST(Process, HandedOverDescriptorsArriveFromThreeOn) {
  // Two pipes whose write ends are handed over in crossed order, one of them already
  // sitting on descriptor 3 or 4 of this process, so a naive dup2 would clobber it.
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  Command cmd = Sh("echo first >&3; echo second >&4; ls /proc/self/fd");
  cmd.out = Stdio::kPipe;
  cmd.pass_fds = {b[1], a[1]};
  Output o = MustRun(cmd);
  close(a[1]);
  close(b[1]);
  close(leaky);
  EXPECT_TRUE(o.status.success());
  // ls sees the streams, the two handed over and the folder it reads; nothing else.
  EXPECT_EQ(o.out, "0\n1\n2\n3\n4\n5\n");
  char buf[16];
  ssize_t n = read(b[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "first\n");
  n = read(a[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "second\n");
  close(a[0]);
  close(b[0]);
}

TEST(Process, StreamingPipesSignalAndWait) {
  auto p = Process::Start(Piped("cat"));
  ASSERT_TRUE(p.ok()) << p.error().message();
  ASSERT_EQ(write((*p)->stdin_fd(), "hello", 5), 5);
  (*p)->CloseStdin();
  char buf[16];
  std::string got;
  ssize_t n;
  while ((n = read((*p)->stdout_fd(), buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_EQ(got, "hello");
  auto st = (*p)->Wait(Context::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
  EXPECT_FALSE((*p)->Wait(Context::Background()).ok());

  auto sleeper = Process::Start(Cmd("sleep", {"30"}));
  ASSERT_TRUE(sleeper.ok());
  EXPECT_FALSE((*sleeper)->Signal(SIGTERM));
  auto ended = (*sleeper)->Wait(Context::Background());
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->signal, SIGTERM);

  auto again = Process::Start(Cmd("sleep", {"30"}));
  ASSERT_TRUE(again.ok());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto canceled = (*again)->Wait(ctx);
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(Is(canceled.error(), kCanceled));
}

}  // namespace
}  // namespace base
