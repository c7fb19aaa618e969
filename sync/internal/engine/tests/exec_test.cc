#include <signal.h>

#include <atomic>

#include "sync/internal/engine/errors.h"
#include "sync/internal/engine/streams.h"
#include "sync/internal/engine/tests/streams_fixture.h"

namespace velbrook::engine {
namespace {

const std::string kDefaultList = "open, pbcopy, pbpaste, say, osascript, devicectl, xcrun";
const std::string kOsa = "osascript is limited to display notification/dialog/alert";

TEST(ExecAllowlistTest, Table) {
  const std::vector<std::string>& def = DefaultExecAllow();
  const std::vector<std::string> mine = {"echo", "xcrun", "osascript"};
  const std::vector<std::string> none;
  struct Case {
    const std::vector<std::string>* allow;
    std::vector<std::string> argv;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {&def, {}, "empty command"},
      {&def, {"ls", "-l"}, "\"ls\" is not in this machine's exec allowlist (" + kDefaultList + ")"},
      {&def, {"open", "/tmp/x"}, std::nullopt},
      {&def, {"/usr/bin/open", "x"}, std::nullopt},
      {&def, {"devicectl", "--anything", "goes"}, std::nullopt},
      {&def, {"pbcopy"}, std::nullopt},
      {&def, {"bin/"}, "\"\" is not in this machine's exec allowlist (" + kDefaultList + ")"},
      {&def,
       {"op\"en"},
       "\"op\\\"en\" is not in this machine's exec allowlist (" + kDefaultList + ")"},
      {&def, {"xcrun", "simctl", "list"}, std::nullopt},
      {&def, {"xcrun", "clang"}, "xcrun is limited to simctl"},
      {&def, {"xcrun"}, "xcrun is limited to simctl"},
      {&def, {"open", std::string("a\0b", 3)}, "command line contains a NUL byte"},
      {&mine, {"echo", "hi"}, std::nullopt},
      {&mine,
       {"open", "x"},
       "\"open\" is not in this machine's exec allowlist (echo, xcrun, osascript)"},
      {&mine, {"xcrun", "clang"}, "xcrun is limited to simctl"},
      {&mine, {"osascript", "-e", "do shell script \"id\""}, kOsa},
      {&none, {"open"}, "\"open\" is not in this machine's exec allowlist ()"},
      {&none, {"echo", "hi"}, "\"echo\" is not in this machine's exec allowlist ()"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(execAllowed(*c.allow, c.argv), c.refusal)
        << fmt::format("{}", fmt::join(c.argv, " "));
  }
}

TEST(ExecAllowlistTest, OsascriptDisplayOnly) {
  struct Case {
    std::vector<std::string> args;  // after "osascript"
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{"-e", "display notification \"done\""}, true},
      {{"-e",
        "display notification \"built\" with title \"CI\" subtitle \"ok\" sound name \"Glass\""},
       true},
      {{"-e", "DISPLAY Dialog \"Proceed?\" buttons {\"No\", \"Yes\"} default button \"Yes\""},
       true},
      {{"-e", "display dialog \"x\" with icon caution giving up after 5"}, true},
      {{"-e", "display alert \"a\" message \"b\" as critical"}, true},
      {{"-s", "h", "-e", "display dialog \"x\" default answer \"\" hidden answer true"}, true},
      {{"-e", "display notification \"a\"\ndisplay alert \"b\""}, true},
      {{"-e", "display notification \"a \\\"q\\\" \\\\ \\n\""}, true},
      {{"-e", "display notification \"a\"", "arg1", "arg2"}, true},
      {{"-e", "display notification \"a\"", "-e", "display alert \"b\""}, true},
      {{}, false},
      {{"-e"}, false},
      {{"-e", ""}, false},
      {{"-e", "do shell script \"id\""}, false},
      {{"-e", "display dialog (do shell script \"id\")"}, false},
      {{"-e", "display dialog \"a\" & (do shell script \"id\")"}, false},
      {{"-e", "display notification \"a\"", "-e", "tell application \"Terminal\" to activate"},
       false},
      {{"-e", "display notification \"a\"", "x", "-e", "tell application \"Terminal\""}, false},
      {{"-e", "display notification \"a\"\ndo shell script \"id\""}, false},
      {{"-e", "display notification \"a\"\rdo shell script \"id\""}, false},
      {{"-e", "display notification \"a\" -- comment"}, false},
      {{"-e", "display notification \"a\" # comment"}, false},
      {{"-e", "display notification msg"}, false},
      {{"-e",
        "display notification \xc2\xab"
        "data\xc2\xbb"},
       false},
      {{"-e",
        "display notification \xe2\x80\x9c"
        "a\xe2\x80\x9d"},
       false},
      {{"-e", "display notification \"a\\x\""}, false},
      {{"-e", "display notification \"a"}, false},
      {{"-e", "display notification \"a\" with icon stop"}, false},
      {{"-e", "display dialog \"a\" buttons {\"x\", y}"}, false},
      {{"-e", "display alert \"a\" as rocket"}, false},
      {{"-l", "JavaScript", "-e", "display notification \"a\""}, false},
      {{"-i", "-e", "display notification \"a\""}, false},
      {{"-edisplay notification \"a\""}, false},
      {{"-sh", "-e", "display notification \"a\""}, false},
      {{"-s", "x", "-e", "display notification \"a\""}, false},
      {{"script.scpt"}, false},
      {{"-"}, false},
      {{"--", "-e", "display notification \"a\""}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"osascript"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(osascriptDisplayOnly(argv), c.allowed) << fmt::format("{}", fmt::join(argv, " | "));
    EXPECT_EQ(execAllowed(DefaultExecAllow(), argv).has_value(), !c.allowed);
  }
}

TEST(ExecAllowlistTest, SyncTimeoutClamp) {
  struct Case {
    base::Duration in, out;
  };
  for (const Case& c : std::vector<Case>{
           {0s, 5s}, {-1s, 5s}, {1ns, 1ns}, {2s, 2s}, {5s, 5s}, {5s + 1ns, 5s}, {30s, 5s}}) {
    EXPECT_EQ(clampSyncTimeout(c.in), c.out) << c.in.count();
  }
}

// Runs argv on the server engine from the client engine and collects the output.
struct Ran {
  ExecResult res;
  std::string out, err;
  std::vector<uint32_t> order;
};

class ExecTest : public StreamsTest {
 protected:
  void SetUp() override {
    StreamsTest::SetUp();
    bin_ = dir_ / "bin";
    calls_ = dir_ / "calls.log";
    for (const char* name : {"open", "osascript", "xcrun", "say"}) Stub(bin_, name, calls_);
    ::setenv("PATH", (bin_.string() + ":" + oldPath_).c_str(), 1);
  }

  // A hub serving commands and an edge asking for them, linked.
  void Pair(std::optional<std::vector<std::string>> allow, base::Duration limit = kExecLimit) {
    Config sc = Base("laptop", "hub");
    sc.ExecAllow = std::move(allow);
    Config cc = Base("edge", "zuri");
    rootDir_ = dir_ / "root";
    fs::create_directories(rootDir_);
    sc.Roots = {{"r", rootDir_.string(), {}, {}}};
    cc.Roots = {{"r", rootDir_.string(), {}, {}}};
    server_ = &StartEngine(sc);
    server_->ExecLimits.run = limit;
    client_ = &StartEngine(cc);
    link_ = &Connect(*client_, "zuri", *server_, "hub");
  }

  Ran Exec(std::vector<std::string> argv, ExecStdin in = nullptr,
           const base::Context& ctx = base::Context::Background(), std::string cwd = "") {
    Ran r;
    r.res = client_->ExecOnPeerStream(
        ctx, "laptop", std::move(argv), std::move(cwd), std::move(in),
        [&r](uint32_t stream, std::string_view data) {
          (stream == 1 ? r.out : r.err) += data;
          r.order.push_back(stream);
        },
        1s);
    return r;
  }

  fs::path bin_, calls_, rootDir_;
  Engine* server_ = nullptr;
  Engine* client_ = nullptr;
  Link* link_ = nullptr;
};

// A stdin source over a fixed text, handed out in pieces of at most piece bytes.
ExecStdin Source(std::string text, size_t piece) {
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(text), 0);
  return [state, piece](char* buf, size_t n) -> base::Result<size_t> {
    auto& [t, at] = *state;
    size_t k = std::min({n, piece, t.size() - at});
    std::memcpy(buf, t.data() + at, k);
    at += k;
    return k;
  };
}

TEST_F(ExecTest, RefusedRequestsStartNothing) {
  Pair(std::nullopt);
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"ls", "-l"}, "\"ls\" is not in this machine's exec allowlist (" + kDefaultList + ")"},
      {{"xcrun", "clang"}, "xcrun is limited to simctl"},
      {{"xcrun"}, "xcrun is limited to simctl"},
      {{"osascript", "-e", "display dialog \"a\" & (do shell script \"id\")"}, kOsa},
      {{"osascript", "-e", "display notification \"a\"", "-e", "tell application \"Terminal\""},
       kOsa},
      {{"osascript"}, kOsa},
      {{"open", std::string("x\0y", 3)}, "command line contains a NUL byte"},
  };
  for (const Case& c : cases) {
    Ran r = Exec(c.argv);
    EXPECT_FALSE(r.res.err) << r.res.err;
    EXPECT_EQ(r.res.exitCode, 126);
    EXPECT_EQ(r.res.errorText, c.error);
    EXPECT_EQ(r.out + r.err, "");
  }
  Ran r = Exec({"open", "x"}, nullptr, base::Context::Background(), std::string("/t\0mp", 5));
  EXPECT_EQ(r.res.exitCode, 126);
  EXPECT_EQ(r.res.errorText, "working directory contains a NUL byte");
  EXPECT_FALSE(fs::exists(calls_)) << Read(calls_);
  EXPECT_EQ(Count("ran command for peer"), 0u);

  // The allowed forms reach the stubs.
  r = Exec({"xcrun", "simctl", "list"});
  EXPECT_EQ(r.res.exitCode, 0) << r.res.errorText;
  EXPECT_EQ(r.out, "ran xcrun\n");
  r = Exec({"osascript", "-e", "display notification \"hi\" with title \"t\""});
  EXPECT_EQ(r.res.exitCode, 0) << r.res.errorText;
  EXPECT_EQ(Read(calls_),
            "xcrun simctl list\nosascript -e display notification \"hi\" with title \"t\"\n");
  EXPECT_EQ(Count("msg=\"ran command for peer\" peer=edge argv=\"[xcrun simctl list]\""), 1u)
      << Log();
}

TEST_F(ExecTest, ConfiguredAndEmptyLists) {
  Pair(std::vector<std::string>{"say"});
  Ran r = Exec({"open", "x"});
  EXPECT_EQ(r.res.exitCode, 126);
  EXPECT_EQ(r.res.errorText, "\"open\" is not in this machine's exec allowlist (say)");
  r = Exec({"say", "hello"});
  EXPECT_EQ(r.res.exitCode, 0);
  EXPECT_EQ(r.out, "ran say\n");
  links_.clear();
  engines_.clear();

  Pair(std::vector<std::string>{});
  for (const char* prog : {"open", "say", "xcrun"}) {
    r = Exec({prog, "simctl"});
    EXPECT_EQ(r.res.exitCode, 126);
    EXPECT_EQ(r.res.errorText,
              fmt::format("\"{}\" is not in this machine's exec allowlist ()", prog));
  }
  EXPECT_EQ(Read(calls_), "say hello\n");
}

TEST_F(ExecTest, ProgramComesFromTheSearchPathOutsideRoots) {
  Pair(std::nullopt);
  fs::path synced = dir_ / "synced.log";
  Stub(rootDir_, "open", synced);
  Stub(rootDir_ / "bin", "open", synced);
  // Relative entries and directories inside a root are skipped.
  ::setenv("PATH",
           (".:" + rootDir_.string() + ":" + (rootDir_ / "bin").string() + "::" + bin_.string() +
            ":" + oldPath_)
               .c_str(),
           1);
  for (std::string argv0 :
       {(rootDir_ / "open").string(), std::string("./open"), std::string("open")}) {
    Ran r = Exec({argv0, "x"}, nullptr, base::Context::Background(), rootDir_.string());
    EXPECT_EQ(r.res.exitCode, 0) << r.res.errorText;
    EXPECT_EQ(r.out, "ran open\n");
  }
  EXPECT_FALSE(fs::exists(synced));
  EXPECT_EQ(Read(calls_), "open x\nopen x\nopen x\n");
}

TEST_F(ExecTest, StreamsOutputInOrderWithExitStatus) {
  Pair(std::vector<std::string>{"sh", "cat"});
  Ran r =
      Exec({"sh", "-c", "for i in 1 2 3 4 5; do echo o$i; echo e$i >&2; sleep 0.02; done; exit 3"});
  EXPECT_FALSE(r.res.err);
  EXPECT_EQ(r.res.exitCode, 3);
  EXPECT_EQ(r.res.errorText, "");
  EXPECT_EQ(r.out, "o1\no2\no3\no4\no5\n");
  EXPECT_EQ(r.err, "e1\ne2\ne3\ne4\ne5\n");

  // Standard input is forwarded in order and closed at its end.
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += fmt::format("line {}\n", i);
  r = Exec({"cat"}, Source(big, 10000));
  EXPECT_EQ(r.res.exitCode, 0);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_TRUE(r.out == big);

  // Without a source the command reads end of input at once.
  r = Exec({"sh", "-c", "wc -c"});
  EXPECT_EQ(r.res.exitCode, 0);
  EXPECT_EQ(r.out.find_first_not_of(" "), r.out.find('0'));

  // A working directory that does not exist is ignored.
  r = Exec({"sh", "-c", "pwd"}, nullptr, base::Context::Background(), rootDir_.string());
  EXPECT_EQ(r.out, fs::canonical(rootDir_).string() + "\n");
  r = Exec({"sh", "-c", "pwd"}, nullptr, base::Context::Background(), "/no/such/dir");
  EXPECT_EQ(r.out, fs::current_path().string() + "\n");
}

TEST_F(ExecTest, StartFailureReports127) {
  Pair(std::vector<std::string>{"nosuchprog-h7", "noexec"});
  Ran r = Exec({"nosuchprog-h7", "x"});
  EXPECT_FALSE(r.res.err);
  EXPECT_EQ(r.res.exitCode, 127);
  EXPECT_EQ(r.res.errorText, "exec: \"nosuchprog-h7\": executable file not found in $PATH");
  std::ofstream(bin_ / "noexec") << "#!/bin/sh\necho no\n";  // not executable
  r = Exec({"noexec"});
  EXPECT_EQ(r.res.exitCode, 127);
  EXPECT_EQ(r.res.errorText, "exec: \"noexec\": executable file not found in $PATH");
}

TEST_F(ExecTest, TimeLimitKillsTheCommandAndItsChildren) {
  Pair(std::vector<std::string>{"sh"}, 300ms);
  fs::path pids = dir_ / "pids";
  // The background child keeps the output pipes open after the shell is gone.
  Ran r = Exec({"sh", "-c",
                fmt::format("sleep 60 & echo $! > '{}'; echo started; sleep 60", pids.string())});
  EXPECT_FALSE(r.res.err);
  EXPECT_EQ(r.res.exitCode, -1);
  EXPECT_EQ(r.out, "started\n");
  pid_t child = std::stoi(Read(pids));
  EXPECT_TRUE(WaitUntil([&] { return ::kill(child, 0) != 0; }));
}

TEST_F(ExecTest, RequesterContextEndsFirst) {
  Pair(std::vector<std::string>{"sh"});
  fs::path marker = dir_ / "late";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  Ran r = Exec({"sh", "-c", fmt::format("sleep 1; echo late; touch '{}'", marker.string())},
               nullptr, ctx);
  cancel();
  EXPECT_TRUE(base::Is(r.res.err, kWaitTimeout)) << r.res.err;
  EXPECT_EQ(r.out, "");
  // The remote command runs to its end; its later output goes nowhere.
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(marker); }));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(link_->pa->streams().emu);
    return link_->pa->streams().execOut.empty();
  }));
  Ran again = Exec({"sh", "-c", "echo next"});
  EXPECT_EQ(again.out, "next\n");
}

TEST_F(ExecTest, SessionEndIsOfflineAndKillsServedCommands) {
  Pair(std::vector<std::string>{"sh"});
  Ran none;
  none.res = client_->ExecOnPeerStream(base::Context::Background(), "nobody", {"sh"}, "", nullptr,
                                       nullptr, 1s);
  EXPECT_TRUE(base::Is(none.res.err, kOffline));

  fs::path pids = dir_ / "pid";
  std::atomic<bool> started = false;
  std::thread cutter([&] {
    WaitUntil([&] { return fs::exists(pids) && !Read(pids).empty(); });
    started = true;
    link_->cut();
  });
  Ran r = Exec({"sh", "-c", fmt::format("echo $$ > '{}'; exec sleep 60", pids.string())});
  cutter.join();
  EXPECT_TRUE(started);
  EXPECT_TRUE(base::Is(r.res.err, kOffline)) << r.res.err;
  pid_t pid = std::stoi(Read(pids));
  EXPECT_TRUE(WaitUntil([&] { return ::kill(pid, 0) != 0; }));
  r = Exec({"sh", "-c", "true"});
  EXPECT_TRUE(base::Is(r.res.err, kOffline));
}

TEST_F(ExecTest, FlushesRootsNamedByAbsoluteArguments) {
  Pair(std::vector<std::string>{"sh"});
  std::mutex mu;
  std::vector<std::pair<std::string, base::Duration>> flushed;
  bool slow = false;
  client_->ExecLimits.flush = [&](const base::Context&, const std::string& id, base::Duration t) {
    std::lock_guard lock(mu);
    flushed.push_back({id, t});
    return slow ? kWaitTimeout : base::Error();
  };
  struct Case {
    base::Duration given, used;
  };
  for (const Case& c : std::vector<Case>{{0s, 5s}, {30s, 5s}, {2s, 2s}}) {
    flushed.clear();
    ExecResult res = client_->ExecOnPeerStream(base::Context::Background(), "laptop",
                                               {"sh", "-c", "true", (rootDir_ / "a.txt").string()},
                                               "", nullptr, nullptr, c.given);
    EXPECT_FALSE(res.err);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0], std::make_pair(std::string("r"), c.used));
  }
  // Arguments outside roots and relative ones flush nothing.
  flushed.clear();
  Ran r = Exec({"sh", "-c", "true", "/elsewhere/x", "a.txt"});
  EXPECT_TRUE(flushed.empty());
  // A flush that times out still runs the command and says so.
  slow = true;
  r = Exec({"sh", "-c", "echo ran; exit 4", rootDir_.string()});
  EXPECT_TRUE(base::Is(r.res.err, kStaleCopy));
  EXPECT_EQ(r.res.err.message(), "sync barrier timed out; the peer may have shown a stale copy");
  EXPECT_EQ(r.res.exitCode, 4);
  EXPECT_EQ(r.out, "ran\n");
}

TEST_F(ExecTest, DuplicateRequestIdKeepsTheLiveCommand) {
  Pair(std::vector<std::string>{"sh"});
  // Drive the server's peer directly: one request, then a second with the same id.
  SessionEnds s = MakeSession("raw", "zuri");
  auto p = server_->adoptSession(std::move(s.session));
  wire::ExecRequest req;
  req.set_id(7);
  req.add_argv("sh");
  req.add_argv("-c");
  req.add_argv("read line; echo got $line");
  p->onExecRequest(req);
  req.set_argv(2, "echo second");
  p->onExecRequest(req);
  wire::ExecData in;
  in.set_id(7);
  in.set_data("x\n");
  in.set_eof(true);
  p->onExecData(in);
  std::vector<wire::ExecData> got;
  int finals = 0;
  while (finals < 2) {
    auto f = s.hot->Recv();
    ASSERT_TRUE(f.ok()) << f.error();
    if (f->kind != transport::Kind::kExecData) continue;
    wire::ExecData d;
    ASSERT_TRUE(d.ParseFromString(f->payload));
    finals += d.eof() ? 1 : 0;
    got.push_back(d);
  }
  std::string out, refusal;
  int32_t code = 99;
  for (const auto& d : got) {
    EXPECT_EQ(d.id(), 7u);
    EXPECT_TRUE(d.from_server());
    if (!d.error().empty())
      refusal = d.error();
    else if (d.eof())
      code = d.exit_code();
    out += d.data();
  }
  EXPECT_EQ(refusal, "request id 7 is already in use");
  EXPECT_EQ(out, "got x\n");
  EXPECT_EQ(code, 0);
  p->close();
  p->closeStreams();
}

class PeerInfoTest : public StreamsTest {};

TEST_F(PeerInfoTest, LocalInfoAndDefaults) {
  Config c = Base("a", "hub");
  Engine& a = StartEngine(c);
  wire::PeerInfo info = a.localInfo();
  EXPECT_EQ(info.os(), "linux");
  EXPECT_EQ(std::vector<std::string>(info.exec_allow().begin(), info.exec_allow().end()),
            DefaultExecAllow());
  EXPECT_EQ(std::vector<uint32_t>(info.forward_allow().begin(), info.forward_allow().end()),
            std::vector<uint32_t>{9222});
  char host[256] = {};
  ::gethostname(host, sizeof(host) - 1);
  EXPECT_EQ(info.hostname(), host);

  Config d = Base("b", "zuri");
  d.HasDisplay = false;
  d.ExecAllow = std::vector<std::string>{};
  d.ForwardAllow = std::vector<uint32_t>{3000, 4000};
  Engine& b = StartEngine(d);
  info = localPeerInfo(b);
  EXPECT_FALSE(info.has_display());
  EXPECT_EQ(info.exec_allow_size(), 0);
  EXPECT_EQ(std::vector<uint32_t>(info.forward_allow().begin(), info.forward_allow().end()),
            (std::vector<uint32_t>{3000, 4000}));
}

TEST_F(PeerInfoTest, HasDisplayFollowsSshConnection) {
  const char* old = std::getenv("SSH_CONNECTION");
  std::string saved = old ? old : "";
  Engine& a = StartEngine(Base("a", "hub"));
  Config cd = Base("b", "hub");
  cd.HasDisplay = true;
  Engine& b = StartEngine(cd);
  for (const char* v : {"", "10.0.0.1 5000 10.0.0.2 22"}) {
    ::setenv("SSH_CONNECTION", v, 1);
    EXPECT_EQ(a.hasDisplay(), *v == '\0') << v;
    EXPECT_TRUE(b.hasDisplay());
  }
  ::unsetenv("SSH_CONNECTION");
  EXPECT_TRUE(a.hasDisplay());
  if (old) ::setenv("SSH_CONNECTION", saved.c_str(), 1);
}

TEST_F(PeerInfoTest, DisplayPeerAndPeerInfoFor) {
  Engine& hub = StartEngine(Base("hub", "hub"));
  EXPECT_EQ(hub.DisplayPeer(), std::nullopt);
  Config c1 = Base("e1", "zuri");
  c1.HasDisplay = false;
  Config c2 = Base("e2", "zuri");
  c2.HasDisplay = true;
  Config c3 = Base("h2", "hub");
  c3.HasDisplay = true;
  Engine& e1 = StartEngine(c1);
  Engine& e2 = StartEngine(c2);
  Engine& h2 = StartEngine(c3);
  Link& l1 = Connect(hub, "hub", e1, "zuri");
  EXPECT_EQ(hub.DisplayPeer(), "e1");
  Connect(hub, "hub", h2, "hub");
  EXPECT_EQ(hub.DisplayPeer(), "e1");
  Connect(hub, "hub", e2, "zuri");
  EXPECT_EQ(hub.DisplayPeer(), "e2");

  // Neither edge with a display: the last edge in the peer list.
  l1.pa->replaceInfo(e1.localInfo());
  wire::PeerInfo dark = e2.localInfo();
  dark.set_has_display(false);
  hub.peerList();
  for (const auto& p : hub.peerList()) {
    if (p->id() == "e2") p->replaceInfo(dark);
  }
  EXPECT_EQ(hub.DisplayPeer(), "e2");

  auto v = hub.PeerInfoFor("e1");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->has);
  EXPECT_EQ(v->info->exec_allow_size(), 7);
  EXPECT_EQ(v->connectedAt, l1.pa->connectedAt());
  EXPECT_EQ(hub.PeerInfoFor("nobody"), std::nullopt);

  // A connected peer that has not announced itself yet.
  SessionEnds raw = MakeSession("e3", "zuri");
  auto p3 = hub.adoptSession(std::move(raw.session));
  v = hub.PeerInfoFor("e3");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->has);
  EXPECT_EQ(v->info, nullptr);
  EXPECT_EQ(v->connectedAt, p3->connectedAt());
  p3->close();
}

TEST_F(PeerInfoTest, LastSeen) {
  Engine& e = StartEngine(Base("a", "hub"));
  EXPECT_EQ(e.LastSeen("x"), std::nullopt);
  ASSERT_FALSE(e.db().SetMeta("lastseen:x", "2026-03-04T05:06:07Z"));
  auto t = e.LastSeen("x");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1772600767);
  ASSERT_FALSE(e.db().SetMeta("lastseen:y", "2026-03-04T06:06:07.5+01:00"));
  t = e.LastSeen("y");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
            1772600767500);
  ASSERT_FALSE(e.db().SetMeta("lastseen:z", "yesterday"));
  EXPECT_EQ(e.LastSeen("z"), std::nullopt);
}

}  // namespace
}  // namespace velbrook::engine

namespace velbrook::engine {
namespace {

// Two engines over a real session: the edge dials the hub's listening lanes.
TEST_F(StreamsTest, CommandAndForwardOverADialledSession) {
  auto svc = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(svc.ok());
  std::string addr = (*svc)->address();
  uint32_t port = static_cast<uint32_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
  std::thread echo([&] {
    auto c = (*svc)->Accept();
    if (!c.ok()) return;
    char buf[256];
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n.ok() || (*c)->WriteAll(std::string_view(buf, *n))) return;
    }
  });
  Config hc = Base("laptop", "hub");
  hc.ForwardAllow = std::vector<uint32_t>{port};
  hc.ListenHot = "127.0.0.1:0";
  hc.ListenBulk = "127.0.0.1:0";
  hc.ExecAllow = std::vector<std::string>{"sh"};
  Engine& hub = StartEngine(hc);
  std::string log = Log();
  size_t at = log.find("msg=listening hot=");
  ASSERT_NE(at, std::string::npos) << log;
  auto field = [&](const std::string& key) {
    size_t b = log.find(key, at) + key.size();
    return log.substr(b, log.find_first_of(" \n", b) - b);
  };
  Config ec = Base("edge", "zuri");
  ec.PeerHot = field("hot=");
  ec.PeerBulk = field("bulk=");
  Engine& edge = StartEngine(ec);
  ASSERT_TRUE(WaitUntil([&] {
    auto v = edge.PeerInfoFor("laptop");
    auto w = hub.PeerInfoFor("edge");
    return v && v->has && w && w->has;
  }));
  EXPECT_EQ(hub.DisplayPeer(), "edge");
  EXPECT_EQ(edge.PeerInfoFor("laptop")->info->exec_allow(0), "sh");

  std::string out, err;
  ExecResult res = edge.ExecOnPeerStream(
      base::Context::Background(), "laptop", {"sh", "-c", "tr a-z A-Z; echo done >&2; exit 5"}, "",
      [text = std::make_shared<std::string>("hello over the lane\n"),
       at = std::make_shared<size_t>(0)](char* buf, size_t n) -> base::Result<size_t> {
        size_t k = std::min(n, text->size() - *at);
        std::memcpy(buf, text->data() + *at, k);
        *at += k;
        return k;
      },
      [&](uint32_t stream, std::string_view data) { (stream == 1 ? out : err) += data; }, 1s);
  EXPECT_FALSE(res.err) << res.err;
  EXPECT_EQ(res.exitCode, 5);
  EXPECT_EQ(out, "HELLO OVER THE LANE\n");
  EXPECT_EQ(err, "done\n");

  // A forward of the hub's loopback service to the edge.
  EXPECT_FALSE(edge.StartForward("laptop", 9222, 0).ok());  // not in the hub's list
  auto f = edge.StartForward("laptop", port, 0);
  ASSERT_TRUE(f.ok()) << f.error();
  auto c = base::DialTCP(base::Context::Background(), (*f)->LocalAddr, 5s);
  ASSERT_TRUE(c.ok());
  ASSERT_FALSE((*c)->WriteAll("ping"));
  char buf[4];
  ASSERT_FALSE((*c)->ReadFull(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "ping");
  (*c)->Close();
  (*svc)->Close();
  echo.join();
}

}  // namespace
}  // namespace velbrook::engine
