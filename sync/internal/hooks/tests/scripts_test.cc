#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/process.h"
#include "base/testing/tempdir.h"
#include "sync/internal/hooks/hooks.h"

namespace velbrook::hooks {
namespace {

using base::testing::TempDir;

// A stand-in client that appends its arguments, one per line, and "--" after each call.
void WriteRecorder(const std::string& path, const std::string& log, int status) {
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << log
                      << "'\necho -- >> '" << log << "'\necho noise\nexit " << status << "\n";
  ::chmod(path.c_str(), 0755);
}

struct ShResult {
  int status = -1;
  std::string out;
};

ShResult Sh(const std::string& shell, std::vector<std::string> args, const std::string& cwd,
            const std::string& input, std::vector<std::string> env = {}) {
  base::Command cmd;
  cmd.program = shell;
  cmd.args = std::move(args);
  cmd.dir = cwd;
  cmd.env = std::move(env);
  cmd.env.push_back("PWD=" + cwd);
  base::RunOptions opts;
  opts.input = input;
  auto out = base::Run(base::Context::Background(), cmd, opts);
  if (!out.ok()) return {};
  return {out->status.code, out->out + out->err};
}

class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = dir_ / "it's bin/velbrook-sync";
    std::filesystem::create_directories(dir_ / "it's bin");
    std::filesystem::create_directories(dir_ / "work");
    WriteRecorder(client_, log_, 0);
    ASSERT_FALSE(Install(dir_ / "v", client_, {dir_ / "settings.json"}));
  }
  std::string Hook(const std::string& name) { return dir_ / ("v/hooks/velbrook-sync-" + name); }
  std::string Calls() {
    std::string text = base::ReadFile(log_).value_or("");
    std::filesystem::remove(log_);
    return text;
  }

  TempDir dir_;
  std::string client_;
  std::string log_ = dir_ / "calls.log";
};

TEST_F(Scripts, EachHookRunsItsCommand) {
  const std::string cwd = dir_ / "work";
  struct Case {
    std::string hook, input, calls;
  };
  const Case cases[] = {
      {"post-edit.sh", R"({"tool_input": {"file_path": "/w/a b.txt"}})", "nudge\n/w/a b.txt\n--\n"},
      {"post-edit.sh", R"({"tool_input": {}})", ""},
      {"post-bash.sh", "{}", "nudge\n--\n"},
      {"pre-bash.sh", "", "barrier\n--kind\nsettle\n--timeout\n300ms\n" + cwd + "\n--\n"},
      {"pre-read.sh", R"({"file_path":"/w/r.txt"})",
       "barrier\n--kind\npath\n--timeout\n300ms\n/w/r.txt\n--\n"},
      {"pre-read.sh", R"({"pattern":"x"})",
       "barrier\n--kind\nsettle\n--timeout\n300ms\n" + cwd + "\n--\n"},
      {"user-prompt.sh", "{}", "barrier\n--kind\nsettle\n--timeout\n300ms\n" + cwd + "\n--\n"},
      {"stop.sh", "{}", "barrier\n--kind\nflush\n--timeout\n1s\n" + cwd + "\n--\n"},
  };
  for (const auto& c : cases) {
    ShResult r = Sh("/bin/sh", {Hook(c.hook)}, cwd, c.input);
    EXPECT_EQ(r.status, 0) << c.hook;
    EXPECT_EQ(r.out, "") << c.hook;  // the client's output is discarded
    EXPECT_EQ(Calls(), c.calls) << c.hook << " " << c.input;
  }
}

TEST_F(Scripts, ExitZeroWhenTheClientFailsOrIsMissing) {
  WriteRecorder(client_, log_, 1);
  for (const char* hook : {"post-edit.sh", "pre-bash.sh", "stop.sh"}) {
    EXPECT_EQ(Sh("/bin/sh", {Hook(hook)}, dir_.path(), R"({"file_path":"/x"})").status, 0);
  }
  std::filesystem::remove(client_);
  for (const char* hook : {"post-edit.sh", "pre-read.sh", "stop.sh"}) {
    EXPECT_EQ(Sh("/bin/sh", {Hook(hook)}, dir_.path(), R"({"file_path":"/x"})").status, 0);
  }
}

TEST_F(Scripts, JsonFieldFollowsTheTextualRules) {
  struct Case {
    std::string input, want;
  };
  const Case cases[] = {
      {R"({"file_path":"/a","x":{"file_path" :  "/b"}})", "/b"},  // last on a line
      {"{\n\"file_path\": \"/first\",\n\"file_path\": \"/second\"\n}", "/first"},
      {R"({"file_path":"/a\"b"})", "/a\\"},  // an escaped quote ends the value
      {R"({"file_path":5})", ""},
      {R"({"other_file_path_x":"/no","file_path":"/yes"})", "/yes"},
  };
  for (const auto& c : cases) {
    Sh("/bin/sh", {Hook("post-edit.sh")}, dir_.path(), c.input);
    std::string want = c.want.empty() ? "" : "nudge\n" + c.want + "\n--\n";
    EXPECT_EQ(Calls(), want) << c.input;
  }
}

TEST_F(Scripts, SnippetInBash) {
  std::string snippet = dir_ / "v/hooks/velbrook-sync.sh";
  ShResult r = Sh("/bin/bash",
                  {"-c",
                   "PROMPT_COMMAND='echo old'; . \"$1\"; printf '%s\\n' \"$PROMPT_COMMAND\"; "
                   "trap -p DEBUG; trap - DEBUG; __vlsync_post",
                   "bash", snippet},
                  dir_.path(), "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("__vlsync_post;echo old\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("__vlsync_pre"), std::string::npos) << r.out;
  std::string calls = Calls();
  EXPECT_NE(calls.find("barrier\n--kind\nsettle\n--timeout\n300ms\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("nudge\n--\n"), std::string::npos) << calls;

  r = Sh("/bin/bash", {"-c", ". \"$1\"; printf '%s\\n' \"$PROMPT_COMMAND\"", "bash", snippet},
         dir_.path(), "", {"PROMPT_COMMAND="});
  EXPECT_NE(r.out.find("__vlsync_post\n"), std::string::npos) << r.out;
}

TEST_F(Scripts, SnippetInZsh) {
  if (!std::filesystem::exists("/bin/zsh") && !std::filesystem::exists("/usr/bin/zsh")) {
    if (std::getenv("CI") != nullptr) FAIL() << "zsh is not installed (scripts/setup.sh)";
    GTEST_SKIP() << "zsh is not installed (scripts/setup.sh)";
  }
  std::string snippet = dir_ / "v/hooks/velbrook-sync.sh";
  ShResult r =
      Sh("zsh", {"-c", ". \"$1\"; print -l $preexec_functions $precmd_functions", "zsh", snippet},
         dir_.path(), "");
  EXPECT_EQ(r.out, "__vlsync_pre\n__vlsync_post\n");
}

TEST(ShellQuote, QuotesAndUtf8) {
  EXPECT_EQ(ShellQuote("/a/it's"), "'/a/it'\\''s'");
  EXPECT_EQ(ShellQuote("/a/\xff"), "'/a/\xEF\xBF\xBD'");
}

}  // namespace
}  // namespace velbrook::hooks
