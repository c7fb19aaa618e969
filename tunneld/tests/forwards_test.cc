// Requests are written with designated initializers that name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "tunneld/forwards.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "tunneld/http/http.h"
#include "tunneld/tests/loop_hooks.h"
#include "tunneld/tests/testutil.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;
using testing::ReadToEnd;

using testing::kBg;

// A free port on both 127.0.0.1 and 127.0.0.2.
int freePort() {
  for (;;) {
    auto l = base::ListenTCP("127.0.0.2:0");
    if (!l.ok()) return 0;
    auto port = base::SplitHostPort((*l)->address())->second;
    if (base::ListenTCP("127.0.0.1:" + port).ok()) return std::stoi(port);
  }
}

// TCP from a chosen 127.0.0.x source address.
std::shared_ptr<base::Conn> dialFrom(const std::string& source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto c = base::Conn::Adopt(fd, true);
  if (!c.ok()) return nullptr;
  std::shared_ptr<base::Conn> out = std::move(*c);
  out->SetDeadline(base::Clock::now() + 60s);
  return out;
}

// A loopback server on 127.0.0.1:port running fn per connection.
struct backend {
  std::unique_ptr<base::Listener> ln;
  std::thread thread;
  backend(int port, std::function<void(base::Conn&)> fn) {
    ln = std::move(*base::ListenTCP("127.0.0.1:" + std::to_string(port)));
    thread = std::thread([this, fn] {
      http::ServeConnections(http::Accepting(*ln), [&](const std::shared_ptr<base::Conn>& c) {
        c->SetDeadline(base::Clock::now() + 60s);
        fn(*c);
      });
    });
  }
  ~backend() {
    ln->Close();
    thread.join();
  }
};

// Reads to the end, then answers with what it got after "late:".
void lateReply(base::Conn& c) {
  std::string got = ReadToEnd(c);
  (void)c.WriteAll("late:" + got);
}

class ForwardsTest : public ::testing::Test {
 protected:
  ForwardsTest() {
    hooks_ = testing::loopHooks();
    hooks_.whois = [this](const base::Context&, const std::string& address)
        -> base::Result<std::pair<std::string, std::vector<std::string>>> {
      auto ip = base::SplitHostPort(address)->first;
      auto it = whois_.find(ip);
      if (it == whois_.end()) return base::Errorf("whois: no node");
      return it->second;
    };
    hooks_.logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
      cv_.notify_all();
    };
    m_ = std::make_unique<forwardManager>(hooks_, std::vector<int>{18080, 7880, 7881, 3478});
  }

  bool waitLogWhere(const std::function<bool(const std::string&)>& match) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, 30s, [&] { return std::find_if(logs_.begin(), logs_.end(), match) != logs_.end(); });
  }
  bool waitLog(const std::string& line) {
    return waitLogWhere([&](const std::string& l) { return l == line; });
  }
  bool listed(int port) {
    for (const auto& f : m_->List()) {
      if (f.Port == port) return true;
    }
    return false;
  }
  int add(forwardRequest req) {
    auto r = m_->Add(req);
    EXPECT_TRUE(r.info) << r.error.message;
    return r.info ? r.info->Port : 0;
  }

  forwardHooks hooks_;
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> whois_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> logs_;
  std::unique_ptr<forwardManager> m_;
};

TEST_F(ForwardsTest, RefusalsInOrderWithTheirStatus) {
  struct refusal {
    forwardRequest req;
    int status;
    std::string message;
  };
  const refusal cases[] = {
      {{.Port = 80, .Persistent = false, .RedirectHTTPS = true},
       400,
       "redirect_https is a persistent forward on port 80 with no target"},
      {{.Port = 81, .Persistent = true, .RedirectHTTPS = true},
       400,
       "redirect_https is a persistent forward on port 80 with no target"},
      {{.Port = 80, .Peer = " b ", .Persistent = true, .RedirectHTTPS = true},
       400,
       "redirect_https cannot be pinned to a peer"},
      {{.Port = 9000, .LocalPort = 80}, 400, "local_port must be between 1024 and 65535"},
      {{.Port = 22, .LocalPort = 9000}, 400, "port must be 80, 443 or between 1024 and 65535"},
      {{.Port = 9000, .OneShot = true, .LocalPort = 9001},
       400,
       "a service forward cannot be one-shot"},
      {{.Port = 443}, 400, "port must be between 1024 and 65535"},
      {{.Port = 70000}, 400, "port must be between 1024 and 65535"},
      {{.Port = 9000, .TTLSeconds = 5, .Persistent = true},
       400,
       "only a service forward (local_port) may be persistent"},
      {{.Port = 9000, .TTLSeconds = -1}, 400, "ttl_seconds must not be negative"},
      {{.Port = 9000, .TTLSeconds = 3601}, 400, "ttl_seconds must not exceed 3600"},
      {{.Port = 443, .TTLSeconds = 5, .LocalPort = 8443, .Persistent = true},
       400,
       "a persistent forward takes no ttl_seconds"},
      {{.Port = 9000, .Peer = "a b"}, 400, "peer must be a tailnet IP or node id"},
      {{.Port = 9000, .Peer = "x@y"}, 400, "peer must be a tailnet IP or node id"},
      {{.Port = 9000, .Peer = "a\\b"}, 400, "peer must be a tailnet IP or node id"},
      {{.Port = 18080, .LocalPort = 9000}, 409, "port 18080 is reserved by a fixed forward"},
      {{.Port = 3478}, 409, "port 3478 is reserved by a fixed forward"},
  };
  for (const auto& c : cases) {
    auto r = m_->Add(c.req);
    EXPECT_FALSE(r.info) << c.message;
    EXPECT_EQ(r.error.status, c.status) << c.message;
    EXPECT_EQ(r.error.message, c.message);
  }
  EXPECT_TRUE(m_->List().empty());

  int port = freePort();
  add({.Port = port, .TTLSeconds = 3600});
  auto again = m_->Add({.Port = port});
  EXPECT_EQ(again.error.status, 409);
  EXPECT_EQ(again.error.message, fmt::format("port {} is already forwarded", port));

  // Something else holds the port: the listen failure is a 409 too.
  int held = freePort();
  auto blocker = base::ListenTCP("127.0.0.2:" + std::to_string(held));
  ASSERT_TRUE(blocker.ok());
  auto busy = m_->Add({.Port = held});
  EXPECT_EQ(busy.error.status, 409);
  EXPECT_EQ(busy.error.message.rfind(fmt::format("listen tailnet :{}: ", held), 0), 0u)
      << busy.error.message;
}

TEST_F(ForwardsTest, InfoRecordAndLogLines) {
  int port = freePort();
  auto r = m_->Add({.Port = port});
  ASSERT_TRUE(r.info);
  EXPECT_EQ(r.info->Target, fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(r.info->ExpiresAt);
  EXPECT_EQ(*r.info->ExpiresAt - r.info->CreatedAt, 10min);
  EXPECT_TRUE(waitLog(fmt::format(
      "dynamic forward tailnet :{} -> 127.0.0.1:{} (ttl 10m0s, one_shot false, peer \"\")", port,
      port)));

  int svc = freePort();
  auto s = m_->Add({.Port = svc, .Peer = " node-b ", .LocalPort = 8443, .Persistent = true});
  ASSERT_TRUE(s.info);
  EXPECT_EQ(s.info->Peer, "node-b");
  EXPECT_TRUE(waitLog(fmt::format(
      "service forward tailnet :{} -> 127.0.0.1:8443 (persistent, peer \"node-b\")", svc)));

  forwardInfo f;
  f.Port = 443;
  f.LocalPort = 8443;
  f.Target = "127.0.0.1:8443";
  f.CreatedAt = std::chrono::system_clock::from_time_t(1700000000) + 120ms;
  f.Persistent = true;
  f.Connections = 3;
  EXPECT_EQ(base::WriteJson(forwardInfoJSON(f)),
            "{\"port\":443,\"local_port\":8443,\"target\":\"127.0.0.1:8443\",\"created_at\":\"" +
                formatRFC3339Nano(f.CreatedAt) +
                "\",\"expires_at\":\"0001-01-01T00:00:00Z\",\"one_shot\":false,\"persistent\":"
                "true,\"redirect_https\":false,\"connections\":3}");
}

TEST(RFC3339Test, TrimsTheFractionAndWritesTheOffset) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  auto t = std::chrono::system_clock::from_time_t(1700000000);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatRFC3339Nano(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatRFC3339Nano(t + 120ms), "2023-11-14T22:13:20.12Z");
  setenv("TZ", "XYZ-5:30", 1);
  tzset();
  EXPECT_EQ(formatRFC3339Nano(t + 1ns), "2023-11-15T03:43:20.000000001+05:30");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ForwardsTest, RelaysBothWaysAndKeepsAHalfClosedConnection) {
  int port = freePort();
  backend b(port, lateReply);
  add({.Port = port});
  auto c = dialFrom("127.0.0.3", port);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->WriteAll("ping"));
  ASSERT_FALSE(c->CloseWrite());
  // The backend answers only after it saw the end of the client's stream.
  EXPECT_EQ(ReadToEnd(*c), "late:ping");
  EXPECT_EQ(m_->List().at(0).Connections, 1);
}

TEST_F(ForwardsTest, OneShotSurvivesOneWayAndRetiresAfterTwoWay) {
  int port = freePort();
  std::atomic<int> served = 0;
  backend b(port, [&](base::Conn& c) {
    if (served++ == 0) {
      (void)ReadToEnd(c);  // one-way: nothing goes back
      return;
    }
    lateReply(c);
  });
  add({.Port = port, .OneShot = true});

  auto oneWay = dialFrom("127.0.0.3", port);
  ASSERT_TRUE(oneWay);
  ASSERT_FALSE(oneWay->WriteAll("only up"));
  ASSERT_FALSE(oneWay->CloseWrite());
  EXPECT_EQ(ReadToEnd(*oneWay), "");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(listed(port));

  // An idle connection, then one with data both ways.
  auto idle = dialFrom("127.0.0.3", port);
  ASSERT_TRUE(idle);
  auto twoWay = dialFrom("127.0.0.3", port);
  ASSERT_TRUE(twoWay);
  ASSERT_FALSE(twoWay->WriteAll("x"));
  ASSERT_FALSE(twoWay->CloseWrite());
  EXPECT_EQ(ReadToEnd(*twoWay), "late:x");
  EXPECT_TRUE(
      waitLog(fmt::format("dynamic forward :{} retired after its one-shot connection", port)));
  EXPECT_FALSE(listed(port));
  EXPECT_EQ(ReadToEnd(*idle), "");  // cut by the retirement
}

TEST_F(ForwardsTest, RemoveDuringATransferClosesBothSides) {
  int port = freePort();
  std::mutex mu;
  std::condition_variable cv;
  bool backendSawEnd = false;
  backend b(port, [&](base::Conn& c) {
    char buf[64];
    while (c.Read(buf, sizeof buf).ok()) (void)c.WriteAll(std::string_view(buf, 1));
    std::lock_guard lock(mu);
    backendSawEnd = true;
    cv.notify_all();
  });
  add({.Port = port});
  auto c = dialFrom("127.0.0.3", port);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->WriteAll("a"));
  char ch;
  ASSERT_FALSE(c->ReadFull(&ch, 1));
  EXPECT_TRUE(m_->Remove(port));
  EXPECT_FALSE(m_->Remove(port));
  EXPECT_EQ(ReadToEnd(*c), "");
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return backendSawEnd; }));
}

TEST_F(ForwardsTest, TTLExpiresAndALateTimerLeavesANewForwardAlone) {
  int expiring = freePort();
  int reused = freePort();
  add({.Port = expiring, .TTLSeconds = 1});
  add({.Port = reused, .TTLSeconds = 1});
  ASSERT_TRUE(m_->Remove(reused));
  add({.Port = reused});
  EXPECT_TRUE(waitLog(fmt::format("dynamic forward :{} expired", expiring)));
  EXPECT_FALSE(listed(expiring));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(listed(reused));
}

TEST_F(ForwardsTest, SeventeenthForwardOfAnyKindIsRefused) {
  add({.Port = 80, .Persistent = true, .RedirectHTTPS = true});
  add({.Port = freePort(), .LocalPort = 9000, .Persistent = true});
  for (int i = 0; i < 14; ++i) add({.Port = freePort()});
  ASSERT_EQ(m_->List().size(), 16u);
  auto r = m_->Add({.Port = freePort()});
  EXPECT_EQ(r.error.status, 409);
  EXPECT_EQ(r.error.message, "at most 16 dynamic forwards may be active");
  m_->CloseAll();
  EXPECT_TRUE(m_->List().empty());
}

TEST_F(ForwardsTest, PinnedPeers) {
  whois_["127.0.0.3"] = {"node-b", {"127.0.0.3", "::ffff:127.0.0.5"}};
  whois_["127.0.0.5"] = whois_["127.0.0.3"];
  whois_["127.0.0.4"] = {"node-c", {"127.0.0.4"}};
  int byID = freePort();
  int byIP = freePort();
  backend b1(byID, lateReply);
  backend b2(byIP, lateReply);
  add({.Port = byID, .Peer = "node-b"});
  add({.Port = byIP, .Peer = "[127.0.0.5]"});

  auto exchange = [](const std::string& from, int port) {
    auto c = dialFrom(from, port);
    if (!c || c->WriteAll("hi") || c->CloseWrite()) return std::string("no connection");
    return ReadToEnd(*c);
  };
  EXPECT_EQ(exchange("127.0.0.3", byID), "late:hi");
  EXPECT_EQ(exchange("127.0.0.4", byID), "");
  const std::string refused = fmt::format("dynamic forward :{} refused 127.0.0.4:", byID);
  EXPECT_TRUE(waitLogWhere([&](const std::string& l) {
    return l.rfind(refused, 0) == 0 && l.ends_with(": not the pinned peer");
  }));
  // Node B from its other address matches the IP pin; from 127.0.0.3 it does not.
  EXPECT_EQ(exchange("127.0.0.5", byIP), "late:hi");
  EXPECT_EQ(exchange("127.0.0.3", byIP), "");
  // An address that who-is does not know is refused.
  EXPECT_EQ(exchange("127.0.0.6", byID), "");
}

TEST_F(ForwardsTest, RedirectAnswers308WithTheHttpsLocation) {
  add({.Port = 80, .Persistent = true, .RedirectHTTPS = true});
  EXPECT_TRUE(waitLog("service forward tailnet :80 -> https redirect (persistent)"));
  struct redirectCase {
    std::string host;
    std::string location;
  };
  const redirectCase cases[] = {
      {"studio.mesh.test:80", "https://studio.mesh.test/p?q=1"},
      {"studio.mesh.test", "https://studio.mesh.test/p?q=1"},
      {"[fd7a::2]:80", "https://[fd7a::2]/p?q=1"},
      {"[fd7a::2]", "https://[fd7a::2]/p?q=1"},
  };
  for (const auto& c : cases) {
    auto conn = dialFrom("127.0.0.3", 80);
    ASSERT_TRUE(conn);
    auto r = http::RoundTrip(*conn, {"GET", "/p?q=1", {{"Host", c.host}}, "", ""}, "");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 308);
    EXPECT_EQ(http::Find(r->headers, "Location").value_or(""), c.location);
  }
  EXPECT_EQ(m_->List().at(0).Connections, 4);
  // Removal cuts an open keep-alive connection.
  auto open = dialFrom("127.0.0.3", 80);
  ASSERT_TRUE(open);
  ASSERT_TRUE(http::RoundTrip(*open, {"GET", "/", {}, "", ""}, "h").ok());
  EXPECT_TRUE(m_->Remove(80));
  EXPECT_EQ(ReadToEnd(*open), "");
}

TEST_F(ForwardsTest, ParallelAddRemoveAndConnectionsEndCleanly) {
  std::vector<int> ports;
  for (int i = 0; i < 4; ++i) ports.push_back(freePort());
  std::vector<std::unique_ptr<backend>> backends;
  for (int p : ports) backends.push_back(std::make_unique<backend>(p, lateReply));
  std::atomic<bool> stop = false;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        int p = ports[size_t(i + w) % ports.size()];
        switch ((i + w) % 3) {
          case 0:
            (void)m_->Add({.Port = p, .OneShot = i % 2 == 0});
            break;
          case 1:
            (void)m_->Remove(p);
            break;
          default:
            if (auto c = dialFrom("127.0.0.3", p)) {
              (void)c->WriteAll("z");
              (void)c->CloseWrite();
              (void)ReadToEnd(*c);
            }
        }
      }
    });
  }
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : workers) t.join();
  m_.reset();  // joins every forward thread
}

}  // namespace
}  // namespace velbrook::tunneld
