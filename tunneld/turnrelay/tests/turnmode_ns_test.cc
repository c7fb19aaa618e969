// The turn mode end to end in a private network namespace with a tun interface.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/json.h"
#include "tunneld/turn/client.h"
#include "tunneld/turnrelay/turnmode.h"

namespace velbrook::turnrelay {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#define VB_REQUIRE_ROOT()                                                         \
  do {                                                                            \
    if (geteuid() != 0) {                                                         \
      if (std::getenv("CI") != nullptr) FAIL() << "network namespaces need root"; \
      GTEST_SKIP() << "network namespaces need root";                             \
    }                                                                             \
  } while (0)

// Log lines of the loop, waited for with bounded waits.
class Lines {
 public:
  base::LineLogger Logger() {
    return base::LineLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Drop the "yyyy/mm/dd hh:mm:ss " prefix and the line feed.
      std::string s(line.substr(20));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(s);
      cv_.notify_all();
    });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count(std::string_view prefix) {
    std::lock_guard lock(mu_);
    return CountLocked(prefix);
  }
  // Waits until at least n lines start with prefix.
  bool WaitFor(std::string_view prefix, size_t n = 1, base::Duration wait = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return CountLocked(prefix) >= n; });
  }

 private:
  size_t CountLocked(std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// runTurnRelay on a thread of its own network namespace.
class NamespacedLoop {
 public:
  NamespacedLoop(std::vector<std::string> args, const std::string& setup) {
    std::string t = (fs::temp_directory_path() / "turnmode-XXXXXX").string();
    dir_ = mkdtemp(t.data());
    args.insert(args.end(), {"--statedir", (dir_ / "state").string(), "--poll", "100ms"});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    std::promise<std::string> ns;
    auto ns_future = ns.get_future();
    thread_ = std::thread([this, args, ctx = ctx, &ns, setup] {
      if (unshare(CLONE_NEWNET) != 0) {
        ns.set_value("");
        return;
      }
      ns.set_value(fmt::format("/proc/{}/task/{}/ns/net", getpid(), gettid()));
      if (std::system(("ip link set lo up" + (setup.empty() ? "" : " && " + setup)).c_str()) != 0) {
        return;
      }
      TurnModeEnv env;
      env.log = lines.Logger();
      env.ctx = ctx;
      result_ = runTurnRelay(args, env);
    });
    ns_path_ = ns_future.get();
  }
  ~NamespacedLoop() {
    cancel_();
    thread_.join();
    fs::remove_all(dir_);
  }
  bool ok() const { return !ns_path_.empty(); }

  // Runs a shell command inside the namespace.
  bool Sh(const std::string& cmd) {
    return std::system(fmt::format("nsenter --net={} sh -c '{}'", ns_path_, cmd).c_str()) == 0;
  }
  // Runs fn on a thread inside the namespace; sockets it makes stay there.
  void In(const std::function<void()>& fn) {
    std::thread t([&] {
      int fd = open(ns_path_.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      fn();
    });
    t.join();
  }
  std::string TurnJson() {
    std::ifstream in(dir_ / "state" / "turn.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string User() {
    auto j = base::ParseJson(TurnJson());
    return j.ok() ? (*j)["username"].get<std::string>() : "";
  }

  Lines lines;

 private:
  fs::path dir_;
  std::function<void()> cancel_;
  std::thread thread_;
  std::string ns_path_;
  base::Error result_;
};

size_t OpenFds() {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// An allocation on the relay at ip:3478 and one echo through it, from inside the namespace.
void EchoThroughRelay(NamespacedLoop& ns, const std::string& ip, const std::string& user,
                      const std::string& password) {
  ns.In([&] {
    auto local = *turn::Endpoint::ParseIP(ip, 0);
    std::shared_ptr<turn::PacketConn> conn(std::move(*turn::ListenUDP(local)));
    auto peer = std::move(*turn::ListenUDP(local));
    std::string server = ip + ":3478";
    auto client = std::move(*turn::Client::New({server, server, user, password, "velbrook", conn}));
    ASSERT_FALSE(client->Listen());
    auto relay = client->Allocate(base::Context::Background());
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    EXPECT_EQ((*relay)->LocalAddr().IPString(), ip);
    ASSERT_FALSE((*relay)->WriteTo("hello", peer->LocalAddr()));
    char buf[64];
    peer->SetReadDeadline(base::Clock::now() + 5s);
    auto got = peer->ReadFrom(buf, sizeof buf);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(buf, got->first), "hello");
    (*relay)->Close();
    client->Close();
    conn->Close();
  });
}

TEST(TurnModeNamespace, FollowsTheInterfaceAddress) {
  VB_REQUIRE_ROOT();
  NamespacedLoop ns({}, "");
  ASSERT_TRUE(ns.ok());
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(ns.lines.All().empty()) << "nothing is logged while no address is found";

  ASSERT_TRUE(
      ns.Sh("ip tuntap add dev vb0 mode tun && ip addr add 100.101.2.3/32 dev vb0 && "
            "ip link set vb0 up"));
  ASSERT_TRUE(ns.lines.WaitFor("turn on tailnet "));
  std::string user = ns.User();
  ASSERT_EQ(user.size(), 16u);
  EXPECT_EQ(ns.lines.All().front(), "turn on tailnet 100.101.2.3:3478 (user " + user + ")");
  auto creds = base::ParseJson(ns.TurnJson());
  ASSERT_TRUE(creds.ok());
  EchoThroughRelay(ns, "100.101.2.3", user, (*creds)["password"].get<std::string>());

  ASSERT_TRUE(ns.Sh("ip link set vb0 down"));
  ASSERT_TRUE(ns.lines.WaitFor("waiting for a tailnet address on a local interface"));
  auto lines = ns.lines.All();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "turn relay stopped: tailnet address 100.101.2.3 is gone");

  // Up again, then a change of address: stop and start in one look.
  ASSERT_TRUE(ns.Sh("ip link set vb0 up"));
  ASSERT_TRUE(ns.lines.WaitFor("turn on tailnet ", 2));
  ASSERT_TRUE(ns.Sh("ip addr add 100.101.2.4/32 dev vb0 && ip addr del 100.101.2.3/32 dev vb0"));
  ASSERT_TRUE(ns.lines.WaitFor("turn on tailnet 100.101.2.4:3478"));
  lines = ns.lines.All();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "turn relay stopped: tailnet address 100.101.2.3 is gone");

  // A held port: a failure line every interval until it is free.
  ASSERT_TRUE(ns.Sh("ip link set vb0 down"));
  ASSERT_TRUE(ns.lines.WaitFor("waiting for", 2));
  std::unique_ptr<turn::PacketConn> held;
  ns.In([&] { held = std::move(*turn::ListenUDP(*turn::Endpoint::Parse("100.101.2.4:3478"))); });
  ASSERT_TRUE(held);
  ASSERT_TRUE(ns.Sh("ip link set vb0 up"));
  const std::string failed = "turn relay on 100.101.2.4:3478 failed: listen udp: ";
  ASSERT_TRUE(ns.lines.WaitFor(failed, 3));
  EXPECT_NE(ns.lines.All().back().find("(retrying)"), std::string::npos);
  held->Close();
  held.reset();
  ASSERT_TRUE(ns.lines.WaitFor("turn on tailnet 100.101.2.4:3478", 2));

  // Descriptors stay flat over repeated flips.
  size_t before = OpenFds();
  for (size_t i = 1; i <= 20; i++) {
    ASSERT_TRUE(ns.Sh("ip link set vb0 down"));
    ASSERT_TRUE(ns.lines.WaitFor("waiting for", 2 + i));
    ASSERT_TRUE(ns.Sh("ip link set vb0 up"));
    ASSERT_TRUE(ns.lines.WaitFor("turn on tailnet 100.101.2.4:3478", 2 + i));
  }
  EXPECT_LE(OpenFds(), before + 2);
}

TEST(TurnModeNamespace, OtherPortKeepsTheFile) {
  VB_REQUIRE_ROOT();
  NamespacedLoop ns({"--port", "3479"},
                    "ip tuntap add dev vb0 mode tun && ip addr add 100.101.2.3/32 dev vb0 && "
                    "ip link set vb0 up");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.lines.WaitFor("turn on tailnet "));
  EXPECT_EQ(ns.lines.All().front(), "turn on tailnet 100.101.2.3:3479 (user " + ns.User() + ")");
  EXPECT_NE(ns.TurnJson().find("\"port\": 3478"), std::string::npos);
}

}  // namespace
}  // namespace velbrook::turnrelay
