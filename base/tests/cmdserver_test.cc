#include "base/cmdserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr size_t kLimit = 1 << 20;

TEST(ParseCommandRequestTest, Table) {
  struct Case {
    std::string name;
    std::string input;
    ParsedCommand::Status status;
    std::string method, path, body;
    std::map<std::string, std::string> headers;
  };
  const std::string nbsp = "\xc2\xa0";
  std::vector<Case> cases = {
      {"plain",
       "POST /a?b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz",
       ParsedCommand::kRequest,
       "POST",
       "/a?b",
       "xyz",
       {{"content-length", "3"}}},
      {"names in any case, trimmed, later duplicate wins",
       "GET /s HTTP/1.1\r\n  X-Velbrook-COMPANION-Secret \t:  one "
       "\r\nx-velbrook-companion-secret:two\r\n\r\n",
       ParsedCommand::kRequest,
       "GET",
       "/s",
       "",
       {{"x-velbrook-companion-secret", "two"}}},
      {"unicode blanks trimmed",
       "GET / x\r\n" + nbsp + "K:" + nbsp + "v" + nbsp + "\r\n\r\n",
       ParsedCommand::kRequest,
       "GET",
       "/",
       "",
       {{"k", "v"}}},
      {"no content-length, bytes after the head ignored",
       "GET /s HTTP/1.1\r\n\r\ntrailing",
       ParsedCommand::kRequest,
       "GET",
       "/s",
       "",
       {}},
      {"bytes after the body ignored",
       "POST /p x\r\ncontent-length: 2\r\n\r\nabcd",
       ParsedCommand::kRequest,
       "POST",
       "/p",
       "ab",
       {{"content-length", "2"}}},
      {"lines without a colon or with an empty side ignored; the first colon splits",
       "GET /s x\r\nnocolon\r\n:value\r\nkey:\r\n::\r\na::b\r\nc: \r\n\r\n",
       ParsedCommand::kRequest,
       "GET",
       "/s",
       "",
       {{"a", ":b"}, {"c", ""}}},
      {"request line: runs of spaces, two parts are enough",
       "  get   /x  \r\n\r\n",
       ParsedCommand::kRequest,
       "get",
       "/x",
       "",
       {}},
      {"request line: the rest is one part",
       "GET /x HTTP/1.1 more words\r\n\r\n",
       ParsedCommand::kRequest,
       "GET",
       "/x",
       "",
       {}},
      {"request line of one part",
       "GET\r\nHost: x\r\n\r\n",
       ParsedCommand::kNeedMore,
       "",
       "",
       "",
       {}},
      {"head not UTF-8", "GET /\xff HTTP/1.1\r\n\r\n", ParsedCommand::kNeedMore, "", "", "", {}},
      {"no blank line yet",
       "GET / HTTP/1.1\r\nHost: x\r\n",
       ParsedCommand::kNeedMore,
       "",
       "",
       "",
       {}},
      {"body short",
       "POST / x\r\nContent-Length: 4\r\n\r\nabc",
       ParsedCommand::kNeedMore,
       "",
       "",
       "",
       {}},
      {"plus sign",
       "POST / x\r\nContent-Length: +2\r\n\r\nabc",
       ParsedCommand::kRequest,
       "POST",
       "/",
       "ab",
       {{"content-length", "+2"}}},
      {"negative counts as 0",
       "POST / x\r\nContent-Length: -5\r\n\r\nabc",
       ParsedCommand::kRequest,
       "POST",
       "/",
       "",
       {{"content-length", "-5"}}},
      {"not a number counts as 0",
       "POST / x\r\nContent-Length: 2x\r\n\r\nabc",
       ParsedCommand::kRequest,
       "POST",
       "/",
       "",
       {{"content-length", "2x"}}},
      {"past the limit",
       "POST / x\r\nContent-Length: 1048577\r\n\r\n",
       ParsedCommand::kTooLarge,
       "",
       "",
       "",
       {}},
      {"far past the limit, no overflow",
       "POST / x\r\nContent-Length: 184467440737095516170\r\n\r\n",
       ParsedCommand::kTooLarge,
       "",
       "",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedCommand p = ParseCommandRequest(c.input, kLimit);
    ASSERT_EQ(p.status, c.status);
    if (c.status != ParsedCommand::kRequest) continue;
    EXPECT_EQ(p.request.method, c.method);
    EXPECT_EQ(p.request.path, c.path);
    EXPECT_EQ(p.request.body, c.body);
    EXPECT_EQ(p.request.headers, c.headers);
  }
}

TEST(ParseCommandRequestTest, LimitsTheBodyAndTheBufferWithoutAHead) {
  std::string at_limit = "POST / x\r\nContent-Length: 1048576\r\n\r\n" + std::string(kLimit, 'b');
  EXPECT_EQ(ParseCommandRequest(at_limit, kLimit).status, ParsedCommand::kRequest);
  EXPECT_EQ(ParseCommandRequest(std::string(kLimit, 'h'), kLimit).status, ParsedCommand::kNeedMore);
  EXPECT_EQ(ParseCommandRequest(std::string(kLimit + 1, 'h'), kLimit).status,
            ParsedCommand::kTooLarge);
  // A head that never reads as a request does not let the buffer grow either.
  std::string no_request = "GET\r\n\r\n" + std::string(kLimit, 'x');
  EXPECT_EQ(ParseCommandRequest(no_request, kLimit).status, ParsedCommand::kTooLarge);
}

TEST(CommandReplyBytesTest, ReasonIsOkOnlyFor200) {
  EXPECT_EQ(CommandReplyBytes(200, "{}"),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
  EXPECT_EQ(CommandReplyBytes(404, "{\"a\":1}"),
            "HTTP/1.1 404 Error\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
            "Connection: close\r\n\r\n{\"a\":1}");
}

// Routes of a test server: "/now" answers at once, "/later" from another thread after the
// route returned, "/drop" never answers, "/hold" keeps the reply for the test, "/bad"
// answers with text that is not UTF-8.
class TestRoutes : public CommandRoutes {
 public:
  ~TestRoutes() override {
    for (auto& t : later_) t.join();
  }
  void Route(CommandRequest req, CommandReply reply) override {
    ++routed;
    if (req.path == "/now") {
      reply.Send(200, Json{{"body", req.body}});
    } else if (req.path == "/later") {
      std::lock_guard lock(mu_);
      later_.emplace_back([reply] {
        std::this_thread::sleep_for(20ms);
        reply.Send(202, Json{{"late", true}});
        reply.Send(500, Json{{"ignored", true}});
      });
    } else if (req.path == "/bad") {
      reply.Send(200, Json{{"x", "\xff"}});
    } else if (req.path == "/hold") {
      std::lock_guard lock(mu_);
      held.push_back(reply);
    } else if (req.path == "/drop") {
    } else {
      reply.Send(404, Refusal("Unknown route"));
    }
  }
  Json Refusal(std::string_view error) override { return Json{{"ok", false}, {"error", error}}; }
  void Incomplete(CommandReply reply) override { reply.Send(400, Refusal("Incomplete request")); }

  std::atomic<int> routed = 0;
  std::vector<CommandReply> held;  // "/hold": answered by the test

 private:
  std::mutex mu_;
  std::vector<std::thread> later_;
};

struct Server {
  explicit Server(CommandServerOptions options = {})
      : server("s3cret", routes, std::move(options)) {
    auto ln = ListenLoopback(0);
    EXPECT_TRUE(ln.ok()) << ln.error();
    server.Serve(std::move(*ln));
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(server.port()); }
  std::unique_ptr<Conn> Dial() const {
    return std::move(DialTCP(Context::Background(), address(), 5s)).value();
  }

  // Sends pieces one by one (each after a pause), then reads to the end of the stream.
  std::string Exchange(const std::vector<std::string>& pieces, bool close_write = false) const {
    auto c = Dial();
    EXPECT_FALSE(c->SetNoDelay(true));
    for (const auto& p : pieces) {
      EXPECT_FALSE(c->WriteAll(p));
      if (pieces.size() > 1) std::this_thread::sleep_for(1ms);
    }
    if (close_write) {
      EXPECT_FALSE(c->CloseWrite());
    }
    return ReadAll(*c);
  }
  static std::string ReadAll(Conn& c) {
    c.SetReadDeadline(Clock::now() + 10s);
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok()) {
        EXPECT_TRUE(Is(n.error(), kEOF)) << n.error();
        return out;
      }
      out.append(buf, *n);
    }
  }

  TestRoutes routes;
  CommandServer server;
};

std::string Request(std::string_view path, std::string_view secret = "s3cret",
                    std::string body = "") {
  return fmt::format(
      "POST {} HTTP/1.1\r\nX-Velbrook-Companion-Secret: {}\r\nContent-Length: {}\r\n\r\n{}", path,
      secret, body.size(), body);
}

TEST(CommandServerTest, ARequestFedByteByByteIsRoutedOnceAtItsLastByte) {
  Server s;
  std::string req = Request("/now", "s3cret", "hello");
  std::vector<std::string> bytes;
  for (char ch : req) bytes.emplace_back(1, ch);
  EXPECT_EQ(s.Exchange(bytes), CommandReplyBytes(200, R"({"body":"hello"})"));
  EXPECT_EQ(s.routes.routed, 1);
}

TEST(CommandServerTest, RefusalsAndRepliesAreWholeAndTheConnectionClosesAfterThem) {
  CommandServerOptions options;
  options.encoding_failure_body = R"({"ok":false,"error":"Encoding failed"})";
  Server s(options);
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool close_write;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"wrong secret on an unknown path",
       {Request("/nowhere", "wrong")},
       false,
       CommandReplyBytes(401, R"({"ok":false,"error":"Unauthorized"})")},
      {"no secret",
       {"GET /now HTTP/1.1\r\n\r\n"},
       false,
       CommandReplyBytes(401, R"({"ok":false,"error":"Unauthorized"})")},
      {"unknown route",
       {Request("/nowhere")},
       false,
       CommandReplyBytes(404, R"({"ok":false,"error":"Unknown route"})")},
      {"declared body too large",
       {"POST /now HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"},
       false,
       CommandReplyBytes(413, R"({"ok":false,"error":"Request too large"})")},
      {"half a request, then the peer's end",
       {"POST /now HTTP/1.1\r\nContent-Le"},
       true,
       CommandReplyBytes(400, R"({"ok":false,"error":"Incomplete request"})")},
      {"answered later from another thread; a second answer ignored",
       {Request("/later")},
       false,
       CommandReplyBytes(202, R"({"late":true})")},
      {"payload that cannot be encoded",
       {Request("/bad")},
       false,
       CommandReplyBytes(200, R"({"ok":false,"error":"Encoding failed"})")},
      {"a reply dropped unanswered closes the connection", {Request("/drop")}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.Exchange(c.pieces, c.close_write), c.reply);
  }
  EXPECT_EQ(s.routes.routed, 4);  // the secret check comes before any route
}

TEST(CommandServerTest, ABufferWithoutAHeadPastTheLimitIsRefused) {
  CommandServerOptions options;
  options.max_request = 4096;
  Server s(options);
  EXPECT_EQ(s.Exchange({std::string(5000, 'x')}),
            CommandReplyBytes(413, R"({"ok":false,"error":"Request too large"})"));
}

TEST(CommandServerTest, IdleConnectionsCloseUnansweredAndTheOpenOnesAreCapped) {
  CommandServerOptions options;
  options.idle_timeout = 300ms;
  options.max_conns = 2;
  Server s(options);
  auto a = s.Dial();
  auto b = s.Dial();
  ASSERT_FALSE(a->WriteAll("GET /now HTTP/1.1\r\n"));  // never completed
  std::this_thread::sleep_for(50ms);                   // both are being served
  // A third connection is closed at once while two are open.
  EXPECT_EQ(s.Exchange({Request("/now")}), "");
  // The idle ones end without a reply once their time is up; then requests are served again.
  auto start = Clock::now();
  EXPECT_EQ(Server::ReadAll(*a), "");
  EXPECT_EQ(Server::ReadAll(*b), "");
  EXPECT_GE(Clock::now() - start, 150ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.Exchange({Request("/now")}), CommandReplyBytes(200, R"({"body":""})"));
}

TEST(CommandServerTest, StopEndsWaitingConnectionsAndBothLoopbacksShareThePort) {
  auto s = std::make_unique<Server>();
  auto ln6 = DialTCP(Context::Background(), "[::1]:" + std::to_string(s->server.port()), 5s);
  if (ln6.ok()) {
    ASSERT_FALSE((*ln6)->WriteAll(Request("/now")));
    EXPECT_EQ(Server::ReadAll(**ln6), CommandReplyBytes(200, R"({"body":""})"));
  }
  auto waiting = s->Dial();
  ASSERT_FALSE(waiting->WriteAll(Request("/hold")));
  auto half = s->Dial();
  ASSERT_FALSE(half->WriteAll("GET /now HTTP/1.1\r\n"));
  while (s->routes.routed < (ln6.ok() ? 2 : 1)) std::this_thread::sleep_for(1ms);
  s->server.Stop();  // returns although a route has not answered and a request is half read
  EXPECT_EQ(Server::ReadAll(*waiting), "");
  EXPECT_EQ(Server::ReadAll(*half), "");
  s->routes.held.at(0).Send(200, Json::object());  // too late: dropped
  s.reset();
}

TEST(CommandServerTest, AListenerThatFailsWhileServingIsReportedAndStopIsNot) {
  std::mutex mu;
  std::vector<std::string> failures;
  CommandServerOptions options;
  options.accept_failed = [&](const Error& e) {
    std::lock_guard lock(mu);
    failures.push_back(e.message());
  };
  TestRoutes routes;
  CommandServer server("s3cret", routes, options);
  auto ln = ListenLoopback(0);
  ASSERT_TRUE(ln.ok()) << ln.error();
  Listener* first = (*ln)[0].get();
  const size_t listeners = ln->size();
  server.Serve(std::move(*ln));
  first->Close();  // from under the running server
  for (int i = 0; i < 5000; ++i) {
    std::lock_guard lock(mu);
    if (!failures.empty()) break;
    std::this_thread::sleep_for(1ms);
  }
  server.Stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(failures.size(), 1u) << listeners << " listeners";
  EXPECT_FALSE(failures[0].empty());
}

}  // namespace
}  // namespace base
