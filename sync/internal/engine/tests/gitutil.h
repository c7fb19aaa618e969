// Real git for the engine's git tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "sync/internal/engine/tests/testutil.h"

namespace velbrook::engine::gittest {

namespace fs = std::filesystem;

// git with a fixed identity and no signing, in dir.
inline base::Result<base::Output> RunGit(const fs::path& dir, std::vector<std::string> args) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = dir.string();
  return base::Run(base::Context::Background(), std::move(cmd));
}

// The output without trailing blanks; a failure fails the test.
inline std::string Git(const fs::path& dir, std::vector<std::string> args) {
  auto out = RunGit(dir, std::move(args));
  EXPECT_TRUE(out.ok()) << out.error();
  if (!out.ok()) return "";
  EXPECT_TRUE(out->status.success()) << out->err;
  std::string s = out->out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline bool GitOK(const fs::path& dir, std::vector<std::string> args) {
  auto out = RunGit(dir, std::move(args));
  return out.ok() && out->status.success();
}

// A repository at dir with one commit of f.txt on main.
inline void NewRepo(const fs::path& dir, const std::string& content = "one\n") {
  fs::create_directories(dir);
  Git(dir, {"init", "-q", "-b", "main"});
  Write(dir / "f.txt", content);
  Git(dir, {"add", "f.txt"});
  Git(dir, {"commit", "-q", "-m", "c1"});
}

}  // namespace velbrook::engine::gittest
