// Runs the real velbrook-syncd binary: command line, start-up failures, a hub and an
// edge on loopback, and shutdown by signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/index/db.h"

namespace velbrook::syncd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A running daemon whose standard error is collected by a reader thread.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args, std::vector<std::string> env = {}) {
    base::Command cmd;
    cmd.program = VELBROOK_SYNCD;
    cmd.args = std::move(args);
    cmd.env = std::move(env);
    cmd.err = base::Stdio::kPipe;
    cmd.out = base::Stdio::kNull;
    auto p = base::Process::Start(cmd);
    EXPECT_TRUE(p.ok()) << p.error().message();
    proc_ = std::move(*p);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(proc_->stderr_fd(), buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Daemon() {
    if (!waited_) (void)proc_->Signal(SIGKILL), (void)Wait();
  }

  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // The first line holding text, once it appears (bounded wait).
  std::string WaitLine(std::string_view text, size_t from = 0) {
    for (int i = 0; i < 3000; ++i) {
      std::string e = err();
      size_t at = e.find(text, from);
      if (at != std::string::npos) {
        size_t b = e.rfind('\n', at);
        b = b == std::string::npos ? 0 : b + 1;
        size_t end = e.find('\n', at);
        if (end != std::string::npos) return e.substr(b, end - b);
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no line with " << text << " in:\n" << err();
    return "";
  }
  void Signal(int sig) { (void)proc_->Signal(sig); }
  int Wait() {
    waited_ = true;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    auto st = proc_->Wait(ctx);
    cancel();
    if (reader_.joinable()) reader_.join();
    if (!st.ok()) return -1000;
    return st->signal ? -st->signal : st->code;
  }

 private:
  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
  bool waited_ = false;
};

std::string Field(const std::string& line, std::string_view key) {
  std::string k = std::string(key) + "=";
  size_t b = line.find(" " + k);
  if (b == std::string::npos) return "";
  b += k.size() + 1;
  return line.substr(b, line.find(' ', b) - b);
}

// "time=" and local RFC 3339 time with milliseconds: 2026-01-31T09:05:07.123+01:00.
bool IsStamp(std::string_view s) {
  constexpr std::string_view kShape = "time=dddd-dd-ddTdd:dd:dd.ddd";
  if (s.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i])) : s[i] != kShape[i]) {
      return false;
    }
  }
  std::string_view zone = s.substr(kShape.size());
  return zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
                         isdigit(static_cast<unsigned char>(zone[1])) && zone[3] == ':');
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("syncd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tree");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }
  std::string HubConfig() {
    return Write("hub.toml", fmt::format(R"(device_id = "hub1"
sync_group = "g"
role = "hub"
pair_secret = "pair"
state_dir = "{0}/hub"
listen_hot = "127.0.0.1:0"
listen_bulk = "127.0.0.1:0"
[[roots]]
id = "r"
path = "{0}/tree"
)",
                                         dir_.string()));
  }
  std::string EdgeConfig(const std::string& device, const std::string& hot,
                         const std::string& bulk) {
    return Write(device + ".toml", fmt::format(R"(device_id = "{1}"
sync_group = "g"
role = "zuri"
pair_secret = "pair"
state_dir = "{0}/{1}"
peer_hot = "{2}"
peer_bulk = "{3}"
log_level = "debug"
)",
                                               dir_.string(), device, hot, bulk));
  }
  std::optional<std::string> Meta(const std::string& state, const std::string& key) {
    auto db = index::DB::Open((dir_ / state / "state.db").string());
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return std::nullopt;
    auto v = (*db)->GetMeta(key);
    (*db)->Close();
    return v;
  }

  // Whether an engine started on the state folder sees the run before it as unclean.
  bool NextStartSeesUncleanRun(const std::string& state) {
    engine::Config c;
    c.StateDir = (dir_ / state).string();
    c.Logger = base::Logger([](std::string_view) {});
    auto e = engine::Engine::New(c);
    EXPECT_TRUE(e.ok());
    if (!e.ok()) return false;
    EXPECT_FALSE((*e)->Start(base::Context::Background()));
    bool unclean = (*e)->previousRunUnclean();
    (*e)->Stop();
    return unclean;
  }

  fs::path dir_;
};

TEST_F(DaemonTest, CommandLineAndStartFailures) {
  std::string bad_type = Write("bad_type.toml", "role = 1\n");
  std::string malformed = Write("malformed.toml", "role = \n");
  std::string relative = Write("rel.toml", "state_dir = \"" + (dir_ / "st").string() +
                                               "\"\n[[roots]]\nid = \"src\"\npath = \"src\"\n");
  std::string missing_root = (dir_ / "absent").string();
  std::string missing =
      Write("missing.toml", "state_dir = \"" + (dir_ / "st").string() +
                                "\"\n[[roots]]\nid = \"r\"\npath = \"" + missing_root + "\"\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string err;  // a line of standard error begins with it; empty: no output
  };
  const Case cases[] = {
      {{"-version"}, {"VELBROOK_SYNC_CONFIG=/nonexistent"}, 0, ""},
      {{"-h"}, {}, 0, "Usage of velbrook-syncd:"},
      {{"--help"}, {}, 0, "Usage of velbrook-syncd:"},
      {{"-bogus"}, {}, 2, "flag provided but not defined: -bogus"},
      {{"git-bridge", "-G"}, {}, 0, ""},
      {{"git-bridge", "-config", "x", "-G"}, {}, 0, ""},
      {{"-config", "/nonexistent/x", "git-bridge"}, {}, 2, "config: open /nonexistent/x: "},
      {{}, {"VELBROOK_SYNC_CONFIG=/nonexistent/env"}, 2, "config: open /nonexistent/env: "},
      {{"-config", "/nonexistent/flag"},
       {"VELBROOK_SYNC_CONFIG=/nonexistent/env"},
       2,
       "config: open /nonexistent/flag: "},
      {{"-config", bad_type}, {}, 2, "config: " + bad_type + ": line 1: role: expected string"},
      {{"-config", malformed}, {}, 2, "config: " + malformed + ": line 1"},
      {{"-config", relative}, {}, 1, "engine: root src: path must be absolute"},
      {{"-config", missing}, {}, 1, "start: root missing: " + missing_root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    base::Command cmd;
    cmd.program = VELBROOK_SYNCD;
    cmd.args = c.args;
    cmd.env = c.env;
    cmd.env.push_back("VL_GIT_ROOT=");
    auto out = base::Run(base::Context::Background(), cmd);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->status.code, c.code) << out->err;
    if (c.err.empty()) {
      EXPECT_EQ(out->err, "");
    } else {
      EXPECT_TRUE(out->err.starts_with(c.err) || out->err.find("\n" + c.err) != std::string::npos)
          << out->err;
    }
    if (c.args == std::vector<std::string>{"-version"}) {
      EXPECT_EQ(out->out, "0.2.11+1fc7497\n");
    }
  }
}

TEST_F(DaemonTest, HubAndEdgeConnectThenTheEdgeBacksOff) {
  Daemon hub({"-config", HubConfig()});
  std::string started = hub.WaitLine("msg=\"velbrook-syncd started\"");
  EXPECT_TRUE(IsStamp(started.substr(0, started.find(' ')))) << started;
  EXPECT_THAT(started.substr(started.find(' ')),
              ::testing::MatchesRegex(" level=INFO msg=\"velbrook-syncd started\" role=hub "
                                      "device=hub1 socket=[^ ]+/hub/syncd.sock"));
  std::string listening = hub.WaitLine("msg=listening");
  std::string hot = Field(listening, "hot"), bulk = Field(listening, "bulk");
  ASSERT_THAT(hot, ::testing::StartsWith("127.0.0.1:"));
  ASSERT_NE(hot, "127.0.0.1:0");

  Daemon edge({"-config", EdgeConfig("e1", hot, bulk)});
  EXPECT_THAT(edge.WaitLine("msg=\"peer connected\""), HasSubstr("device=hub1 role=hub"));
  EXPECT_THAT(hub.WaitLine("msg=\"peer connected\""), HasSubstr("device=e1 role=zuri"));

  hub.Signal(SIGTERM);
  EXPECT_EQ(hub.Wait(), 0) << hub.err();
  EXPECT_THAT(hub.err(), HasSubstr("msg=\"shutting down\""));
  EXPECT_EQ(Meta("hub", "clean_shutdown"), "1");
  EXPECT_EQ(Meta("hub", "known_edges"), "e1");

  // The session is lost: the first redial is immediate, then the waits grow to 6.4 s.
  std::vector<std::string> want = {"100ms", "200ms", "400ms", "800ms", "1.6s", "3.2s", "6.4s"};
  size_t from = 0;
  for (const std::string& w : want) {
    std::string line = edge.WaitLine("msg=\"dial failed\"", from);
    EXPECT_EQ(Field(line, "backoff"), w) << line;
    from = edge.err().find(line, from) + line.size();
  }
  edge.Signal(SIGINT);
  EXPECT_EQ(edge.Wait(), 0);
}

TEST_F(DaemonTest, KnownEdgesKeepFirstConnectionOrder) {
  Daemon hub({"-config", HubConfig()});
  std::string listening = hub.WaitLine("msg=listening");
  std::string hot = Field(listening, "hot"), bulk = Field(listening, "bulk");
  size_t from = 0;
  for (const char* device : {"e1", "e2", "e1"}) {
    Daemon edge({"-config", EdgeConfig(device, hot, bulk)});
    std::string line = hub.WaitLine(fmt::format("device={} ", device), from);
    from = hub.err().find(line, from) + line.size();
    edge.Signal(SIGTERM);
    EXPECT_EQ(edge.Wait(), 0);
  }
  hub.Signal(SIGTERM);
  EXPECT_EQ(hub.Wait(), 0);
  EXPECT_EQ(Meta("hub", "known_edges"), "e1,e2");
}

TEST_F(DaemonTest, TwoQuickSignalsStillStopCleanly) {
  Daemon hub({"-config", HubConfig()});
  hub.WaitLine("msg=\"velbrook-syncd started\"");
  hub.Signal(SIGTERM);
  std::this_thread::sleep_for(1ms);
  hub.Signal(SIGINT);
  EXPECT_EQ(hub.Wait(), 0) << hub.err();
  EXPECT_EQ(Meta("hub", "clean_shutdown"), "1");
}

TEST_F(DaemonTest, AKilledDaemonLeavesAnUncleanState) {
  {
    Daemon hub({"-config", HubConfig()});
    hub.WaitLine("msg=\"velbrook-syncd started\"");
    hub.Signal(SIGKILL);
    EXPECT_EQ(hub.Wait(), -SIGKILL);
  }
  EXPECT_TRUE(NextStartSeesUncleanRun("hub"));
}

// A control socket that cannot be opened ends start-up at once: the engine has started,
// but its Stop does not run, so the state stays marked as an unclean end.
TEST_F(DaemonTest, ControlServerFailureEndsStartUpWithoutStop) {
  Write("not-a-dir", "");
  std::string sock = (dir_ / "not-a-dir" / "syncd.sock").string();
  std::string config = Write("ctl.toml", fmt::format(R"(state_dir = "{0}/st"
socket = "{1}"
[[roots]]
id = "r"
path = "{0}/tree"
)",
                                                     dir_.string(), sock));
  base::Command cmd;
  cmd.program = VELBROOK_SYNCD;
  cmd.args = {"-config", config};
  auto out = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->status.code, 1) << out->err;
  EXPECT_THAT(out->err, ::testing::StartsWith("ctl: listen unix " + sock + ": ")) << out->err;
  EXPECT_EQ(out->err.find("velbrook-syncd started"), std::string::npos) << out->err;
  EXPECT_EQ(Meta("st", "started"), "1");
  EXPECT_EQ(Meta("st", "clean_shutdown"), "0");
  EXPECT_TRUE(NextStartSeesUncleanRun("st"));
}

}  // namespace
}  // namespace velbrook::syncd
