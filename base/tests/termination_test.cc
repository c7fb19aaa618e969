#include "base/termination.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/process.h"

namespace base {
namespace {

std::string ReadUntil(int fd, std::string_view end) {
  std::string out;
  char buf[256];
  while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(TerminationSignalsTest, ExitHooksRunThenTheSignalEndsTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Command cmd;
    cmd.program = TERMINATION_PROBE_BIN;
    cmd.out = Stdio::kPipe;
    auto p = Process::Start(cmd);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(ReadUntil((*p)->stdout_fd(), "ready\n"), "ready\n");
    ASSERT_FALSE((*p)->Signal(sig));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE((*p)->Signal(sig));  // while the hooks run: absorbed
    EXPECT_EQ(ReadUntil((*p)->stdout_fd(), "hook 2\n"), "hook 1\nhook 2\n");
    auto st = (*p)->Wait(Context::Background());
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->signal, sig);
  }
}

TEST(TerminationSignalsTest, EndsWithoutASignal) {
  struct Case {
    std::string arg, out;
    int code;
  };
  // "quit": main returns (the waiting thread must stop); "exit": the hooks, then status 0.
  for (const Case& c : {Case{"quit", "ready\n", 3}, Case{"exit", "ready\nhook 1\nhook 2\n", 0}}) {
    SCOPED_TRACE(c.arg);
    Command cmd;
    cmd.program = TERMINATION_PROBE_BIN;
    cmd.args = {c.arg};
    auto out = base::Run(Context::Background(), cmd);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->out, c.out);
    EXPECT_EQ(out->status.code, c.code);
  }
}

}  // namespace
}  // namespace base
