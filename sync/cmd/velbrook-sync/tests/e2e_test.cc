// velbrook-sync and zuri against a real velbrook-syncd with one root and no peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/testing/tempdir.h"

namespace {

using base::testing::TempDir;
using namespace std::chrono_literals;

struct Ran {
  int code = -1;
  std::string out, err;
};

class RealDaemon : public ::testing::Test {
 protected:
  // socket_name: the socket inside the state folder; a long one makes the daemon listen
  // in /tmp and leave a redirect file.
  void StartDaemon(const std::string& socket_name) {
    root_ = dir_ / "root";
    std::filesystem::create_directories(root_ + "/d");
    std::ofstream(root_ + "/d/f.txt") << "hello\n";
    socket_ = dir_ / ("state/" + socket_name);
    std::ofstream(dir_ / "config.toml")
        << "device_id = \"dev-a\"\nsync_group = \"g\"\nrole = \"hub\"\n"
        << "pair_secret = \"test secret\"\nstate_dir = \"" << (dir_ / "state") << "\"\n"
        << "socket = \"" << socket_ << "\"\n[[roots]]\nid = \"r1\"\npath = \"" << root_ << "\"\n";
    base::Command cmd;
    cmd.program = VELBROOK_SYNCD_BIN;
    cmd.args = {"-config", dir_ / "config.toml"};
    cmd.err = base::Stdio::kNull;
    auto proc = base::Process::Start(cmd);
    ASSERT_TRUE(proc.ok()) << proc.error().message();
    daemon_ = std::move(proc).value();
    for (int i = 0; i < 200; ++i) {
      if (Run(VELBROOK_SYNC_BIN, {"status"}).code == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the daemon did not answer on " << socket_;
  }

  void TearDown() override {
    if (daemon_) {
      (void)daemon_->Signal(SIGTERM);
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
      (void)daemon_->Wait(ctx);
      cancel();
    }
  }

  Ran Run(const std::string& program, std::vector<std::string> args, const std::string& cwd = "/") {
    base::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.env = {"VELBROOK_SYNC_SOCKET=" + socket_, "SSH_CONNECTION=", "ZURI_LOCAL="};
    cmd.dir = cwd;
    auto out = base::Run(base::Context::Background(), cmd);
    if (!out.ok()) return {-1, "", out.error().message()};
    return {out->status.code, out->out, out->err};
  }

  TempDir dir_;
  std::string root_, socket_;
  std::unique_ptr<base::Process> daemon_;
};

TEST_F(RealDaemon, SyncCommands) {
  StartDaemon("syncd.sock");
  if (HasFatalFailure()) return;
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    int code;
    std::string out, err;
  };
  const Case cases[] = {
      {{"barrier", "/"}, "/", 0, "", ""},  // outside every root: no wait
      {{"barrier", "--kind", "flush"}, root_, 0, "", "velbrook-sync: barrier offline (lag 0)\n"},
      {{"nudge", "d/f.txt", "/elsewhere"}, root_, 0, "", ""},
      {{"conflicts"}, "/", 0, "[]\n", ""},
      {{"held-deletes"}, "/", 0, "[]\n", ""},
      {{"resolve", "99", "a"}, "/", 1, "", "velbrook-sync: conflict not found\n"},
      {{"rescan", "/elsewhere"}, "/", 1, "", "velbrook-sync: unknown root\n"},
      {{"fetch", "/elsewhere/x"}, "/", 1, "", "velbrook-sync: path is not under a synced root\n"},
  };
  for (const auto& c : cases) {
    Ran r = Run(VELBROOK_SYNC_BIN, c.args, c.cwd);
    EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  Ran r = Run(VELBROOK_SYNC_BIN, {"status"});
  EXPECT_EQ(r.out.rfind("{\n  \"device\": \"dev-a\",\n  \"role\": \"hub\",\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\"path\": \"" + root_ + "\""), std::string::npos) << r.out;
}

TEST_F(RealDaemon, ZuriWithoutALaptop) {
  StartDaemon("syncd.sock");
  if (HasFatalFailure()) return;
  Ran r = Run(ZURI_BIN, {"run", "open", root_ + "/d/f.txt"});
  EXPECT_EQ(r.code, 75) << r.err;
  EXPECT_EQ(r.err, "zuri: no laptop is connected; the file is current on this machine at " + root_ +
                       "/d/f.txt (inspect it here instead)\n");
  r = Run(ZURI_BIN, {"forward", "start", "3000"});
  EXPECT_EQ(r.code, 75);
  EXPECT_EQ(r.err, "zuri: no laptop is connected\n");
  r = Run(ZURI_BIN, {"where", "/elsewhere"});
  EXPECT_EQ(r.out, "{\n  \"synced\": false\n}\n");
  r = Run(ZURI_BIN, {"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\"role\": \"hub\""), std::string::npos) << r.out;
}

TEST_F(RealDaemon, LongSocketPathIsFoundThroughTheRedirectFile) {
  std::string name(100, 's');
  name.append(".sock");
  StartDaemon(name);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(std::filesystem::exists(socket_ + ".path"));
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_EQ(Run(VELBROOK_SYNC_BIN, {"conflicts"}).out, "[]\n");
}

}  // namespace
