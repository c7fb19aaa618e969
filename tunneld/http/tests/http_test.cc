#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "tunneld/http/http.h"

namespace velbrook::http {
namespace {

using namespace std::chrono_literals;

const base::Context kBg = base::Context::Background();

// A listener on 127.0.0.1 served by fn on a thread until the fixture ends.
struct Running {
  std::unique_ptr<base::Listener> ln;
  std::thread thread;
  template <typename Fn>
  explicit Running(Fn fn) : ln(std::move(base::ListenTCP("127.0.0.1:0")).value()) {
    thread = std::thread([this, fn] { fn(*ln); });
  }
  ~Running() {
    ln->Close();
    thread.join();
  }
  std::string address() const { return ln->address(); }
};

std::shared_ptr<base::Conn> Dial(const std::string& address) {
  auto c = base::DialTCP(kBg, address, 10s);
  EXPECT_TRUE(c.ok()) << c.error().message();
  std::shared_ptr<base::Conn> conn = std::move(*c);
  conn->SetDeadline(base::Clock::now() + 60s);
  return conn;
}

// Echoes what it received as a header-like text body.
Response Echo(const Request& r) {
  std::string out = r.method + " " + r.target + "\n";
  for (const char* name : {"Host", "X-Forwarded-For", "Connection", "Keep-Alive", "X-Custom"}) {
    out += std::string(name) + "=" + Find(r.headers, name).value_or("-") + "\n";
  }
  out += "body=" + std::to_string(r.body.size()) + "\n";
  return {200, {{"Content-Type", "text/plain"}}, out, {}};
}

// The app behind the proxy in these tests.
struct App {
  std::mutex mu;
  std::condition_variable cv;
  bool confirmed = false;

  Response Handle(const Request& r) {
    if (r.target.rfind("/big", 0) == 0) {
      size_t n = std::stoul(r.target.substr(r.target.find('=') + 1));
      return {200, {}, std::string(n, 'd'), {}};
    }
    if (r.target == "/events") {
      Response resp{200, {{"Content-Type", "text/event-stream"}}, "", {}};
      resp.stream = [this](const ChunkWriter& write) {
        if (!write("data: first\n\n")) return;
        std::unique_lock lock(mu);
        // Holds the stream open until the client confirms the first event.
        cv.wait_for(lock, 60s, [this] { return confirmed; });
        write("data: second\n\n");
      };
      return resp;
    }
    return Echo(r);
  }
  void Confirm() {
    std::lock_guard lock(mu);
    confirmed = true;
    cv.notify_all();
  }
};

struct ProxyFixture : ::testing::Test {
  App app;
  Running app_server{[this](base::Listener& ln) {
    Serve(Accepting(ln), [this](const Request& r) { return app.Handle(r); });
  }};
  std::string app_address = app_server.address();
  Running proxy{[this](base::Listener& ln) {
    ServeReverseProxy(Accepting(ln), [this]() -> base::Result<std::shared_ptr<base::Conn>> {
      auto c = base::DialTCP(kBg, app_address, 5s);
      if (!c.ok()) return c.error();
      return std::shared_ptr<base::Conn>(std::move(*c));
    });
  }};
};

TEST(ServeTest, KeepAliveRequestsOnOneConnection) {
  Running server([](base::Listener& ln) { Serve(Accepting(ln), Echo); });
  auto conn = Dial(server.address());
  for (std::string body : {"", "payload"}) {
    Request req{"POST", "/a/b?x=1", {{"X-Custom", "v"}}, body, ""};
    auto resp = RoundTrip(*conn, req, "example.test");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body,
              "POST /a/b?x=1\nHost=example.test\nX-Forwarded-For=-\nConnection=-\n"
              "Keep-Alive=-\nX-Custom=v\nbody=" +
                  std::to_string(body.size()) + "\n");
  }
}

// A handler that waits for its request's context; tells whether it ended before the wait's
// bound.
struct CtxWaiter {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::vector<bool> ended;

  Response Handle(const Request& r) {
    {
      std::lock_guard lock(mu);
      ++started;
      cv.notify_all();
    }
    bool done = r.ctx.WaitFor(60s);
    std::lock_guard lock(mu);
    ended.push_back(done);
    cv.notify_all();
    return {200, {}, "late", {}};
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return started >= n; });
  }
  bool WaitEnded(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return ended.size() >= n; });
  }
};

TEST(ServeTest, RequestContextEndsWhenTheClientGoesAway) {
  CtxWaiter w;
  Running server([&](base::Listener& ln) {
    Serve(Accepting(ln), [&](const Request& r) { return w.Handle(r); });
  });
  const std::string request = "GET /wait HTTP/1.1\r\nHost: a\r\n\r\n";
  // Closed outright, and half-closed after sending the request.
  auto closed = Dial(server.address());
  ASSERT_FALSE(closed->WriteAll(request));
  ASSERT_TRUE(w.WaitStarted(1));
  closed->Close();
  ASSERT_TRUE(w.WaitEnded(1));
  EXPECT_TRUE(w.ended[0]);

  auto half = Dial(server.address());
  ASSERT_FALSE(half->WriteAll(request));
  ASSERT_TRUE(w.WaitStarted(2));
  ASSERT_FALSE(half->CloseWrite());
  ASSERT_TRUE(w.WaitEnded(2));
  EXPECT_TRUE(w.ended[1]);
  // The reply still goes out, and the connection ends after it.
  std::string got;
  char buf[256];
  for (;;) {
    auto n = half->Read(buf, sizeof buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_TRUE(got.ends_with("late")) << got;
}

TEST(ServeTest, PipelinedRequestsSurviveTheWatch) {
  std::atomic<int> n = 0;
  Running server([&](base::Listener& ln) {
    Serve(Accepting(ln), [&](const Request& r) {
      // Gives the watch time to read the next request while this one runs.
      if (n++ == 0) std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(r.ctx.done());
      return Response{200, {}, r.target, {}};
    });
  });
  auto conn = Dial(server.address());
  ASSERT_FALSE(conn->WriteAll(
      "GET /one HTTP/1.1\r\nHost: a\r\n\r\nPOST /two HTTP/1.1\r\nHost: a\r\n"
      "Content-Length: 3\r\n\r\nabcGET /three HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  std::string got;
  char buf[1024];
  for (;;) {
    auto r = conn->Read(buf, sizeof buf);
    if (!r.ok()) break;
    got.append(buf, *r);
  }
  size_t one = got.find("/one"), two = got.find("/two"), three = got.find("/three");
  EXPECT_NE(one, std::string::npos) << got;
  EXPECT_NE(two, std::string::npos) << got;
  EXPECT_NE(three, std::string::npos) << got;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
}

TEST(ServeTest, HeaderTimeoutEndsAnIdleConnection) {
  Running server([](base::Listener& ln) { Serve(Accepting(ln), Echo, {.header_timeout = 300ms}); });
  auto conn = Dial(server.address());
  // A request inside the limit is served; silence afterwards ends the connection. The
  // limit starts after the reply is written, so after start.
  auto start = base::Clock::now();
  auto resp = RoundTrip(*conn, {"GET", "/x", {}, "", ""}, "a");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  ASSERT_FALSE(conn->WriteAll("GET /partial HTTP/1.1\r\n"));
  char ch;
  auto r = conn->Read(&ch, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kEOF)) << r.error().message();
  EXPECT_GE(base::Clock::now() - start, 300ms);
}

TEST_F(ProxyFixture, PassesPathQueryAndHostAndSetsForwardedFor) {
  auto conn = Dial(proxy.address());
  Request req{"GET",
              "/api/health/?q=a%20b&z=1",
              {{"Host", "studio.mesh.test:18080"},
               {"X-Forwarded-For", "6.6.6.6"},
               {"Connection", "keep-alive, X-Custom"},
               {"Keep-Alive", "timeout=5"},
               {"X-Custom", "hop"}},
              "",
              ""};
  for (int i = 0; i < 2; ++i) {  // the client connection stays usable
    auto resp = RoundTrip(*conn, req, "");
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->body,
              "GET /api/health/?q=a%20b&z=1\nHost=studio.mesh.test:18080\n"
              "X-Forwarded-For=127.0.0.1\nConnection=-\nKeep-Alive=-\nX-Custom=-\nbody=0\n");
  }
}

TEST_F(ProxyFixture, LargeBodiesBothWays) {
  constexpr size_t kSize = 16 << 20;
  auto conn = Dial(proxy.address());
  auto up = RoundTrip(*conn, {"POST", "/upload", {}, std::string(kSize, 'u'), ""}, "app");
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_NE(up->body.find("body=" + std::to_string(kSize)), std::string::npos);
  auto down = RoundTrip(*conn, {"GET", "/big?n=" + std::to_string(kSize), {}, "", ""}, "app");
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_EQ(down->body.size(), kSize);
  EXPECT_EQ(down->body.find_first_not_of('d'), std::string::npos);
}

TEST_F(ProxyFixture, StreamedEventArrivesWhileTheAppHoldsTheStream) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "proxied");
    app.confirmed = false;
    auto conn = Dial(direct ? app_address : proxy.address());
    std::string got;
    auto resp =
        StreamRoundTrip(*conn, {"GET", "/events", {}, "", ""}, "app", [&](std::string_view piece) {
          got += piece;
          // Only a proxy that passes the first event on lets this run.
          if (got == "data: first\n\n") app.Confirm();
          return true;
        });
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(got, "data: first\n\ndata: second\n\n");
  }
}

TEST_F(ProxyFixture, AppDownAnswers502) {
  app_server.ln->Close();
  app_address = "127.0.0.1:1";
  auto conn = Dial(proxy.address());
  auto resp = RoundTrip(*conn, {"GET", "/", {}, "", ""}, "app");
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 502);
}

// Answers an upgrade with 101 and a greeting, then echoes raw bytes.
void UpgradeEcho(base::Listener& ln) {
  ServeConnections(Accepting(ln), [](const std::shared_ptr<base::Conn>& c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (c->ReadFull(&ch, 1)) return;
      head += ch;
    }
    if (head.find("Upgrade: echo") == std::string::npos) return;
    if (c->WriteAll("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                    "Upgrade: echo\r\n\r\nhi"))
      return;
    char buf[256];
    for (;;) {
      auto n = c->Read(buf, sizeof buf);
      if (!n.ok() || c->WriteAll(std::string_view(buf, *n))) return;
    }
  });
}

TEST(ProxyUpgradeTest, RelaysRawBytesAfter101) {
  Running app(UpgradeEcho);
  std::string app_address = app.address();
  Running proxy([&](base::Listener& ln) {
    ServeReverseProxy(Accepting(ln), [&]() -> base::Result<std::shared_ptr<base::Conn>> {
      auto c = base::DialTCP(kBg, app_address, 5s);
      if (!c.ok()) return c.error();
      return std::shared_ptr<base::Conn>(std::move(*c));
    });
  });
  auto conn = Dial(proxy.address());
  ASSERT_FALSE(conn->WriteAll(
      "GET /ws HTTP/1.1\r\nHost: app\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly"));
  std::string got;
  char ch;
  while (got.find("\r\n\r\nhiearly") == std::string::npos) {
    ASSERT_FALSE(conn->ReadFull(&ch, 1)) << got;
    got += ch;
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 101", 0), 0u) << got;
  ASSERT_FALSE(conn->WriteAll("ping"));
  char buf[4];
  ASSERT_FALSE(conn->ReadFull(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
}

}  // namespace
}  // namespace velbrook::http
