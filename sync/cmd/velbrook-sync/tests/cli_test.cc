#include "sync/cmd/velbrook-sync/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "base/testing/tempdir.h"
#include "sync/internal/ctl/testing/fake_server.h"

namespace velbrook::synccli {
namespace {

using base::testing::TempDir;
using ctl::Request;
using ctl::Response;
using ctl::testing::FakeServer;

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran Cli(std::vector<std::string> args, std::vector<std::string> env, const std::string& cwd = "",
        std::string program = VELBROOK_SYNC_BIN) {
  base::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.env = std::move(env);
  cmd.dir = cwd;
  auto out = base::Run(base::Context::Background(), cmd);
  if (!out.ok()) return {-1, "", out.error().message()};
  return {out->status.code, out->out, out->err};
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Response Reply(bool ok, std::string result = "", std::string data = "", uint64_t lag = 0,
               std::string error = "") {
  Response r;
  r.OK = ok;
  r.Result = std::move(result);
  r.Data = std::move(data);
  r.Lag = lag;
  r.Error = std::move(error);
  return r;
}

class Cli_ : public ::testing::Test {
 protected:
  // Serves replies from reply and records requests.
  void Serve(std::function<Response(const Request&)> reply) {
    auto srv = FakeServer::Start(dir_ / "s.sock", ctl::testing::Replying(std::move(reply)));
    ASSERT_TRUE(srv.ok()) << srv.error().message();
    srv_ = std::move(srv).value();
  }
  std::vector<std::string> Env() { return {"VELBROOK_SYNC_SOCKET=" + (dir_ / "s.sock")}; }

  TempDir dir_;
  std::unique_ptr<FakeServer> srv_;
};

TEST_F(Cli_, UsageVersionAndOptionErrors) {
  std::string usage = UsageText();
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 15);
  struct Case {
    std::vector<std::string> args;
    int code;
    bool prints_usage;
  };
  const Case cases[] = {
      {{}, 2, true},
      {{"bogus"}, 2, true},
      {{"resolve", "12"}, 2, true},
      {{"fetch"}, 2, true},
      {{"bench"}, 2, true},
      {{"bench", "other"}, 2, true},
      {{"bench", "latency"}, 2, true},
      {{"bench", "latency", "--dir", "x", "--size", "-1"}, 2, false},
      {{"bench", "latency", "--count", "many"}, 2, false},
      {{"barrier", "--timeout", "5"}, 2, false},
      {{"barrier", "--bogus"}, 2, false},
      {{"stubs", "-root"}, 2, false},
      {{"barrier", "-h"}, 0, false},
      {{"install-hooks", "--help"}, 0, false},
  };
  for (const auto& c : cases) {
    Ran r = Cli(c.args, Env());
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.err == usage, c.prints_usage) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, "");
  }
  for (const char* v : {"version", "--version"}) {
    Ran r = Cli({v}, Env());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "0.2.11+1fc7497\n");
  }
}

TEST_F(Cli_, WithoutADaemon) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"barrier"}, 0},      {{"barrier", "--kind", "flush", "/x"}, 0},
      {{"nudge", "/x"}, 0},  {{"status"}, 1},
      {{"held-deletes"}, 1}, {{"resolve", "1", "a"}, 1},
  };
  for (const auto& c : cases) {
    Ran r = Cli(c.args, Env());
    EXPECT_EQ(r.code, c.code) << c.args[0];
    if (c.code == 0) {
      EXPECT_EQ(r.err, "") << c.args[0];
    } else {
      EXPECT_EQ(r.err.rfind("velbrook-sync: dial unix " + (dir_ / "s.sock") + ": ", 0), 0u)
          << r.err;
    }
  }
}

TEST_F(Cli_, RequestsAndOutputs) {
  Serve([](const Request& r) {
    if (r.Op == "status") return Reply(true, "", R"({"z":1.50, "a":[],"n":18446744073709551616})");
    if (r.Op == "hydrate") return Reply(true, "", R"({"requested":3})");
    if (r.Op == "stubs" || r.Op == "held-deletes") return Reply(true, "", "null");
    return Reply(true, "ok");
  });
  const std::string cwd = dir_.path();
  struct Case {
    std::vector<std::string> args;
    std::string line, out;
  };
  const Case cases[] = {
      {{"barrier"},
       R"({"op":"barrier","path":")" + cwd + R"(","kind":"settle","timeout_ms":300})",
       ""},
      {{"barrier", "--timeout", "500us", "--kind=path", "sub/../f"},
       R"({"op":"barrier","path":")" + cwd + R"(/f","kind":"path"})",
       ""},
      {{"barrier", "-root", "r1", "-timeout", "1.5s"},
       R"({"op":"barrier","root":"r1","kind":"settle","timeout_ms":1500})",
       ""},
      {{"barrier", "--root", "r1", "/abs/p", "extra"},
       R"({"op":"barrier","root":"r1","path":"/abs/p","kind":"settle","timeout_ms":300})",
       ""},
      {{"nudge", "a", "/b/./c"}, R"({"op":"nudge","paths":[")" + cwd + R"(/a","/b/c"]})", ""},
      {{"nudge"}, R"({"op":"nudge"})", ""},
      {{"resolve", "12", "a"}, R"({"op":"resolve","id":12,"choice":"a"})", "resolved\n"},
      {{"resolve", "x12", "b"}, R"({"op":"resolve","choice":"b"})", "resolved\n"},
      {{"rescan"}, R"({"op":"rescan","path":")" + cwd + R"("})", ""},
      {{"fetch", "f.bin"},
       R"({"op":"hydrate","path":")" + cwd + R"(/f.bin"})",
       "{\"requested\":3}\n"},
      {{"stubs", "--root", "r"}, R"({"op":"stubs","root":"r"})", "null\n"},
      {{"held-deletes", "--root", "r"}, R"({"op":"held-deletes","root":"r"})", "null\n"},
      {{"release-deletes", "--root", "r"}, R"({"op":"release-deletes","root":"r"})", "\n"},
      {{"stale-locks"}, R"({"op":"stale-locks"})", "\n"},
      {{"status", "ignored"},
       R"({"op":"status"})",
       "{\n  \"z\": 1.50,\n  \"a\": [],\n  \"n\": 18446744073709551616\n}\n"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    Ran r = Cli(c.args, Env(), cwd);
    EXPECT_EQ(r.code, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    auto lines = srv_->Lines();
    ASSERT_EQ(lines.size(), seen + 1) << c.args[0];
    EXPECT_EQ(lines[seen], c.line);
    seen = lines.size();
  }
}

TEST_F(Cli_, BarrierOutcomes) {
  struct Case {
    Response reply;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {Reply(true, "ok"), 0, ""},
      {Reply(true, "timeout", "", 42), 0, "velbrook-sync: barrier timeout (lag 42)\n"},
      {Reply(true, "offline"), 0, "velbrook-sync: barrier offline (lag 0)\n"},
      {Reply(false, "", "", 0, "unknown root"), 1, "velbrook-sync: unknown root\n"},
  };
  for (const auto& c : cases) {
    Serve([&](const Request&) { return c.reply; });
    Ran r = Cli({"barrier", "--timeout", "1s", "/x"}, Env());
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
    srv_.reset();
  }
  Serve([](const Request&) { return Reply(false, "", "", 0, "unknown root"); });
  Ran r = Cli({"rescan", "/nowhere"}, Env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "velbrook-sync: unknown root\n");
}

TEST_F(Cli_, StatusPastTheDeadlineFails) {
  auto srv = FakeServer::Start(dir_ / "s.sock", ctl::testing::Silent());
  ASSERT_TRUE(srv.ok());
  Ran r = Cli({"status"}, Env());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("i/o timeout"), std::string::npos) << r.err;
}

TEST_F(Cli_, DeleteGuardPicksTheRootOfTheWorkingDirectory) {
  const std::string proj = dir_ / "proj";
  std::filesystem::create_directories(proj + "/sub");
  std::filesystem::create_directories(proj + "2");
  std::string roots = R"({"roots":[{"id":"outer","path":")" + dir_.path() +
                      R"("},{"id":"proj","path":")" + proj + R"("}]})";
  Serve([&](const Request& r) {
    if (r.Op == "status") return Reply(true, "", roots);
    return Reply(true, "", r.Root.empty() ? "0" : "7");
  });
  struct Case {
    std::string cwd, root;
  };
  const Case cases[] = {
      {proj + "/sub", "proj"},  // last match wins
      {proj, "proj"},
      {proj + "2", "outer"},  // /proj is not a parent of /proj2
      {"/", ""},
  };
  for (const auto& c : cases) {
    Ran r = Cli({"release-deletes"}, Env(), c.cwd);
    EXPECT_EQ(r.code, 0) << r.err;
    auto reqs = srv_->Requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs.back().Op, "release-deletes");
    EXPECT_EQ(reqs.back().Root, c.root) << c.cwd;
    EXPECT_EQ(r.out, c.root.empty() ? "0\n" : "7\n");
  }
}

TEST_F(Cli_, InstallHooksUsesTheStartPath) {
  const std::string home = dir_ / "home";
  std::filesystem::create_directories(home);
  const std::string link = dir_ / "vs-link";
  std::filesystem::create_symlink(VELBROOK_SYNC_BIN, link);
  Ran r =
      Cli({"install-hooks", "--claude-settings", "a.json", "--claude-settings", dir_ / "b.json"},
          {"HOME=" + home}, dir_.path(), link);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "hooks installed under " + home + "/.velbrook/hooks; shell snippet: source " +
                       home + "/.velbrook/hooks/velbrook-sync.sh\n");
  EXPECT_NE(Read(home + "/.velbrook/hooks/velbrook-sync-stop.sh").find("VLS='" + link + "'\n"),
            std::string::npos);
  for (const auto& f : {dir_ / "a.json", dir_ / "b.json"}) {
    EXPECT_NE(Read(f).find(home + "/.velbrook/hooks/velbrook-sync-pre-read.sh"), std::string::npos)
        << f;
  }

  // Started by a relative path: joined to the start directory.
  std::filesystem::copy_file(VELBROOK_SYNC_BIN, dir_ / "vs");
  r = Cli({"install-hooks"}, {"HOME=" + home}, dir_.path(), "./vs");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(Read(home + "/.velbrook/hooks/velbrook-sync.sh")
                .find("VELBROOK_SYNC_BIN='" + (dir_ / "vs") + "'\n"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home + "/.claude/settings.json"));

  std::ofstream(dir_ / "bad.json") << "{";
  r = Cli({"install-hooks", "--claude-settings", dir_ / "bad.json"}, {"HOME=" + home});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("velbrook-sync: " + (dir_ / "bad.json") + ": json: ", 0), 0u) << r.err;
}

// The installed hooks with the real client: exit 0 without a daemon and on a timeout.
TEST_F(Cli_, HooksWithTheRealClient) {
  const std::string home = dir_ / "home";
  std::filesystem::create_directories(home);
  ASSERT_EQ(Cli({"install-hooks"}, {"HOME=" + home}).code, 0);
  auto hook = [&](const std::string& name, const std::string& input) {
    base::Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {home + "/.velbrook/hooks/velbrook-sync-" + name};
    cmd.env = Env();
    base::RunOptions opts;
    opts.input = input;
    auto out = base::Run(base::Context::Background(), cmd, opts);
    return out.ok() ? out->status.code : -1;
  };
  EXPECT_EQ(hook("pre-read.sh", R"({"file_path":"/w/x"})"), 0);  // no daemon
  Serve([](const Request&) { return Reply(true, "timeout", "", 3); });
  EXPECT_EQ(hook("pre-read.sh", R"({"file_path":"/w/x"})"), 0);
  EXPECT_EQ(hook("stop.sh", "{}"), 0);
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Kind, "path");
  EXPECT_EQ(reqs[0].Path, "/w/x");
  EXPECT_EQ(reqs[0].TimeoutMS, 300);
  EXPECT_EQ(reqs[1].Kind, "flush");
  EXPECT_EQ(reqs[1].TimeoutMS, 1000);
}

// A socket that another user created is not talked to.
TEST_F(Cli_, ForeignSocketIsRefused) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  }
  ::chmod(dir_.path().c_str(), 0755);
  Serve([](const Request&) { return Reply(true, "ok"); });
  ::chmod((dir_ / "s.sock").c_str(), 0666);
  std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        VELBROOK_SYNC_BIN};
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> all = as_nobody;
    all.insert(all.end(), args.begin(), args.end());
    return Cli(all, Env(), "/", "/usr/bin/setpriv");
  };
  Ran r = run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("socket is owned by uid 0, not by uid 65534"), std::string::npos) << r.err;
  r = run({"barrier", "/x"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(srv_->Lines().empty());

  // The same user's socket is fine.
  ASSERT_EQ(::chown((dir_ / "s.sock").c_str(), 65534, 65534), 0);
  r = run({"barrier", "/x"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(srv_->Lines().size(), 1u);
}

}  // namespace
}  // namespace velbrook::synccli
