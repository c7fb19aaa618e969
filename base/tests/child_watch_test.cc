#include "base/child_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <future>

namespace base {
namespace {

using namespace std::chrono_literals;

Command Sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

TEST(ChildWatch, EndsAreReportedOnceAlsoAfterTheHandleIsDropped) {
  ChildWatcher watcher;
  std::promise<ExitStatus> exited;
  auto child = watcher.Start(Sh("exit 3"), [&](const ExitStatus& s) { exited.set_value(s); });
  ASSERT_TRUE(child.ok());
  child->reset();  // the waiter still reaps it and reports
  auto f = exited.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get().code, 3);

  // A terminated child reports the signal; signals after the end are refused.
  std::promise<ExitStatus> killed;
  auto sleeper =
      watcher.Start(Sh("exec sleep 30"), [&](const ExitStatus& s) { killed.set_value(s); });
  ASSERT_TRUE(sleeper.ok());
  auto handle = *sleeper;
  EXPECT_TRUE(handle->running());
  handle->Terminate();
  auto status = handle->WaitFor(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(handle->running());
  EXPECT_EQ(killed.get_future().get().signal, SIGTERM);
  EXPECT_TRUE(handle->Signal(SIGTERM));
  handle->Terminate();  // harmless

  // The start failure of a missing program.
  Command missing;
  missing.program = "/nonexistent/program";
  EXPECT_FALSE(watcher.Start(missing, nullptr).ok());
}

TEST(ChildWatch, ChildrenOutliveTheWatcherWithoutALaterCallback) {
  std::atomic<int> calls = 0;
  pid_t pid = -1;
  std::shared_ptr<WatchedChild> handle;
  {
    ChildWatcher watcher;
    auto child = watcher.Start(Sh("exec sleep 30"), [&](const ExitStatus&) { ++calls; });
    ASSERT_TRUE(child.ok());
    handle = *child;
    pid = handle->pid();
  }
  // Still running and still this process's child: nobody reaped it.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(handle->Signal(SIGKILL), Error());
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace base
