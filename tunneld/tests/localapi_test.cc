// Requests are written with designated initializers that name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "tunneld/localapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(CanonicalProbeHostTest, Table) {
  struct hostCase {
    std::string in;
    std::string want;  // empty: an error
  };
  const hostCase cases[] = {
      {"[FD7A::1]", "fd7a::1"},
      {"MyMac.Example.", "mymac.example"},
      {"::ffff:100.64.0.3", "100.64.0.3"},
      {" 100.64.0.3 ", "100.64.0.3"},
      {"", ""},
      {"  ", ""},
      {".", ""},
      {"a/b", ""},
      {"a@b", ""},
      {"a:b", ""},
      {"a\\b", ""},
  };
  for (const auto& c : cases) {
    auto got = canonicalProbeHost(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(canonicalProbeHost("").error().message(), "empty host");
  EXPECT_EQ(canonicalProbeHost("a:b").error().message(), "invalid host");
}

TEST(StatusContainsProbePeerTest, Table) {
  meshnode::Status st;
  st.TailscaleIPs = {"100.64.0.2"};
  st.Self = meshnode::PeerStatus{"self", "studio", "studio.mesh.test.", {"100.64.0.2"}, true};
  st.Peer["b"] = {"b", "phone", "Phone.Mesh.Test.", {"100.64.0.3", "fd7a::3"}, true};
  st.Peer["c"] = {"c", "pad", "pad.mesh.test.", {"::ffff:100.64.0.4"}, true};
  struct peerCase {
    std::string host;
    bool want;
  };
  const peerCase cases[] = {
      {"100.64.0.3", true},  {"fd7a::3", true},
      {"100.64.0.4", true},  {"::ffff:100.64.0.3", true},
      {"100.64.0.2", false}, {"phone.mesh.test", true},
      {"phone", false},      {"studio.mesh.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(statusContainsProbePeer(&st, c.host), c.want) << c.host;
  EXPECT_FALSE(statusContainsProbePeer(nullptr, "100.64.0.3"));
}

TEST(NormalizeResolveNameTest, Table) {
  EXPECT_EQ(normalizeResolveName(" Host. ").value_or("-"), "host");
  EXPECT_EQ(normalizeResolveName("phone.mesh.test").value_or("-"), "phone.mesh.test");
  EXPECT_EQ(normalizeResolveName(std::string(253, 'a')).value_or("-"), std::string(253, 'a'));
  for (const std::string& bad : std::vector<std::string>{"", ".", std::string(254, 'a'), "a b",
                                                         "a\tb", "a/b", "a\\b", "a@b"}) {
    EXPECT_FALSE(normalizeResolveName(bad)) << bad;
  }
}

// DNS message pieces.
std::string u16(uint16_t v) { return {char(v >> 8), char(v & 0xff)}; }
std::string header(uint16_t qd, uint16_t an) {
  return u16(7) + u16(0x8180) + u16(qd) + u16(an) + u16(0) + u16(0);
}
std::string rr(const std::string& name, uint16_t type, const std::string& data) {
  return name + u16(type) + u16(1) + u16(0) + u16(60) + u16(uint16_t(data.size())) + data;
}
const std::string kName = std::string("\x05phone\x04mesh\x04test\x00", 17);
const std::string kPtr = "\xc0\x0c";  // the question's name

TEST(DNSAnswerAddressesTest, RealMessages) {
  std::string v4("\x64\x40\x00\x03", 4);
  std::string v6("\xfd\x7a", 2);
  v6 += std::string(13, '\0') + "\x03";
  std::string mapped = std::string(10, '\0') + "\xff\xff" + std::string("\x64\x40\x00\x04", 4);
  std::string cname = std::string("\x03www", 4) + kPtr;
  std::string msg = header(1, 4) + kName + u16(1) + u16(1) + rr(kPtr, 5, cname) + rr(kPtr, 1, v4) +
                    rr(std::string("\x03www", 4) + kPtr, 28, v6) + rr(kPtr, 28, mapped) +
                    rr(kPtr, 1, v4);  // beyond the answer count
  auto got = dnsAnswerAddresses(msg);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"100.64.0.3", "fd7a::3", "::ffff:100.64.0.4"}));

  auto empty = dnsAnswerAddresses(header(1, 0) + kName + u16(1) + u16(1));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  std::string whole = header(1, 1) + kName + u16(1) + u16(1) + rr(kPtr, 1, v4);
  for (size_t cut : {size_t(5), size_t(12), size_t(20), whole.size() - 1}) {
    EXPECT_FALSE(dnsAnswerAddresses(whole.substr(0, cut)).ok()) << cut;
  }
  EXPECT_FALSE(
      dnsAnswerAddresses(header(1, 1) + kName + u16(1) + u16(1) + rr(kPtr, 1, "\x01")).ok());
  EXPECT_FALSE(dnsAnswerAddresses(header(1, 0) + "\xc0\xff" + u16(1) + u16(1)).ok());
}

TEST(DecodeForwardRequestTest, Table) {
  auto ok = decodeForwardRequest(
      R"({"port":8080,"ttl_seconds":60,"one_shot":true,"peer":"b","local_port":0,)"
      R"("persistent":false,"redirect_https":false})");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->Port, 8080);
  EXPECT_EQ(ok->TTLSeconds, 60);
  EXPECT_TRUE(ok->OneShot);
  EXPECT_EQ(ok->Peer, "b");
  for (const char* bad :
       {R"({"port":8080,"ttl":5})", R"({"port":"8080"})", R"({"port":8080.5})", R"({"one_shot":1})",
        R"({"peer":5})", R"([8080])", R"({"port":8080)", R"({"port":99999999999999999999})", ""}) {
    EXPECT_FALSE(decodeForwardRequest(bad).ok()) << bad;
  }
}

class TokenFileTest : public ::testing::Test {
 protected:
  TokenFileTest() {
    dir_ = fs::temp_directory_path() / ("tapi-token-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  ~TokenFileTest() override { fs::remove_all(dir_); }
  std::string path() const { return (dir_ / "control.token").string(); }
  std::string read() const {
    std::ifstream f(path());
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  mode_t mode() const {
    struct stat st;
    return stat(path().c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  fs::path dir_;
};

TEST_F(TokenFileTest, NewTokenIs64HexDigitsWithMode0600AndStays) {
  auto t = loadOrCreateControlToken(dir_.string());
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->size(), 64u);
  EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(read(), *t);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(loadOrCreateControlToken(dir_.string()).value_or(""), *t);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), "control.token");
}

TEST_F(TokenFileTest, NonEmptyFileIsUsedUnchanged) {
  std::ofstream(path()) << "hand-written\n";
  auto token = loadOrCreateControlToken(dir_.string());
  EXPECT_EQ(token.value_or(""), "hand-written\n");
  // A header value carries no line feed, so no request passes this token.
  http::Request r;
  r.headers = {{"Authorization", "Bearer hand-written"}};
  EXPECT_FALSE(requireToken(r, token.value_or("")));
}

TEST_F(TokenFileTest, EmptyFileIsReplacedWithMode0600) {
  std::ofstream(path()).close();
  chmod(path().c_str(), 0644);
  auto t = loadOrCreateControlToken(dir_.string());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->size(), 64u);
  EXPECT_EQ(read(), *t);
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(TokenFileTest, ConcurrentFirstStartsAgree) {
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  for (auto& g : got)
    ts.emplace_back([&] { g = loadOrCreateControlToken(dir_.string()).value_or(""); });
  for (auto& t : ts) t.join();
  for (const auto& g : got) EXPECT_EQ(g, read());
}

// The API on a real loopback HTTP server, without a node.
class APITest : public ::testing::Test {
 protected:
  static constexpr char kToken[] = "0123456789abcdef";
  APITest() : api_(nullptr, nullptr, kToken, "127.0.0.1:7999") {
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    thread_ = std::thread([this] { api_.Serve(*ln_); });
    forwardHooks h;
    h.listen = [](uint16_t) -> base::Result<std::shared_ptr<meshnode::Listener>> {
      return std::shared_ptr<meshnode::Listener>(std::make_shared<idleListener>());
    };
    h.dial = [](const base::Context&, uint16_t) -> base::Result<std::shared_ptr<base::Conn>> {
      return base::Errorf("no dial");
    };
    h.whois =
        [](const base::Context&,
           const std::string&) -> base::Result<std::pair<std::string, std::vector<std::string>>> {
      return base::Errorf("whois: no node");
    };
    h.now = [] { return std::chrono::system_clock::now(); };
    h.logf = [](const std::string&) {};
    forwards_ = std::make_unique<forwardManager>(h, std::vector<int>{18080, 7880, 7881, 3478});
  }
  ~APITest() override {
    ln_->Close();
    thread_.join();
  }

  // A listener that waits until closed.
  class idleListener : public meshnode::Listener {
   public:
    base::Result<std::shared_ptr<base::Conn>> Accept() override {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_; });
      return base::kClosed;
    }
    void Close() override {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    std::string address() const override { return ":0"; }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
  };

  http::Response call(std::string method, std::string target, std::string body = "",
                      std::optional<std::string> auth = std::string("Bearer ") + kToken) {
    auto c = base::DialTCP(base::Context::Background(), ln_->address(), 10s);
    EXPECT_TRUE(c.ok());
    (*c)->SetDeadline(base::Clock::now() + 30s);
    http::Request req{std::move(method), std::move(target), {}, std::move(body), ""};
    if (auth) req.headers.push_back({"Authorization", *auth});
    auto r = http::RoundTrip(**c, req, "127.0.0.1");
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : http::Response{0, {}, "", {}};
  }
  static std::string header(const http::Response& r, const char* name) {
    return http::Find(r.headers, name).value_or("<none>");
  }

  localAPI api_;
  std::unique_ptr<base::Listener> ln_;
  std::thread thread_;
  std::unique_ptr<forwardManager> forwards_;
};

TEST_F(APITest, WrongTokensGet401WithTheFixedBody) {
  const std::string want =
      "{\"error\":\"missing or invalid control token (read \\u003cstatedir\\u003e/"
      "control.token)\"}\n";
  const std::optional<std::string> auths[] = {
      std::nullopt,
      std::string("bearer ") + kToken,
      std::string("Bearer  ") + kToken,
      std::string("Bearer ") + kToken + "0",
      std::string("Bearer ") + std::string(kToken).substr(1),
      std::string(kToken),
  };
  for (const auto& a : auths) {
    for (const char* target : {"/health", "/nowhere"}) {
      auto r = call("GET", target, "", a);
      EXPECT_EQ(r.status, 401) << a.value_or("(none)");
      EXPECT_EQ(r.body, want);
      EXPECT_EQ(header(r, "Content-Type"), "application/json");
    }
  }
}

TEST_F(APITest, RouterAnswers404And405AndHead) {
  auto unknown = call("GET", "/nowhere");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  auto post = call("POST", "/status");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(header(post, "Allow"), "GET, HEAD");
  EXPECT_EQ(header(call("PUT", "/forwards"), "Allow"), "GET, HEAD, POST");
  auto head = call("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// Half-sent requests hold no connection past the header deadline, and past the cap a new
// connection is closed unanswered; once the deadline has closed them a request is served.
TEST_F(APITest, HalfSentRequestsAreCappedAndTimedOut) {
  std::vector<std::unique_ptr<base::Conn>> half;
  for (size_t i = 0; i < kAPIMaxConns; ++i) {
    auto c = base::DialTCP(base::Context::Background(), ln_->address(), 10s);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->WriteAll("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    half.push_back(std::move(*c));
  }
  auto extra = base::DialTCP(base::Context::Background(), ln_->address(), 10s);
  ASSERT_TRUE(extra.ok());
  half.push_back(std::move(*extra));
  // One bound for every read, far past the deadline: a read that times out failed.
  const auto bound = base::Clock::now() + kAPIHeaderTimeout + 50s;
  for (size_t i = half.size(); i-- > 0;) {
    half[i]->SetDeadline(bound);
    char b;
    auto n = half[i]->Read(&b, 1);
    ASSERT_FALSE(n.ok()) << "connection " << i << " got a reply";
    EXPECT_TRUE(base::Is(n.error(), base::kEOF))
        << "connection " << i << ": " << n.error().message();
  }
  EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(APITest, BeforeTheManagerExists) {
  auto add = call("POST", "/forwards", R"({"port":8080})");
  EXPECT_EQ(add.status, 503);
  EXPECT_EQ(add.body, "{\"error\":\"tailnet node is not up yet\"}\n");
  EXPECT_EQ(call("GET", "/forwards").body, "{\"forwards\":[]}\n");
  auto health = call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body,
            "{\"backend_state\":\"Unknown\",\"error\":\"tailnet node is not up yet\",\"forwards\":"
            "{\"18080\":\"http://127.0.0.1:7999\",\"7880\":\"tcp://127.0.0.1:7880\"},"
            "\"forwards_up\":false}\n");
  EXPECT_EQ(call("DELETE", "/forwards/8080").status, 404);
  EXPECT_EQ(call("GET", "/resolve?name=a%20b").body, "{\"error\":\"name must be a DNS name\"}\n");
}

TEST_F(APITest, ForwardRoutes) {
  api_.setForwards(forwards_.get());
  api_.markForwardsUp();
  for (const std::string& body : std::vector<std::string>{
           R"({"port":8080,"ttl":5})", R"({"port":"8080"})", R"({"port":8080.5})",
           R"({"port":8080})" + std::string(5000, ' ')}) {
    auto r = call("POST", "/forwards", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 40);
    EXPECT_EQ(r.body, "{\"error\":\"invalid JSON body\"}\n");
  }
  auto refused = call("POST", "/forwards", R"({"port":18080,"local_port":9000})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"port 18080 is reserved by a fixed forward\"}\n");

  auto added = call("POST", "/forwards", R"({"port":8080})");
  EXPECT_EQ(added.status, 201);
  EXPECT_EQ(added.body.rfind(R"({"port":8080,"local_port":8080,"target":"127.0.0.1:8080",)", 0), 0u)
      << added.body;
  EXPECT_NE(call("GET", "/forwards").body.find("\"port\":8080"), std::string::npos);
  auto health = call("GET", "/health");
  EXPECT_NE(health.body.find("\"dynamic_forwards\":[{\"port\":8080"), std::string::npos);
  EXPECT_NE(health.body.find("\"forwards_up\":true"), std::string::npos);

  auto badPort = call("DELETE", "/forwards/abc");
  EXPECT_EQ(badPort.status, 400);
  EXPECT_EQ(badPort.body, "{\"error\":\"invalid port\"}\n");
  auto removed = call("DELETE", "/forwards/+8080");
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(header(removed, "Content-Type"), "<none>");
  auto gone = call("DELETE", "/forwards/8080");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "{\"error\":\"no such forward\"}\n");
}

}  // namespace
}  // namespace velbrook::tunneld
