#include "base/http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/serve.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP/1.1 server that records each request's head and body and answers with
// what reply returns for it (a whole raw response; empty: never answer).
class RawServer {
 public:
  explicit RawServer(std::function<std::string(const std::string& head)> reply)
      : reply_(std::move(reply)) {
    listener_ = std::move(*ListenTCP("127.0.0.1:0"));
    port_ = listener_->address().substr(listener_->address().rfind(':') + 1);
    thread_ = std::thread([this] {
      ServeConnections(Accepting(*listener_), [this](const std::shared_ptr<Conn>& c) { One(*c); });
    });
  }
  ~RawServer() {
    listener_->Close();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void One(Conn& c) {
    std::string in;
    char buf[4096];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok()) return;
      in.append(buf, *n);
    }
    std::string head = in.substr(0, end + 4);
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    std::string out = reply_(head);
    if (out.empty()) {
      (void)c.Read(buf, sizeof buf);  // until the client gives up
      return;
    }
    c.WriteAll(out);
  }

  std::function<std::string(const std::string&)> reply_;
  std::unique_ptr<Listener> listener_;
  std::string port_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

std::string Reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

TEST(HttpTest, PostWithoutBodySendsHeadersAndReadsAnyStatus) {
  RawServer server([](const std::string&) { return Reply(503, "busy"); });
  Request req;
  req.method = "POST";
  req.url = server.url("/a");
  req.headers = {"X-Token: t1", "Content-Type: application/json"};
  auto r = Send(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "busy");
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("POST /a HTTP/1.1\r\n", 0), 0u) << heads[0];
  EXPECT_NE(heads[0].find("Content-Length: 0\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("X-Token: t1\r\n"), std::string::npos);
}

TEST(HttpTest, LimitsEndAnExchangeThatNeverAnswers) {
  RawServer server([](const std::string&) { return std::string(); });
  struct Case {
    const char* name;
    Duration timeout, idle;
  } cases[] = {{"total", 200ms, 0s}, {"idle", 0s, 1s}};
  for (const Case& c : cases) {
    Request req;
    req.url = server.url("/");
    req.timeout = c.timeout;
    req.idle_timeout = c.idle;
    auto start = Clock::now();
    auto r = Send(Context::Background(), req);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << c.name << ": " << r.error();
    EXPECT_LT(Clock::now() - start, 10s) << c.name;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  Request req;
  req.url = server.url("/");
  auto r = Send(ctx, req);
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error();
}

TEST(HttpTest, RedirectsAreFollowedOnlyWhenAskedAndTheTokenStaysWithItsOrigin) {
  RawServer other([](const std::string&) { return Reply(200, "other"); });
  RawServer first([&](const std::string& head) {
    if (head.rfind("POST /same", 0) == 0) return Reply(302, "", "Location: /landed\r\n");
    if (head.rfind("POST /away", 0) == 0) {
      return Reply(302, "", "Location: " + other.url("/landed") + "\r\n");
    }
    return Reply(200, "here");
  });
  Request req;
  req.method = "POST";
  req.headers = {"Authorization: Bearer secret-token"};

  req.url = first.url("/same");
  auto r = Send(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 302);  // not followed by default

  req.follow_redirects = true;
  r = Send(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "here");
  ASSERT_EQ(first.heads().size(), 3u);
  EXPECT_NE(first.heads()[2].find("Bearer secret-token"), std::string::npos);

  req.url = first.url("/away");
  r = Send(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "other");
  ASSERT_EQ(other.heads().size(), 1u);
  EXPECT_EQ(other.heads()[0].find("secret-token"), std::string::npos) << other.heads()[0];
}

TEST(HttpTest, LoopbackIgnoresTheProxyOfTheEnvironmentAndBodiesAreCapped) {
  RawServer server([](const std::string&) { return Reply(200, std::string(5000, 'x')); });
  // A proxy that refuses every connection: a loopback request through it would fail.
  auto dead = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(dead.ok());
  std::string proxy = "http://" + (*dead)->address();
  dead->reset();
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("HTTP_PROXY", proxy.c_str(), 1);
  Request req;
  req.url = server.url("/");
  auto r = Send(Context::Background(), req);
  req.max_reply = 4096;
  auto capped = Send(Context::Background(), req);
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body.size(), 5000u);
  ASSERT_FALSE(capped.ok());
  EXPECT_TRUE(Is(capped.error(), kReplyTooLarge)) << capped.error();
}

TEST(HttpTest, OriginsAndLoopbackHosts) {
  auto o = ParseOrigin("HTTPS://Example.COM:8443/x?y");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->scheme, "https");
  EXPECT_EQ(o->host, "example.com");
  EXPECT_FALSE(ParseOrigin("not a url"));
  for (const char* h : {"localhost", "127.0.0.1", "127.9.9.9", "[::1]", "::1", "LOCALHOST"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"128.0.0.1", "example.com", "[::2]", "localhost.example"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace base::http
