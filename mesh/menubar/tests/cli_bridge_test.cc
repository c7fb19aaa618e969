#include "mesh/menubar/cli_bridge.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mesh/menubar/tests/testing.h"

namespace mesh::menubar {
namespace {

using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;

using testing::kStubCLI;
using testing::kTestShell;

class CLIBridgeTest : public ::testing::Test {
 protected:
  CLIBridgeTest() : folders_(testing::TestFolders(dir_)) {
    WriteText(dir_ / "shell/login-shell", kTestShell, 0755);
    std::filesystem::create_directories(dir_ / "shell/bin");
  }
  void InstallCLI() { WriteText(dir_ / "shell/bin/velbrook-zevov", kStubCLI, 0755); }
  std::string Stub(const std::string& name) { return dir_ / ("shell/bin/" + name); }
  int ShellRuns() {
    std::string calls = ReadText(dir_ / "shell/shell-calls");
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  }
  std::unique_ptr<ZevovCLIAuth> Auth() {
    return std::make_unique<ZevovCLIAuth>(folders_, dir_ / "shell/login-shell");
  }

  testing::TempDir dir_;
  Folders folders_;
};

TEST_F(CLIBridgeTest, CredentialsNeedANonEmptyTextRefreshToken) {
  auto auth = Auth();
  EXPECT_FALSE(auth->HasCredentials());  // no file
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"not json", false},
      {"[\"refresh_token\"]", false},
      {"{}", false},
      {"{\"refresh_token\": 5}", false},
      {"{\"refresh_token\": null}", false},
      {"{\"refresh_token\": \"\"}", false},
      {"{\"access_token\": \"a\"}", false},
      {"{\"refresh_token\": \"r1\", \"other\": 1}", true},
  };
  for (const Case& c : cases) {
    WriteText(auth->AuthFile(), c.text);
    EXPECT_EQ(auth->HasCredentials(), c.want) << c.text;
  }
}

TEST_F(CLIBridgeTest, TokenIsTheTrimmedOutputAndTheLookupRunsOnce) {
  InstallCLI();
  auto auth = Auth();
  struct Case {
    const char* name;
    std::string out;
    int exit;
    std::optional<std::string> want;
  } cases[] = {
      {"trailing line end", "tok-1\n", 0, "tok-1"},
      {"blanks around", " \t tok-2 \r\n\n", 0, "tok-2"},
      {"only line ends", "\n\r\n\n", 0, std::nullopt},
      {"empty", "", 0, std::nullopt},
      {"non-zero exit", "tok-3\n", 1, std::nullopt},
      {"not UTF-8", "tok-\xff\n", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    WriteText(Stub("token"), c.out);
    WriteText(Stub("token-exit"), std::to_string(c.exit));
    EXPECT_EQ(auth->AccessTokenBlocking(), c.want) << c.name;
  }
  EXPECT_EQ(auth->CliPathBlocking(), Stub("velbrook-zevov"));
  EXPECT_EQ(ShellRuns(), 1);
  EXPECT_EQ(ReadText(dir_ / "shell/shell-calls"), "-lc command -v velbrook-zevov\n");

  // Through the task, on a loop.
  WriteText(Stub("token"), "tok-4\n");
  WriteText(Stub("token-exit"), "0");
  base::MainLoop loop;
  EXPECT_EQ(testing::RunTask(loop, auth->AccessToken()), "tok-4");
}

TEST_F(CLIBridgeTest, TheFirstLinePrintedByTheLoginShellIsThePath) {
  InstallCLI();
  WriteText(dir_ / "shell/profile-line", "Welcome back\n");
  auto auth = Auth();
  EXPECT_EQ(auth->CliPathBlocking(), "Welcome back");
  EXPECT_EQ(auth->AccessTokenBlocking(), std::nullopt);  // that "tool" cannot start
}

TEST_F(CLIBridgeTest, AFailedLookupStaysForTheRun) {
  auto auth = Auth();
  EXPECT_EQ(auth->AccessTokenBlocking(), std::nullopt);
  InstallCLI();
  WriteText(Stub("token"), "tok\n");
  EXPECT_EQ(auth->AccessTokenBlocking(), std::nullopt);
  EXPECT_EQ(auth->CliPathBlocking(), std::nullopt);
  EXPECT_EQ(ShellRuns(), 1);
  EXPECT_EQ(Auth()->AccessTokenBlocking(), "tok");  // a new run finds it
}

TEST_F(CLIBridgeTest, TheRealLoginShellAppliesTheUsersProfile) {
  if (::access("/bin/zsh", X_OK) != 0) GTEST_SKIP() << "no /bin/zsh";
  InstallCLI();
  WriteText(folders_.home + "/.zprofile", "path=(" + dir_ / "shell/bin" + " $path)\n");
  testing::ScopedEnv home("HOME", folders_.home);
  testing::ScopedEnv zdot("ZDOTDIR", folders_.home);
  ZevovCLIAuth auth(folders_, DefaultLoginShell());
  EXPECT_EQ(DefaultLoginShell(), "/bin/zsh");
  EXPECT_EQ(auth.CliPathBlocking(), Stub("velbrook-zevov"));
}

TEST_F(CLIBridgeTest, SignInReturnsAtOnceAndRunsLogin) {
  InstallCLI();
  auto auth = Auth();
  base::MainLoop loop;
  auth->SignIn(loop);  // the stub's login waits for the release file: this must not
  EXPECT_FALSE(std::filesystem::exists(Stub("login-done")));
  WriteText(Stub("login-release"), "");
  for (int i = 0; i < 200 && !std::filesystem::exists(Stub("login-done")); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(std::filesystem::exists(Stub("login-done")));
  EXPECT_NE(ReadText(Stub("calls")).find("login\n"), std::string::npos);
}

TEST_F(CLIBridgeTest, ServiceCommands) {
  InstallCLI();
  auto auth = Auth();
  base::MainLoop loop;
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // empty: success
  } cases[] = {
      {"exit 0", "exit 0", ""},
      {"exit 1", "exit 1", "Could not services stop. Velbrook is still open; try again."},
      {"much output", "head -c 8000000 /dev/zero; head -c 4000000 /dev/zero >&2; exit 0", ""},
      {"too slow",
       "trap 'echo term > \"$(dirname \"$0\")/termed\"; exit 0' TERM\n"
       "while :; do sleep 0.05; done",
       kServicesTooSlow.message()},
  };
  ZevovCLIServiceCommand command(*auth, 500ms);
  for (const Case& c : cases) {
    WriteText(Stub("services"), c.script);
    std::filesystem::remove(Stub("pid"));
    base::Error e = testing::RunTask(loop, command.Run("stop"));
    EXPECT_EQ(e ? e.message() : "", c.want) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(folders_.temp)) << c.name << ": temporary file left";
    // The child is gone and reaped: no process, not even a zombie, has its id.
    pid_t pid = std::stoi(ReadText(Stub("pid")));
    EXPECT_NE(::kill(pid, 0), 0) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(Stub("termed")));  // asked politely first
  EXPECT_TRUE(base::Is(testing::RunTask(loop, command.Run("stop")), kServicesTooSlow));
  EXPECT_NE(ReadText(Stub("calls")).find("services stop\n"), std::string::npos);
}

TEST_F(CLIBridgeTest, ServiceCommandWithoutTheTool) {
  auto auth = Auth();
  base::MainLoop loop;
  ZevovCLIServiceCommand command(*auth);
  base::Error e = testing::RunTask(loop, command.Run("start"));
  EXPECT_TRUE(base::Is(e, kCLINotFound)) << e;
  EXPECT_EQ(e.message(),
            "Velbrook CLI could not be found. Reopen Velbrook after repairing the installation.");
  // A program that cannot start reports why, and the temporary file goes too.
  e = ZevovCLIServiceCommand::RunBlocking(folders_.temp, dir_ / "missing", {"services", "start"},
                                          1s);
  EXPECT_TRUE(e);
  EXPECT_TRUE(std::filesystem::is_empty(folders_.temp));
}

}  // namespace
}  // namespace mesh::menubar
