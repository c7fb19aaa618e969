// A real velbrook-syncd answering JSON lines on its control socket, with a fresh
// state folder and state.db, and the socket files after SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/net.h"
#include "base/process.h"
#include "base/testing/tempdir.h"
#include "sync/internal/ctl/tests/files.h"
#include "sync/internal/engine/engine.h"

namespace velbrook::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;

std::unique_ptr<base::Conn> DialWhenUp(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    auto c = base::DialUnix(base::Context::Background(), path, 1s);
    if (c.ok()) {
      (*c)->SetDeadline(base::Clock::now() + 20s);
      return std::move(*c);
    }
    std::this_thread::sleep_for(10ms);
  }
  return nullptr;
}

std::string ReadLines(base::Conn& c, int n) {
  std::string got;
  while (std::count(got.begin(), got.end(), '\n') < n) {
    char buf[4096];
    auto r = c.Read(buf, sizeof buf);
    if (!r.ok()) break;
    got.append(buf, *r);
  }
  return got;
}

TEST(DaemonCtlTest, AnswersOnItsSocketAndCleansUpOnTerm) {
  base::testing::TempDir tmp;
  fs::create_directories(tmp / "tree");
  struct Case {
    std::string socket;
    bool redirected;
  } cases[] = {{tmp / "state/syncd.sock", false},
               {tmp / (std::string(100, 's') + "/syncd.sock"), true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.socket);
    std::string listen = engine::ShortSocketPath(tc.socket, "ctl");
    fs::create_directories(fs::path(tc.socket).parent_path());
    WriteFile(listen, "stale");
    WriteFile(tc.socket + ".path", "/stale\n");
    std::string config = tmp / "config.toml";
    WriteFile(config, fmt::format(R"(device_id = "dev1"
sync_group = "g"
role = "zuri"
pair_secret = "pair"
state_dir = "{0}/state"
socket = "{1}"
[[roots]]
id = "r"
path = "{0}/tree"
)",
                                  tmp.path(), tc.socket));
    base::Command cmd;
    cmd.program = VELBROOK_SYNCD;
    cmd.args = {"-config", config};
    cmd.err = base::Stdio::kNull;
    auto proc = base::Process::Start(cmd);
    ASSERT_TRUE(proc.ok()) << proc.error().message();

    auto conn = DialWhenUp(listen);
    ASSERT_TRUE(conn);
    struct stat st;
    ASSERT_EQ(::stat(listen.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The redirect file follows the socket.
    for (int i = 0; tc.redirected && !fs::exists(tc.socket + ".path") && i < 1000; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fs::exists(tc.socket + ".path"), tc.redirected);
    if (tc.redirected) {
      EXPECT_EQ(ReadFile(tc.socket + ".path"), listen + "\n");
    }

    ASSERT_FALSE(conn->WriteAll("{\"op\":\"status\"}\nnot json\n{\"op\":\"Status\"}\n"));
    std::string lines = ReadLines(*conn, 3);
    std::vector<std::string> replies;
    for (size_t b = 0, e; (e = lines.find('\n', b)) != std::string::npos; b = e + 1) {
      replies.push_back(lines.substr(b, e - b));
    }
    ASSERT_EQ(replies.size(), 3u) << lines;
    auto status = base::ParseJson(replies[0]);
    ASSERT_TRUE(status.ok()) << replies[0];
    EXPECT_EQ((*status)["data"]["device"], "dev1");
    EXPECT_EQ((*status)["data"]["roots"][0]["id"], "r");
    EXPECT_TRUE((*status)["data"]["peers"].is_null());
    EXPECT_THAT(replies[1], StartsWith("{\"ok\":false,\"error\":\"bad request: "));
    EXPECT_EQ(replies[2], "{\"ok\":false,\"error\":\"unknown op Status\"}");

    // An open connection does not hold up the shutdown.
    ASSERT_FALSE((*proc)->Signal(SIGTERM));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto exit = (*proc)->Wait(ctx);
    cancel();
    ASSERT_TRUE(exit.ok());
    EXPECT_TRUE(exit->success()) << exit->String();
    EXPECT_FALSE(fs::exists(listen));
    EXPECT_FALSE(fs::exists(tc.socket + ".path"));
  }
}

}  // namespace
}  // namespace velbrook::ctl
