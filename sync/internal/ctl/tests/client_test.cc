#include "sync/internal/ctl/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/tempdir.h"
#include "sync/internal/ctl/testing/fake_server.h"
#include "sync/internal/ctl/tests/files.h"

namespace velbrook::ctl {
namespace {

using base::testing::TempDir;
using testing::FakeServer;
using testing::Session;
using namespace std::chrono_literals;

Request Op(std::string op) {
  Request r;
  r.Op = std::move(op);
  return r;
}

ExecEvent Event(std::string name, uint32_t stream, std::string data) {
  ExecEvent e;
  e.Event = std::move(name);
  e.Stream = stream;
  e.Data = std::move(data);
  return e;
}

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SocketPath, EnvironmentAndDefault) {
  EnvGuard sock("VELBROOK_SYNC_SOCKET"), home("HOME");
  ::setenv("HOME", "/h/u", 1);
  ::setenv("VELBROOK_SYNC_SOCKET", "", 1);
  EXPECT_EQ(DefaultSocketPath(), "/h/u/.velbrook/sync/syncd.sock");
  ::unsetenv("VELBROOK_SYNC_SOCKET");
  EXPECT_EQ(DefaultSocketPath(), "/h/u/.velbrook/sync/syncd.sock");
  ::setenv("VELBROOK_SYNC_SOCKET", "/x/s.sock", 1);
  EXPECT_EQ(DefaultSocketPath(), "/x/s.sock");
}

TEST(SocketPath, RedirectFile) {
  TempDir dir;
  std::string sock = dir / "s.sock";
  EXPECT_EQ(ResolveSocket(sock), sock);  // no redirect file
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/real.sock\n", "/tmp/real.sock"},
      {"\n \n  ", sock},
      {"", sock},
      {" rel/x \t\n", " rel/x \t"},  // only line feeds and blanks are trimmed
  };
  for (const auto& [content, want] : cases) {
    WriteFile(sock + ".path", content);
    EXPECT_EQ(ResolveSocket(sock), want) << content;
  }
}

TEST(Call, FollowsRedirectAndReturnsRawData) {
  TempDir dir;
  auto srv = FakeServer::Start(dir / "real.sock", testing::Replying([](const Request& r) {
                                 Response resp;
                                 resp.OK = true;
                                 resp.Result = r.Op;
                                 resp.Data = R"({"b":1.0,"a":2})";
                                 return resp;
                               }));
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  WriteFile(dir / "cfg.sock.path", dir / "real.sock\n");
  auto resp = Client(dir / "cfg.sock").Call(Op("status"), 2s);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->Result, "status");
  EXPECT_EQ(resp->Data, R"({"b":1.0,"a":2})");
  EXPECT_EQ((*srv)->Lines(), std::vector<std::string>{R"({"op":"status"})"});
}

TEST(Call, NoDaemonFailsWithTheConnectionError) {
  TempDir dir;
  auto resp = Client(dir / "none.sock").Call(Op("status"), 2s);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().message().find("connect: No such file or directory"), std::string::npos)
      << resp.error().message();
}

TEST(Call, SilentDaemonHitsTheDeadlineOneSecondLate) {
  TempDir dir;
  auto srv = FakeServer::Start(dir / "s.sock", testing::Silent());
  ASSERT_TRUE(srv.ok());
  auto start = std::chrono::steady_clock::now();
  auto resp = Client(dir / "s.sock").Call(Op("status"), 2s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::Is(resp.error(), base::kTimeout)) << resp.error().message();
  EXPECT_GE(took, 2900ms);
}

TEST(Call, ZeroTimeoutSetsNoDeadline) {
  TempDir dir;
  auto srv = FakeServer::Start(dir / "s.sock", [](Session& s) {
    if (!s.ReadLine().ok()) return;
    std::this_thread::sleep_for(1500ms);  // past what a 0 + 1 s deadline would allow
    s.Send(R"({"ok":true})");
  });
  ASSERT_TRUE(srv.ok());
  auto resp = Client(dir / "s.sock").Call(Op("status"), 0s);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_TRUE(resp->OK);
}

TEST(Call, BrokenReplies) {
  TempDir dir;
  const std::pair<std::string, bool> cases[] = {
      {"not json\n", false}, {R"({"ok":true})", true},  // closed before the line feed
  };
  for (const auto& [reply, eof] : cases) {
    auto srv = FakeServer::Start(dir / "s.sock", [reply = reply](Session& s) {
      if (s.ReadLine().ok()) (void)s.conn().WriteAll(reply);
    });
    ASSERT_TRUE(srv.ok());
    auto resp = Client(dir / "s.sock").Call(Op("status"), 2s);
    ASSERT_FALSE(resp.ok()) << reply;
    EXPECT_EQ(base::Is(resp.error(), base::kEOF), eof) << resp.error().message();
  }
}

// Plays a daemon's side of a remote run: reads the run request and, unless it says eof,
// the stdin lines up to eof, then sends two data events and the exit event.
void RunServer(Session& s) {
  auto first = s.ReadLine();
  if (!first.ok()) return;
  auto req = DecodeRequest(*first);
  bool eof = req.ok() && req->Eof;
  while (!eof) {
    auto line = s.ReadLine();
    if (!line.ok()) return;
    auto r = DecodeRequest(*line);
    eof = r.ok() && r->Eof;
  }
  s.Send(Encode(Event("data", 1, "out")));
  s.Send(Encode(Event("data", 2, "err")));
  s.Send(R"({"event":"other"})");
  s.Send(R"({"event":"exit","result":"ok","peer":"mac","exit_code":3})");
}

TEST(Exec, StreamsFileStdinInChunks) {
  TempDir dir;
  auto srv = FakeServer::Start(dir / "s.sock", RunServer);
  ASSERT_TRUE(srv.ok());
  std::string content(150000, 'q');
  content[0] = '<';
  WriteFile(dir / "in", content);
  int fd = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string out, err;
  auto ev = Client(dir / "s.sock")
                .Exec(
                    {"pbcopy"}, "/w", FdInput(fd), [&](std::string_view b) { out += b; },
                    [&](std::string_view b) { err += b; }, 600s);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->ExitCode, 3);
  EXPECT_EQ(ev->Peer, "mac");
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");

  auto reqs = (*srv)->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].Op, "zuri-run");
  EXPECT_EQ(reqs[0].Argv, std::vector<std::string>{"pbcopy"});
  EXPECT_EQ(reqs[0].Cwd, "/w");
  EXPECT_EQ(reqs[0].TimeoutMS, 600000);
  EXPECT_FALSE(reqs[0].Eof);
  std::string sent;
  const size_t sizes[] = {65536, 65536, 18928};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i + 1].Op, "stdin");
    EXPECT_EQ(reqs[i + 1].Stdin.size(), sizes[i]);
    EXPECT_FALSE(reqs[i + 1].Eof);
    sent += reqs[i + 1].Stdin;
  }
  EXPECT_EQ(sent, content);
  EXPECT_EQ((*srv)->Lines()[4], R"({"op":"stdin","eof":true})");
  ::close(fd);
}

TEST(Exec, WithoutStdinTheRequestCarriesEof) {
  TempDir dir;
  auto srv = FakeServer::Start(dir / "s.sock", RunServer);
  ASSERT_TRUE(srv.ok());
  auto ev =
      Client(dir / "s.sock")
          .Exec(
              {"say", "hi"}, "/", nullptr, [](std::string_view) {}, [](std::string_view) {}, 5s);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->Result, "ok");
  EXPECT_EQ((*srv)->Lines(),
            std::vector<std::string>{
                R"({"op":"zuri-run","timeout_ms":5000,"argv":["say","hi"],"cwd":"/","eof":true})"});
}

TEST(Exec, EndsWithTheErrorWhenNoExitEventComes) {
  TempDir dir;
  const std::string cases[] = {"garbage\n", R"({"event":"data","data":"eA=="})"
                                            "\n"};
  for (const auto& reply : cases) {
    auto srv = FakeServer::Start(dir / "s.sock", [reply = reply](Session& s) {
      if (s.ReadLine().ok()) (void)s.conn().WriteAll(reply);
    });
    ASSERT_TRUE(srv.ok());
    std::string out;
    auto ev = Client(dir / "s.sock")
                  .Exec(
                      {"x"}, "/", nullptr, [&](std::string_view b) { out += b; },
                      [](std::string_view) {}, 5s);
    EXPECT_FALSE(ev.ok()) << reply;
  }
}

TEST(Exec, PumpBlockedOnStdinDoesNotHoldExec) {
  TempDir dir;
  auto srv = FakeServer::Start(dir / "s.sock", [](Session& s) {
    if (!s.ReadLine().ok()) return;
    s.Send(R"({"event":"exit","result":"timeout"})");
  });
  ASSERT_TRUE(srv.ok());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto ev =
      Client(dir / "s.sock")
          .Exec(
              {"x"}, "/", FdInput(p[0]), [](std::string_view) {}, [](std::string_view) {}, 5s);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->Result, "timeout");
  // Release the pump: it reads end of input, its write fails on the closed connection.
  ::close(p[1]);
  std::this_thread::sleep_for(50ms);
  // p[0] stays open: the detached pump may still be reading it.
}

}  // namespace
}  // namespace velbrook::ctl
