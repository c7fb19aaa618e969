// Drives the real velbrook-syncd binary in its git-bridge mode against a unix socket
// served by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/net.h"
#include "base/process.h"
#include "sync/internal/bridge/tests/fake_daemon.h"
#include "sync/internal/gitrepl/gitrepl.h"

namespace velbrook::bridge {
namespace {

using testing::FakeDaemon;
using testing::ServeUploadPack;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads until the peer ends its sending side; true when it did.
bool ReadToEnd(base::Conn& conn, std::string* got = nullptr) {
  char buf[4096];
  for (;;) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n.ok()) return base::Is(n.error(), base::kEOF);
    if (got) got->append(buf, *n);
  }
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / "vb-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    sock_ = dir_ + "/git.sock";
  }
  void TearDown() override { fs::remove_all(dir_); }

  base::Command Bridge(std::vector<std::string> env,
                       std::vector<std::string> args = {"velbrook-peer",
                                                        "git-upload-pack 'repo'"}) {
    base::Command cmd;
    cmd.program = VELBROOK_SYNCD;
    cmd.args = {"git-bridge"};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = {"VELBROOK_SYNC_GIT_SOCKET=" + sock_, "VL_GIT_ROOT=root-1", "VL_GIT_REPO=sub/repo",
               "VL_GIT_PEER=peer-9", "VELBROOK_SYNC_BRIDGE_LOG="};
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    return cmd;
  }

  base::Output RunBridge(base::Command cmd, std::string input = "") {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
    base::RunOptions opts;
    opts.input = std::move(input);
    auto r = base::Run(ctx, std::move(cmd), opts);
    cancel();
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : base::Output{};
  }

  std::string dir_, sock_;
};

TEST_F(BridgeTest, HeaderThenBytesBothWays) {
  std::string received;
  FakeDaemon daemon(sock_, [&](base::Conn& c) {
    ReadToEnd(c, &received);
    // The bridge may already be gone: its stdin ended first.
    [[maybe_unused]] base::Error late = c.WriteAll("reply bytes");
  });
  struct Case {
    std::string repo_env;
    std::string header;
  } cases[] = {
      {"VL_GIT_REPO=sub/repo", "root-1\tsub/repo\tpeer-9\n"},
      {"VL_GIT_REPO=", "root-1\t\tpeer-9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    received.clear();
    base::Output out = RunBridge(Bridge({c.repo_env}), "request bytes");
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(daemon.headers().back(), c.header);
    // Stdin ending may win the race against the reply: either way the request arrived.
    EXPECT_EQ(received, "request bytes");
  }
}

TEST_F(BridgeTest, EnvironmentAndConnectFailures) {
  // "-G" anywhere: nothing read, connected or printed.
  base::Output g = RunBridge(Bridge({}, {"host", "-G", "x"}), "ignored");
  EXPECT_EQ(g.status.code, 0);
  EXPECT_EQ(g.out + g.err, "");

  const std::string missing =
      "git-bridge: missing VELBROOK_SYNC_GIT_SOCKET / VL_GIT_ROOT / VL_GIT_PEER\n";
  for (std::string unset : {"VELBROOK_SYNC_GIT_SOCKET=", "VL_GIT_ROOT=", "VL_GIT_PEER="}) {
    SCOPED_TRACE(unset);
    base::Output o = RunBridge(Bridge({unset}));
    EXPECT_EQ(o.status.code, 2);
    EXPECT_EQ(o.err, missing);
  }

  // No daemon: the connect error, exit 1, and no log line.
  std::string log = dir_ + "/bridge.log";
  base::Output none = RunBridge(Bridge({"VELBROOK_SYNC_BRIDGE_LOG=" + log}));
  EXPECT_EQ(none.status.code, 1);
  EXPECT_EQ(none.err.rfind("git-bridge: ", 0), 0u) << none.err;
  EXPECT_NE(none.err.find(sock_), std::string::npos) << none.err;
  EXPECT_EQ(none.err.back(), '\n');
  EXPECT_FALSE(fs::exists(log));
}

// A socket at the bridge's path served by a process of the user nobody: it listens, takes
// one connection and reports on a pipe how many bytes came before the bridge closed it.
class ForeignListener {
 public:
  static constexpr uid_t kNobody = 65534;
  explicit ForeignListener(const std::string& path) {
    int ready[2], count[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(count, O_CLOEXEC) != 0) abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test process may have threads.
      ::close(ready[0]);
      ::close(count[0]);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof addr.sun_path) ::_exit(1);
      memcpy(addr.sun_path, path.c_str(), path.size());
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0 || fd < 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 1) != 0 || ::write(ready[1], "r", 1) != 1) {
        ::_exit(1);
      }
      int c = ::accept(fd, nullptr, nullptr);
      long total = 0;
      char buf[256];
      for (ssize_t n; c >= 0 && (n = ::read(c, buf, sizeof buf)) > 0;) total += n;
      (void)!::write(count[1], &total, sizeof total);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(count[1]);
    char r = 0;
    ready_ = ::read(ready[0], &r, 1) == 1;
    ::close(ready[0]);
    count_ = count[0];
  }
  ~ForeignListener() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(count_);
  }
  bool ready() const { return ready_; }
  // Bytes the listener received on its one connection; -1 when it reported none in time.
  long Received() {
    pollfd p{count_, POLLIN, 0};
    long total = -1;
    if (::poll(&p, 1, 30000) == 1 && ::read(count_, &total, sizeof total) != sizeof total) {
      total = -1;
    }
    return total;
  }

 private:
  pid_t pid_ = -1;
  int count_ = -1;
  bool ready_ = false;
};

TEST_F(BridgeTest, RefusesASocketOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  ForeignListener foreign(sock_);
  ASSERT_TRUE(foreign.ready());
  std::string log = dir_ + "/bridge.log";
  base::Output o = RunBridge(Bridge({"VELBROOK_SYNC_BRIDGE_LOG=" + log}), "request bytes");
  EXPECT_EQ(o.status.code, 1);
  EXPECT_EQ(o.err, "git-bridge: " + sock_ + ": socket belongs to another user\n");
  // Neither the header nor git's bytes reach that process, and no run was logged.
  EXPECT_EQ(foreign.Received(), 0);
  EXPECT_FALSE(fs::exists(log));
}

TEST_F(BridgeTest, EndsWhenEitherSideEnds) {
  // Stdin ends while the daemon keeps the connection open: exit 0 at once.
  std::atomic<bool> saw_half_close = false;
  auto [held, release] = base::WithCancel(base::Context::Background());
  {
    FakeDaemon holder(sock_, [&, held = held](base::Conn& c) {
      saw_half_close = ReadToEnd(c);
      held.WaitFor(60s);
    });
    base::Output o = RunBridge(Bridge({}), "bye");
    EXPECT_EQ(o.status.code, 0) << o.err;
    release();
  }
  EXPECT_TRUE(saw_half_close);
  fs::remove(sock_);

  // The daemon closes while git's stdin stays open: exit 0.
  FakeDaemon closer(sock_, [](base::Conn& c) {
    ASSERT_FALSE(c.WriteAll("last words"));
    c.Close();
  });
  base::Command cmd = Bridge({});
  cmd.in = base::Stdio::kPipe;
  cmd.out = base::Stdio::kPipe;
  auto p = base::Process::Start(cmd);
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read((*p)->stdout_fd(), buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_EQ(got, "last words");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto st = (*p)->Wait(ctx);
  cancel();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code, 0);
}

TEST_F(BridgeTest, ClosedStdoutExitsOneNotBySigpipe) {
  FakeDaemon flood(sock_, [](base::Conn& c) {
    std::string chunk(64 * 1024, 'p');
    while (!c.WriteAll(chunk)) {
    }
  });
  base::Command cmd = Bridge({});
  cmd.in = base::Stdio::kPipe;
  cmd.out = base::Stdio::kPipe;
  auto p = base::Process::Start(cmd);
  ASSERT_TRUE(p.ok());
  (*p)->CloseStdout();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);
  auto st = (*p)->Wait(ctx);
  cancel();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->signal, 0);
  EXPECT_EQ(st->code, 1);
}

TEST_F(BridgeTest, LogFileLines) {
  FakeDaemon daemon(sock_, [](base::Conn& c) { ReadToEnd(c); });
  std::string log = dir_ + "/bridge.log";
  for (int run = 0; run < 2; ++run) {
    base::Output o = RunBridge(Bridge({"VELBROOK_SYNC_BRIDGE_LOG=" + log},
                                      {"velbrook-peer", "git-upload-pack 'say \"hi\"'"}));
    EXPECT_EQ(o.status.code, 0) << o.err;
  }
  const std::string start =
      "bridge start args=[\"velbrook-peer\" \"git-upload-pack 'say \\\"hi\\\"'\"] sock=" + sock_ +
      " root=root-1 repo=sub/repo peer=peer-9\n";
  EXPECT_EQ(ReadAll(log), start + "bridge end\n" + start + "bridge end\n");
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BridgeTest, RealGitFetchThroughTheBridge) {
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  std::vector<std::string> ident = {"GIT_AUTHOR_NAME=T", "GIT_AUTHOR_EMAIL=t@example.com",
                                    "GIT_COMMITTER_NAME=T", "GIT_COMMITTER_EMAIL=t@example.com"};
  std::string src = dir_ + "/src", dst = dir_ + "/dst";
  fs::create_directories(src);
  fs::create_directories(dst);
  // Incompressible content of several MiB, so the pack really streams.
  {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    std::string data(6 << 20, '\0');
    rnd.read(data.data(), data.size());
    std::ofstream(src + "/blob.bin", std::ios::binary) << data;
  }
  auto git = [&](const std::string& dir, std::vector<std::string> args) {
    auto r = gitrepl::run(dir, ident, args);
    EXPECT_FALSE(r.err) << r.err.message();
    return r.out;
  };
  git(src, {"init", "-q", "-b", "main"});
  git(src, {"add", "blob.bin"});
  git(src, {"commit", "-q", "-m", "big"});
  std::string commit = git(src, {"rev-parse", "HEAD"});
  commit.pop_back();
  auto dst_repo = gitrepl::Init(dst);
  ASSERT_TRUE(dst_repo.ok()) << dst_repo.error().message();
  ASSERT_EQ(dst_repo->Missing({commit}), std::vector<std::string>{commit});

  FakeDaemon daemon(sock_, [&](base::Conn& c) { ServeUploadPack(c, src); });
  std::vector<std::string> env = {
      std::string("GIT_SSH_COMMAND='") + VELBROOK_SYNCD + "' git-bridge",
      "GIT_SSH_VARIANT=simple",
      "VELBROOK_SYNC_GIT_SOCKET=" + sock_,
      "VL_GIT_ROOT=root-1",
      "VL_GIT_REPO=src",
      "VL_GIT_PEER=peer-9",
  };
  base::Error err = dst_repo->Fetch(env, {"refs/heads/main:refs/remotes/peer/main"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(dst_repo->Missing({commit}).empty());
  EXPECT_EQ((*dst_repo->Refs()).count("refs/heads/main"), 0u);
  EXPECT_EQ(dst_repo->TreeOf("refs/remotes/peer/main"), dst_repo->TreeOf(commit));
  EXPECT_EQ(daemon.headers().back(), "root-1\tsrc\tpeer-9\n");
}

}  // namespace
}  // namespace velbrook::bridge
