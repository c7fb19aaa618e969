#include "mesh/shared/xpc/xpc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing/tempdir.h"
#include "mesh/shared/daemon_protocol.h"
#include "mesh/shared/tests/test_protocol.h"

namespace mesh::xpc {
namespace {

namespace fs = std::filesystem;
using testing::kProtocol;
using base::testing::TempDir;

ServerOptions Options(const std::string& socket) {
  ServerOptions opts;
  opts.socket_path = socket;
  opts.self = {kHelperIdentifier, kTeam};
  opts.protocol = kProtocol;
  opts.requirement = {kTeam, {kAppIdentifier, kCtlIdentifier}};
  return opts;
}

// A server of the test protocol on a socket in a temporary folder, served on a thread.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "admission needs root-owned executables: run as root";
  }
  void TearDown() override { Stop(); }

  void Start(AdmitOptions admit = {}) {
    socket_ = dir_.path() + "/helper.sock";
    ServerOptions opts = Options(socket_);
    opts.admit = admit;
    auto s = Server::Listen(std::move(opts), [this](Call c) { Handle(std::move(c)); });
    ASSERT_TRUE(s.ok()) << s.error();
    server_ = std::move(*s);
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void Stop() {
    if (!server_) return;
    server_->Close();
    serving_.join();
    server_.reset();
  }

  void Handle(Call c) {
    ++calls_;
    switch (c.method) {
      case 0:
        c.reply(c.args[0]);
        break;
      case 1: {
        std::lock_guard lock(mu_);
        held_.push_back(c.reply);
        break;
      }
      case 2: {
        std::vector<Reply> held;
        {
          std::lock_guard lock(mu_);
          held.swap(held_);
        }
        for (auto& r : held) r("released");
        c.reply("ok");
        break;
      }
      case 3:
        c.reply(std::nullopt);
        break;
      case 4:
        c.reply(c.args[0] + c.args[1]);
        break;
    }
  }

  std::unique_ptr<Client> Connect() {
    auto c = Client::Connect(socket_, {.protocol = kProtocol});
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Writes raw lines on a fresh connection and reads until the server closes it.
  std::string RawExchange(const std::string& lines) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, socket_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    size_t at = 0;
    while (at < lines.size()) {
      ssize_t n = ::send(fd, lines.data() + at, lines.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
  }

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::atomic<int> calls_ = 0;
  std::mutex mu_;
  std::vector<Reply> held_;
};

struct AdmissionCase {
  std::string client;  // mesh_test_client_<client>
  std::string folder;  // "", "0777" or "nobody": what is done to the folder of the copy
  bool admitted;
};

TEST_F(ServerFixture, AdmitsOnlyTrustedSuiteClientsOnBothPidfdPaths) {
  const std::vector<AdmissionCase> cases = {
      {"app", "", true},        {"ctl", "", true},      {"helper", "", false},
      {"otherteam", "", false}, {"app", "0777", false}, {"app", "nobody", false},
  };
  for (bool peer_pidfd : {true, false}) {
    Start({.peer_pidfd = peer_pidfd});
    for (const auto& c : cases) {
      SCOPED_TRACE(c.client + " " + c.folder + (peer_pidfd ? " SO_PEERPIDFD" : " pidfd_open"));
      TempDir bin;
      std::string exe = bin.path() + "/client";
      fs::copy_file(std::string(TEST_CLIENT_DIR) + "/mesh_test_client_" + c.client, exe);
      if (c.folder == "0777") ::chmod(bin.path().c_str(), 0777);
      if (c.folder == "nobody") {
        ASSERT_EQ(::chown(bin.path().c_str(), 65534, 65534), 0);
      }
      int before = calls_;
      base::Command cmd;
      cmd.program = exe;
      cmd.args = {socket_, "echoWithText:reply:", "hi"};
      auto out = base::Run(base::Context::Background(), cmd);
      ASSERT_TRUE(out.ok()) << out.error();
      if (c.admitted) {
        EXPECT_EQ(out->status.code, 0) << out->err;
        EXPECT_EQ(out->out, "hi\n");
        EXPECT_EQ(calls_, before + 1);
      } else {
        EXPECT_EQ(out->status.code, 2);
        EXPECT_NE(out->err.find("closed before hello"), std::string::npos) << out->err;
        EXPECT_EQ(calls_, before);
      }
    }
    Stop();
  }
}

TEST_F(ServerFixture, HelloRepliesInAnyOrderNoneAndEmptyDistinct) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hello().identity.identifier, kHelperIdentifier);
  EXPECT_EQ(c->hello().identity.team, kTeam);
  EXPECT_EQ(c->hello().selectors, kProtocol);

  base::DoneSignal held_done;
  std::optional<std::string> held;
  c->CallAsync("holdWithReply:", {}, [&](auto r) {
    ASSERT_TRUE(r.ok());
    held = *r;
    held_done.Raise();
  });
  // Answered while the first call is still held.
  EXPECT_EQ(*c->Call("echoWithText:reply:", {""}), std::optional<std::string>(""));
  EXPECT_EQ(*c->Call("noneWithReply:"), std::nullopt);
  std::string big(3u << 20, 'x');
  EXPECT_EQ(*c->Call("pairWithA:b:reply:", {big, "\xc3\xa9\n\""}), big + "\xc3\xa9\n\"");
  EXPECT_FALSE(held_done.done());
  EXPECT_EQ(*c->Call("releaseWithReply:"), "ok");
  held_done.Wait(base::Context::Background());
  EXPECT_EQ(held, "released");
}

TEST_F(ServerFixture, MalformedCallsCloseTheConnection) {
  Start();
  std::string over(kMaxLine + 1, 'x');
  const std::vector<std::string> lines = {
      R"({"id":1,"method":"nosuchWithReply:","args":[]})",
      R"({"id":1,"method":"echoWithText:reply:","args":[]})",
      R"({"id":1,"method":"echoWithText:reply:","args":["a","b"]})",
      R"({"id":1,"method":"echoWithText:reply:","args":[1]})",
      R"(not json)",
      over,
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 60));
    int before = calls_;
    // The one line the server sends is its hello: no reply, then end of stream.
    std::string got =
        RawExchange(line + "\n" + R"({"id":2,"method":"noneWithReply:","args":[]})" + "\n");
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got.substr(0, 200);
    EXPECT_EQ(calls_, before);
  }
}

TEST_F(ServerFixture, OutstandingCallsFailOnceWhenTheServerGoes) {
  Start();
  auto c = Connect();
  ASSERT_TRUE(c);
  std::atomic<int> failures = 0, answers = 0;
  base::DoneSignal all_failed;
  for (int i = 0; i < 3; ++i) {
    c->CallAsync("holdWithReply:", {}, [&](auto r) {
      if (!r.ok() && base::Is(r.error(), kInterrupted)) {
        if (++failures == 3) all_failed.Raise();
      } else {
        ++answers;
      }
    });
  }
  // The echo answers after the holds were read, so all three are outstanding.
  EXPECT_EQ(*c->Call("echoWithText:reply:", {"x"}), "x");
  Stop();
  auto after = c->Call("echoWithText:reply:", {"x"});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(base::Is(after.error(), kInterrupted));
  all_failed.Wait(base::Context::Background());
  c.reset();
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(answers, 0);
}

TEST_F(ServerFixture, ClientReportsInvalidationAndBadProxy) {
  socket_ = dir_.path() + "/helper.sock";
  auto none = Client::Connect(socket_, {.protocol = kProtocol});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), kInvalidated)) << none.error();

  Start();
  Protocol other = kProtocol;
  std::swap(other[0], other[1]);
  auto bad = Client::Connect(socket_, {.protocol = other});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), kBadProxy);
}

TEST_F(ServerFixture, ListenLocksReplacesStaleSocketAndSetsMode) {
  socket_ = dir_.path() + "/helper.sock";
  // A stale file where the socket goes.
  {
    std::FILE* f = std::fopen(socket_.c_str(), "w");
    std::fclose(f);
  }
  Start();
  struct stat st;
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  auto second = Server::Listen(Options(socket_), [](Call) {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kAlreadyRunning);
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Call("echoWithText:reply:", {"still"}), "still");
}

TEST_F(ServerFixture, TakesTheServiceManagersListenerOnDescriptorThree) {
  socket_ = dir_.path() + "/managed.sock";
  auto fd = base::ListenUnixFd(socket_, 0666);
  ASSERT_TRUE(fd.ok()) << fd.error();
  int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
  if (*fd != 3) {
    ASSERT_EQ(::dup2(*fd, 3), 3);
    ::close(*fd);
  }
  ::setenv(kListenFdVariable, "3", 1);
  auto s = Server::Listen(Options("/nonexistent/ignored.sock"), [](Call c) { c.reply("managed"); });
  ::unsetenv(kListenFdVariable);
  ASSERT_TRUE(s.ok()) << s.error();
  server_ = std::move(*s);
  serving_ = std::thread([this] { server_->Serve(); });
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Call("noneWithReply:"), "managed");
  c.reset();
  Stop();
  if (saved >= 0) {
    ::dup2(saved, 3);
    ::close(saved);
  }
}

TEST(Identity, SelfNoteAndArgumentCounts) {
  auto self = SelfIdentity();
  ASSERT_TRUE(self.ok()) << self.error();
  EXPECT_EQ(self->identifier, kAppIdentifier);
  EXPECT_EQ(self->team, kTeam);
  EXPECT_EQ(kTeam.size(), 10u);
  EXPECT_FALSE(ReadIdentity("/bin/true").ok());
  EXPECT_EQ(ArgumentCount(kCorvaneDaemonProtocol[0]), 3);
  EXPECT_EQ(ArgumentCount(kCorvaneDaemonProtocol[8]), 3);
  EXPECT_EQ(ArgumentCount(kCorvaneDaemonProtocol[10]), 0);
}

}  // namespace
}  // namespace mesh::xpc
