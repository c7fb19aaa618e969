// Interoperability with coturn: its clients against our server, our client against its
// server, all on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "tunneld/turn/client.h"
#include "tunneld/turn/tests/coturn.h"
#include "tunneld/turn/tests/fixture.h"

namespace velbrook::turn {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A UDP port that was free a moment ago.
uint16_t FreePort() {
  auto s = Udp();
  uint16_t p = s->LocalAddr().port;
  s->Close();
  return p;
}

TEST(Coturn, ItsClientsThroughOurServer) {
  VB_REQUIRE_COTURN();
  Relay relay;
  const uint16_t peer_port = FreePort();
  Peer peer("127.0.0.1", peer_port);
  const uint16_t port = relay.conn->LocalAddr().port;
  auto uclient = [&](std::vector<std::string> flags, std::string_view user,
                     std::string_view password) {
    return RunTool(UClient(flags, "127.0.0.1", port, "127.0.0.1", peer_port, user, password));
  };
  for (const auto& c : kUClientModes) {
    auto out = uclient(c.flags, kUser, kPassword);
    EXPECT_TRUE(out.status.success()) << c.name << "\n" << out.out << out.err;
    EXPECT_NE((out.out + out.err).find(kNoLoss), std::string::npos) << c.name << "\n"
                                                                    << out.out << out.err;
  }
  EXPECT_FALSE(uclient({"-c"}, kUser, "wrong").status.success());
  EXPECT_FALSE(uclient({"-c"}, "someone", kPassword).status.success());

  auto stun = RunTool({"turnutils_stunclient", "-p", std::to_string(port), "127.0.0.1"}, 30s);
  EXPECT_TRUE(stun.status.success()) << stun.out << stun.err;
  EXPECT_NE((stun.out + stun.err).find("127.0.0.1:"), std::string::npos) << stun.out << stun.err;
}

// A port free for both UDP and TCP on 127.0.0.1 a moment ago: coturn listens on both and
// keeps retrying, without serving, while either is taken.
uint16_t FreeDualPort() {
  for (;;) {
    auto udp = Udp();
    uint16_t p = udp->LocalAddr().port;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    udp->Close();
    if (free) return p;
  }
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// coturn's server in a temporary folder, stopped by its pid. A start that lost its port to
// another process is retried on a new one.
class CoturnServer {
 public:
  explicit CoturnServer(std::vector<std::string> extra) {
    std::string t = (fs::temp_directory_path() / "coturn-XXXXXX").string();
    dir_ = mkdtemp(t.data());
    for (int attempt = 0; attempt < 5 && !Start(extra); attempt++) {
      Stop();
    }
    EXPECT_TRUE(proc_ != nullptr) << "coturn did not start:\n" << ReadAll(dir_ / "turn.log");
  }
  ~CoturnServer() {
    Stop();
    fs::remove_all(dir_);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }

 private:
  bool Start(const std::vector<std::string>& extra) {
    port_ = FreeDualPort();
    uint16_t low = static_cast<uint16_t>(40000 + (getpid() % 2000) * 10);
    fs::path log = dir_ / "turn.log";
    fs::remove(log);
    std::vector<std::string> args = {"-n",
                                     "--no-cli",
                                     "--no-tls",
                                     "--no-dtls",
                                     "-L",
                                     "127.0.0.1",
                                     "-E",
                                     "127.0.0.1",
                                     "-a",
                                     "-u",
                                     "U:P",
                                     "-r",
                                     "velbrook",
                                     "--allow-loopback-peers",
                                     "-p",
                                     std::to_string(port_),
                                     "--pidfile",
                                     (dir_ / "turnserver.pid").string(),
                                     "--userdb",
                                     (dir_ / "turndb").string(),
                                     "--log-file",
                                     log.string(),
                                     "--no-stdout-log",
                                     "--simple-log",
                                     "--min-port",
                                     std::to_string(low),
                                     "--max-port",
                                     std::to_string(low + 9)};
    args.insert(args.end(), extra.begin(), extra.end());
    base::Command cmd;
    cmd.program = "turnserver";
    cmd.args = args;
    cmd.out = base::Stdio::kNull;
    cmd.err = base::Stdio::kNull;
    auto p = base::Process::Start(cmd);
    if (!p.ok()) return false;
    proc_ = std::move(*p);
    // Ready once every server thread is up; a listener that could not bind shows in the log.
    for (auto until = base::Clock::now() + 15s; base::Clock::now() < until;) {
      std::string text = ReadAll(log);
      if (text.find("Cannot bind") != std::string::npos) return false;
      if (text.find("Total General servers") != std::string::npos) {
        std::this_thread::sleep_for(200ms);
        return ReadAll(log).find("Cannot bind") == std::string::npos;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Stop() {
    if (!proc_) return;
    (void)proc_->Signal(SIGTERM);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    if (!proc_->Wait(ctx).ok()) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait(base::Context::Background());
    }
    cancel();
    proc_.reset();
  }

  fs::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<base::Process> proc_;
};

struct OurClient {
  std::shared_ptr<PacketConn> conn = Udp();
  std::unique_ptr<Client> client;
  OurClient(const std::string& server, const std::string& password) {
    client = std::move(*Client::New({server, server, "U", password, "velbrook", conn}));
    EXPECT_FALSE(client->Listen());
  }
  ~OurClient() {
    client->Close();
    conn->Close();
  }
  // Allocates, retrying while the server starts.
  base::Result<std::unique_ptr<PacketConn>> Allocate() {
    for (auto until = base::Clock::now() + 10s;;) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
      auto r = client->Allocate(ctx);
      cancel();
      bool retry =
          base::Is(r.error(), base::kTimeout) || base::Is(r.error(), base::kDeadlineExceeded);
      if (r.ok() || base::Clock::now() > until || !retry) {
        return r;
      }
    }
  }
};

TEST(Coturn, OurClientThroughItsServer) {
  VB_REQUIRE_COTURN();
  CoturnServer server({"--max-allocate-lifetime=5", "--permission-lifetime=4",
                       "--channel-lifetime=4", "--stale-nonce=3"});
  OurClient ours(server.address(), "P");
  auto relay = ours.Allocate();
  ASSERT_TRUE(relay.ok()) << relay.error().message();
  EXPECT_EQ((*relay)->LocalAddr().IPString(), "127.0.0.1");

  auto echo = Udp();
  std::thread echo_task([&] {
    char buf[1500];
    for (;;) {
      auto r = echo->ReadFrom(buf, sizeof buf);
      if (!r.ok()) return;
      (void)echo->WriteTo(std::string_view(buf, r->first), r->second);
    }
  });
  // Past every lifetime the server sets: refreshes must keep the path open.
  int sent = 0, echoed = 0;
  for (auto until = base::Clock::now() + 12s; base::Clock::now() < until; sent++) {
    std::string msg = "echo " + std::to_string(sent);
    ASSERT_FALSE((*relay)->WriteTo(msg, echo->LocalAddr()));
    auto got = Recv(**relay, 3s);
    if (got && got->first == msg) echoed++;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(echoed, sent);
  (*relay)->Close();
  echo->Close();
  echo_task.join();
}

TEST(Coturn, OurClientWithWrongPassword) {
  VB_REQUIRE_COTURN();
  CoturnServer server({});
  OurClient ours(server.address(), "not-P");
  auto relay = ours.Allocate();
  ASSERT_FALSE(relay.ok());
  EXPECT_NE(relay.error().message().find("401"), std::string::npos) << relay.error().message();
}

}  // namespace
}  // namespace velbrook::turn
