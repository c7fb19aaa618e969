// Git object transfer on real engines: the bridge socket, git streams against a scripted
// peer on the fetching and on the serving side, forged git input over a real session,
// the retries of an application, and fetches between two engines through the real
// bridge executable.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/net.h"
#include "base/process.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/git.h"
#include "sync/internal/engine/streams.h"
#include "sync/internal/engine/tests/gitutil.h"
#include "sync/internal/engine/tests/testpeer.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;
using namespace testpeer;

using namespace gittest;

// Bytes that do not compress, so that a pack holding them spans several frames.
std::string Noise(size_t n) {
  std::string out(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

std::string Pkt(std::string_view line) { return fmt::format("{:04x}{}", line.size() + 4, line); }

// The fetching and serving stream tables of a session.
std::pair<size_t, size_t> StreamCounts(peer& p) {
  std::lock_guard lock(p.streams().gmu);
  return {p.streams().gstreams.size(), p.streams().gserve.size()};
}

// Children of this process running `git upload-pack`, and git children that ended but
// were never reaped (a zombie keeps only its name).
std::vector<int> UploadPackChildren() {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = Read(d.path() / "stat");
    size_t close = stat.rfind(')');
    size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != ::getpid()) continue;
    const std::string cmdline = Read(d.path() / "cmdline");
    if ((comm == "git" && state == 'Z') || cmdline.find("upload-pack") != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// What the daemon sends on a bridge connection until it closes it; closed stays false
// when the connection is still open after the wait.
struct BridgeEnd {
  std::string data;
  bool closed = false;
};

BridgeEnd ReadToEnd(base::Conn& c) {
  BridgeEnd out;
  char buf[65536];
  c.SetReadDeadline(base::Clock::now() + kWait);
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) {
      out.closed = !base::Is(n.error(), base::kTimeout);
      return out;
    }
    out.data.append(buf, *n);
  }
}

std::unique_ptr<base::Conn> DialBridge(const std::string& sock) {
  auto c = base::DialUnix(base::Context::Background(), sock, 5s);
  EXPECT_TRUE(c.ok()) << c.error();
  return c.ok() ? std::move(*c) : nullptr;
}

wire::GitStream Frame(uint64_t id, std::string data, bool fromServer) {
  wire::GitStream m;
  m.set_id(id);
  m.set_data(std::move(data));
  m.set_from_server(fromServer);
  return m;
}

wire::GitStream End(uint64_t id, bool fromServer, std::string error = "") {
  wire::GitStream m;
  m.set_id(id);
  m.set_eof(true);
  m.set_from_server(fromServer);
  m.set_error(std::move(error));
  return m;
}

// A hub with root "r" at <dir>/tree (or where rootPath says) and one scripted peer
// "edge" connected to it.
class GitStreamTest : public ::testing::Test {
 protected:
  void startHub(std::string rootPath = "", std::function<void(Config&)> tweak = nullptr) {
    tree_ = rootPath.empty() ? dir_.mkdir("tree") : rootPath;
    fs::create_directories(tree_);
    Config c = OneRootConfig(dir_.path("hub"), tree_);
    if (tweak) tweak(c);
    auto h = TestHub::Start(std::move(c));
    ASSERT_TRUE(h.ok()) << h.error();
    hub_ = std::move(*h);
    auto e = TestPeer::Dial(*hub_, "edge");
    ASSERT_TRUE(e.ok()) << e.error();
    edge_ = std::move(*e);
    ASSERT_TRUE(edge_->announcement());
    p_ = hub_->peerOf("edge");
    ASSERT_TRUE(p_);
  }
  void TearDown() override {
    edge_.reset();
    p_.reset();
    hub_.reset();
  }

  std::optional<wire::GitStream> nextGit(base::Duration timeout = kWait) {
    return edge_->waitFor<wire::GitStream>(Kind::kGitStream, timeout, true);
  }
  // The request data of stream id up to its request end, which must follow.
  std::string requestOf(uint64_t id) {
    std::string got;
    for (;;) {
      auto m = nextGit();
      if (!m) {
        ADD_FAILURE() << "no request end";
        return got;
      }
      EXPECT_EQ(m->id(), id);
      EXPECT_FALSE(m->from_server());
      EXPECT_TRUE(m->root_id().empty());
      if (m->eof()) return got;
      got += m->data();
    }
  }
  // The response frames of served stream id, up to its end frame (returned), with their
  // data appended to data.
  std::optional<wire::GitStream> responseOf(uint64_t id, std::string& data,
                                            std::string_view until = "") {
    for (;;) {
      auto m = nextGit();
      if (!m) return std::nullopt;
      EXPECT_EQ(m->id(), id);
      EXPECT_TRUE(m->from_server());
      if (m->eof()) return m;
      data += m->data();
      if (!until.empty() && data.ends_with(until)) return wire::GitStream();
    }
  }
  wire::GitStream open(uint64_t id, const std::string& rootID, const std::string& repo) {
    wire::GitStream m;
    m.set_id(id);
    m.set_root_id(rootID);
    m.set_repo_path(repo);
    return m;
  }

  TempDir dir_;
  std::string tree_;
  std::unique_ptr<TestHub> hub_;
  std::unique_ptr<TestPeer> edge_;
  std::shared_ptr<peer> p_;
};

// The socket.

TEST(GitBridgeSocket, PrivateFileShortPathStaleFileAndStop) {
  for (bool longPath : {false, true}) {
    SCOPED_TRACE(longPath ? "long state path" : "short state path");
    TempDir dir;
    const std::string state = dir.mkdir(longPath ? std::string(100, 's') : "state");
    const std::string natural = base::JoinPath(state, "git-bridge.sock");
    const std::string sock = longPath ? ShortSocketPath(natural, "git") : natural;
    if (longPath) {
      ASSERT_GE(natural.size(), 97u);
      const std::string prefix = "/tmp/vlsync-git-";
      ASSERT_TRUE(sock.starts_with(prefix) && sock.ends_with(".sock")) << sock;
      const std::string digits = sock.substr(prefix.size(), sock.size() - prefix.size() - 5);
      EXPECT_EQ(digits.size(), 12u) << sock;
      EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << sock;
    }
    Write(sock, "stale");

    auto hub = TestHub::Start(OneRootConfig(state, dir.mkdir("tree")));
    ASSERT_TRUE(hub.ok()) << hub.error();
    EXPECT_EQ((*hub)->engine().gitSockPath(), sock);
    struct stat st;
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto conn = DialBridge(sock);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(conn->PeerIsSelfOrRoot());

    (*hub)->engine().Stop();
    EXPECT_TRUE(ReadToEnd(*conn).closed);
    EXPECT_NE(::lstat(sock.c_str(), &st), 0);
  }
}

TEST_F(GitStreamTest, MalformedHeadersAndAbsentPeersSendNothing) {
  ASSERT_NO_FATAL_FAILURE(startHub());
  const std::string sock = hub_->engine().gitSockPath();
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"two fields", "r\trepo\n"},
      {"four fields", "r\trepo\tedge\tmore\n"},
      {"closed before the line feed", "r\trepo\tedge"},
      {"no line feed within 4096 bytes", "r\trepo\tedge" + std::string(5000, 'x')},
      {"peer not connected", "r\trepo\tnobody\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialBridge(sock);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->WriteAll(c.bytes));
    (void)conn->CloseWrite();
    BridgeEnd end = ReadToEnd(*conn);
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.data, "");
  }
  // A header with white space at both ends is trimmed; its open frame is the first
  // frame the peer sees.
  auto conn = DialBridge(sock);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->WriteAll(" r\tmarker\tedge \r\n"));
  auto m = nextGit();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->root_id(), "r");
  EXPECT_EQ(m->repo_path(), "marker");
  EXPECT_FALSE(m->eof());
  EXPECT_FALSE(m->from_server());
}

// The fetching side.

TEST_F(GitStreamTest, FetchingStreamsRelayBothWaysAndEnd) {
  ASSERT_NO_FATAL_FAILURE(startHub());
  const std::string sock = hub_->engine().gitSockPath();

  // Two streams at once, answered out of order.
  auto a = DialBridge(sock);
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->WriteAll("r\trepo\tedge\nhello "));
  auto openA = nextGit();
  ASSERT_TRUE(openA);
  EXPECT_GT(openA->id(), 0u);
  EXPECT_EQ(openA->root_id(), "r");
  EXPECT_EQ(openA->repo_path(), "repo");
  EXPECT_TRUE(openA->data().empty());
  EXPECT_FALSE(openA->eof());
  ASSERT_FALSE(a->WriteAll("world"));
  ASSERT_FALSE(a->CloseWrite());
  EXPECT_EQ(requestOf(openA->id()), "hello world");

  auto b = DialBridge(sock);
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->WriteAll("r\tsub/other\tedge\n"));
  auto openB = nextGit();
  ASSERT_TRUE(openB);
  EXPECT_EQ(openB->repo_path(), "sub/other");
  EXPECT_NE(openB->id(), openA->id());
  EXPECT_EQ(StreamCounts(*p_), std::make_pair(size_t{2}, size_t{0}));

  for (const char* part : {"for ", "b"}) {
    ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, Frame(openB->id(), part, true)));
  }
  for (const char* part : {"one ", "two ", "three"}) {
    ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, Frame(openA->id(), part, true)));
  }
  ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, End(openA->id(), true)));
  BridgeEnd endA = ReadToEnd(*a);
  EXPECT_TRUE(endA.closed);
  EXPECT_EQ(endA.data, "one two three");
  EXPECT_EQ(StreamCounts(*p_), std::make_pair(size_t{1}, size_t{0}));

  // A refusal ends the connection like any end.
  ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, End(openB->id(), true, "no repository")));
  BridgeEnd endB = ReadToEnd(*b);
  EXPECT_TRUE(endB.closed);
  EXPECT_EQ(endB.data, "for b");
  EXPECT_EQ(StreamCounts(*p_), std::make_pair(size_t{0}, size_t{0}));

  // Frames for streams that are gone are dropped; the refusal of a later open shows
  // that the bulk reader has handled them.
  ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, Frame(openA->id(), "late", true)));
  ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, End(openA->id(), true)));
  wire::GitStream probe;
  probe.set_id(900);
  probe.set_root_id("nope");
  ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, probe));
  auto refused = nextGit();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id(), 900u);
  EXPECT_EQ(refused->error(), "unknown root");
  EXPECT_TRUE(WaitUntil([&] { return StreamCounts(*p_) == std::make_pair(size_t{0}, size_t{0}); }));
}

TEST_F(GitStreamTest, SessionEndEndsTheRelayOffline) {
  ASSERT_NO_FATAL_FAILURE(startHub());
  auto conn = DialBridge(hub_->engine().gitSockPath());
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->WriteAll("r\trepo\tedge\n"));
  auto opened = nextGit();
  ASSERT_TRUE(opened);
  ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, Frame(opened->id(), "partial", true)));
  // What arrived before the end reaches the client; then the connection closes.
  std::string partial(7, '\0');
  ASSERT_FALSE(conn->ReadFull(partial.data(), partial.size()));
  EXPECT_EQ(partial, "partial");
  edge_->close();
  BridgeEnd end = ReadToEnd(*conn);
  EXPECT_TRUE(end.closed);
  EXPECT_EQ(end.data, "");
  EXPECT_TRUE(hub_->waitLog("git bridge ended"));
  EXPECT_NE(hub_->log().find("err=offline"), std::string::npos) << hub_->log();
  // The ended session forgets its streams and takes no new one.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(p_->streams().gmu);
    return p_->streams().gitClosed;
  }));
  EXPECT_EQ(StreamCounts(*p_), std::make_pair(size_t{0}, size_t{0}));
  EXPECT_EQ(p_->newGitStream(), nullptr);
}

// The serving side.

class GitServeTest : public GitStreamTest {
 protected:
  // The hub's root lies inside an outer work tree; a real repository "repo" lies in the
  // root, others outside it.
  void SetUp() override {
    outer_ = dir_.mkdir("outer");
    NewRepo(outer_);
    NewRepo(fs::path(outer_) / "x");
    elsewhere_ = dir_.path("elsewhere");
    NewRepo(elsewhere_);
    const std::string root = base::JoinPath(outer_, "tree");
    NewRepo(fs::path(root) / "repo");
    Git(fs::path(root) / "repo", {"branch", "feat"});
    fs::create_directory_symlink(elsewhere_, fs::path(root) / "link");
    fs::create_directories(fs::path(root) / "plain");
    startHub(root);
  }

  std::string outer_, elsewhere_;
};

TEST_F(GitServeTest, UploadPackAnswersARealRequest) {
  const std::string head = Git(fs::path(tree_) / "repo", {"rev-parse", "HEAD"});
  ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, open(41, "r", "repo")));
  std::string adv;
  ASSERT_TRUE(responseOf(41, adv, "0000"));
  EXPECT_NE(adv.find(head + " refs/heads/main"), std::string::npos) << adv;
  EXPECT_NE(adv.find(" refs/heads/feat"), std::string::npos);
  EXPECT_EQ(StreamCounts(*p_), std::make_pair(size_t{0}, size_t{1}));

  ASSERT_FALSE(
      edge_->sendBulk(Kind::kGitStream, Frame(41, Pkt("want " + head + "\n") + "0000", false)));
  ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, Frame(41, Pkt("done\n"), false)));
  ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, End(41, false)));
  std::string pack;
  auto end = responseOf(41, pack);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->eof());
  EXPECT_EQ(end->error(), "");
  EXPECT_TRUE(pack.starts_with(Pkt("NAK\n") + "PACK")) << pack.substr(0, 16);
  EXPECT_TRUE(WaitUntil([&] { return StreamCounts(*p_).second == 0; }));
  EXPECT_TRUE(WaitUntil([] { return UploadPackChildren().empty(); }));
}

TEST_F(GitServeTest, RefusalsServeNothing) {
  struct Case {
    std::string root, repo, error;
  };
  const Case cases[] = {
      {"nope", "repo", "unknown root"},
      {"", "repo", "unknown root"},
      {"r", "missing", "no repository"},
      {"r", "plain", "no repository"},
      // The outer work tree around the root.
      {"r", "", "no repository"},
      {"r", ".", "no repository"},
      {"r", "../x", "no repository"},
      {"r", "plain/../../x", "no repository"},
      {"r", elsewhere_, "no repository"},
      {"r", "link", "no repository"},
      {"r", "link/", "no repository"},
      {"r", "link/.", "no repository"},
      {"r", "./link", "no repository"},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " " + c.repo);
    ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, open(++id, c.root, c.repo)));
    auto m = nextGit();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id(), id);
    EXPECT_TRUE(m->from_server());
    EXPECT_TRUE(m->eof());
    EXPECT_EQ(m->data(), "");
    EXPECT_EQ(m->error(), c.error);
  }
  EXPECT_TRUE(WaitUntil([&] { return StreamCounts(*p_).second == 0; }));
  EXPECT_TRUE(UploadPackChildren().empty());
  // Nothing was served from the repositories outside the root.
  EXPECT_EQ(hub_->countLog("serving upload-pack"), 0) << hub_->log();
}

TEST_F(GitServeTest, SessionEndKillsAndReapsUploadPack) {
  for (uint64_t id : {7, 8}) {
    ASSERT_FALSE(edge_->sendBulk(Kind::kGitStream, open(id, "r", "repo")));
    std::string adv;
    ASSERT_TRUE(responseOf(id, adv, "0000"));
  }
  // Both wait for their requests (a short-lived git of the serve path may still be an
  // unreaped zombie for a moment).
  EXPECT_TRUE(WaitUntil([] { return UploadPackChildren().size() == 2u; }));
  EXPECT_EQ(StreamCounts(*p_), std::make_pair(size_t{0}, size_t{2}));
  edge_->close();
  EXPECT_TRUE(WaitUntil([&] { return StreamCounts(*p_).second == 0; }));
  EXPECT_TRUE(WaitUntil([] { return UploadPackChildren().empty(); }));
}

// Forged git input over the session.

TEST_F(GitStreamTest, ForgedGitInputOverTheSessionChangesNothingOutside) {
  ASSERT_NO_FATAL_FAILURE(startHub("", [](Config& c) { c.GitBridgeExe = "/bin/false"; }));
  const fs::path outside = dir_.mkdir("outside");
  fs::create_directory_symlink(outside, fs::path(tree_) / "link");
  const fs::path repo = fs::path(tree_) / "repo";
  NewRepo(repo);
  Git(repo, {"branch", "other"});
  Write(repo / "f.txt", "two\n");
  Git(repo, {"commit", "-q", "-am", "c2"});
  const std::string c2 = Git(repo, {"rev-parse", "HEAD"});
  Git(repo, {"checkout", "-q", "other"});
  const std::string c1 = Git(repo, {"rev-parse", "HEAD"});
  const std::string refsBefore = Git(repo, {"for-each-ref", "--format=%(refname) %(objectname)"});

  auto state = [&](const std::string& rel) {
    wire::GitState st;
    st.set_root_id("r");
    st.set_repo_path(rel);
    st.set_head_ref("refs/heads/other");
    st.set_head_sha(*base::HexDecode(c1));
    (*st.mutable_refs())["refs/heads/main"] = *base::HexDecode(c1);
    (*st.mutable_refs())["refs/heads/other"] = *base::HexDecode(c1);
    return st;
  };
  uint64_t seq = 0;
  auto change = [&](const wire::GitState& st) {
    wire::Change ch;
    ch.set_root_id("r");
    ch.set_seq(++seq);
    ch.set_op(wire::GIT);
    ch.set_path("ok");
    ch.set_origin("local");
    EXPECT_TRUE(st.SerializeToString(ch.mutable_inline_content()));
    return ch;
  };
  const std::string paths[] = {"../x", dir_.path("abs"), "link", "link/sub", "link/"};
  for (const std::string& rel : paths) {
    ASSERT_FALSE(edge_->send(Kind::kChange, change(state(rel))));
    ASSERT_FALSE(edge_->send(Kind::kGitState, state(rel)));
  }
  // Ref names a capture never sends, on the repository in the root: taken as given,
  // HEAD would move other to c2 and refs/remotes/x would appear.
  wire::GitState refs = state("repo");
  (*refs.mutable_refs())["refs/heads/main"] = *base::HexDecode(c2);
  (*refs.mutable_refs())["HEAD"] = *base::HexDecode(c2);
  (*refs.mutable_refs())["refs/remotes/x"] = *base::HexDecode(c2);
  (*refs.mutable_refs())["-d"] = *base::HexDecode(c2);
  ASSERT_FALSE(edge_->send(Kind::kChange, change(refs)));
  ASSERT_FALSE(edge_->send(Kind::kGitState, refs));
  // A HEAD outside the branches is ignored, not followed as a detached HEAD.
  wire::GitState head = state("repo");
  head.set_head_ref("refs/remotes/x");
  head.set_head_sha(*base::HexDecode(c2));
  ASSERT_FALSE(edge_->send(Kind::kChange, change(head)));
  ASSERT_FALSE(edge_->send(Kind::kChange, change(state("last"))));

  // Each change is acknowledged; the last one is applied (adopted, the fetch fails).
  std::optional<wire::Ack> ack;
  while ((ack = edge_->waitFor<wire::Ack>(Kind::kAck)) && ack->applied_seq() < seq) {
  }
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->applied_seq(), seq);
  EXPECT_TRUE(hub_->waitLog("git fetch from peer failed; will retry"));

  EXPECT_EQ(hub_->countLog("refused git state with an unsafe repository path"), 10);
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(dir_.path("x")));
  EXPECT_FALSE(fs::exists(dir_.path("abs")));
  EXPECT_EQ(Git(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}), refsBefore);
  EXPECT_EQ(Git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/other");
  EXPECT_TRUE(fs::exists(fs::path(tree_) / "last/.git"));
}

// Retries of an application.

TEST_F(GitStreamTest, FailedRefUpdateIsRetriedThenGivenUp) {
  ASSERT_NO_FATAL_FAILURE(startHub());
  const fs::path repo = fs::path(tree_) / "repo";
  NewRepo(repo);
  Git(repo, {"branch", "feat/x"});
  const std::string head = Git(repo, {"rev-parse", "HEAD"});
  auto r = hub_->engine().rootByID("r");
  ASSERT_TRUE(r);

  // refs/heads/feat cannot be made beside refs/heads/feat/x; the rest is applied.
  wire::GitState st;
  st.set_root_id("r");
  st.set_repo_path("repo");
  st.set_head_ref("refs/heads/main");
  st.set_head_sha(*base::HexDecode(head));
  (*st.mutable_refs())["refs/heads/main"] = *base::HexDecode(head);
  (*st.mutable_refs())["refs/heads/feat"] = *base::HexDecode(head);
  (*st.mutable_refs())["refs/heads/made"] = *base::HexDecode(head);
  r->call([&] { r->applyGitState(p_, st); });
  EXPECT_EQ(Git(repo, {"rev-parse", "refs/heads/made"}), head);
  EXPECT_GE(hub_->countLog("ref update failed; will retry"), 1);
  EXPECT_NE(hub_->log().find("ref=refs/heads/feat"), std::string::npos);

  // The first application and 50 re-applications, 100 ms apart.
  ASSERT_TRUE(hub_->waitLog("giving up re-applying git state", 60s));
  EXPECT_EQ(hub_->countLog("ref update failed; will retry"), 51);
  EXPECT_EQ(hub_->countLog("giving up re-applying git state"), 1);

  // A later state is applied from scratch once the obstacle is gone.
  Git(repo, {"branch", "-D", "feat/x"});
  r->call([&] { r->applyGitState(p_, st); });
  EXPECT_EQ(Git(repo, {"rev-parse", "refs/heads/feat"}), head);
  EXPECT_EQ(hub_->countLog("ref update failed; will retry"), 51);
}

// Two engines: the edge fetches from the hub through the real bridge executable.

class EdgeEngine {
 public:
  static std::unique_ptr<EdgeEngine> Start(const TestHub& hub, Config c) {
    std::unique_ptr<EdgeEngine> out(new EdgeEngine());
    c.DeviceID = "edge";
    c.SyncGroup = hub.cfg().SyncGroup;
    c.Role = "zuri";
    c.PairSecret = hub.cfg().PairSecret;
    c.PeerHot = hub.hotAddr();
    c.PeerBulk = hub.bulkAddr();
    c.NoWatch = true;
    c.Logger = base::Logger(
        [o = out.get()](std::string_view line) {
          std::lock_guard lock(o->mu_);
          o->log_ += line;
        },
        base::LogLevel::kDebug);
    auto e = Engine::New(std::move(c));
    EXPECT_TRUE(e.ok()) << e.error();
    if (!e.ok()) return nullptr;
    out->e_ = std::move(*e);
    base::Error err = out->e_->Start(base::Context::Background());
    EXPECT_FALSE(err) << err;
    if (err) return nullptr;
    return out;
  }
  ~EdgeEngine() {
    if (e_) e_->Stop();
  }
  Engine& engine() { return *e_; }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::shared_ptr<peer> hubPeer() {
    std::shared_ptr<peer> p;
    WaitUntil([&] {
      auto peers = e_->peerList();
      if (!peers.empty()) p = peers.front();
      return p != nullptr;
    });
    return p;
  }

 private:
  EdgeEngine() = default;
  std::mutex mu_;
  std::string log_;
  std::unique_ptr<Engine> e_;
};

class GitFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Objects must really move: no shared object store.
    ::unsetenv("GIT_ALTERNATE_OBJECT_DIRECTORIES");
    auto h = TestHub::Start(OneRootConfig(dir_.path("hub"), dir_.mkdir("hubtree")));
    ASSERT_TRUE(h.ok()) << h.error();
    hub_ = std::move(*h);

    // The edge's socket lies under /tmp, and git starts the bridge through a path with
    // a quote and a blank.
    const fs::path bin = dir_.mkdir("it's a dir");
    fs::create_symlink(VELBROOK_SYNCD, bin / "velbrook-syncd");
    Config ec;
    ec.StateDir = dir_.mkdir(std::string(100, 'e'));
    ec.Roots = {{"r", dir_.mkdir("edgetree"), {}, {}}};
    ec.GitBridgeExe = (bin / "velbrook-syncd").string();
    edge_ = EdgeEngine::Start(*hub_, std::move(ec));
    ASSERT_TRUE(edge_);
    ASSERT_TRUE(edge_->engine().gitSockPath().starts_with("/tmp/vlsync-git-"));
    p_ = edge_->hubPeer();
    ASSERT_TRUE(p_);
    hp_ = hub_->peerOf("edge");
    ASSERT_TRUE(hp_);
    r_ = edge_->engine().rootByID("r");
    ASSERT_TRUE(r_);
  }
  void TearDown() override {
    r_.reset();
    p_.reset();
    hp_.reset();
    edge_.reset();
    hub_.reset();
  }

  fs::path hubTree() { return dir_.path("hubtree"); }
  fs::path edgeTree() { return dir_.path("edgetree"); }
  void apply(const wire::GitState& st) {
    r_->call([&] { r_->applyGitState(p_, st); });
  }
  wire::GitState stateOf(const fs::path& abs, const std::string& rel) {
    gitCapture c = readGitState("r", abs.string(), rel, "", "");
    EXPECT_TRUE(c.st.has_value()) << c.err;
    return c.st.value_or(wire::GitState());
  }
  void expectNoStreams() {
    EXPECT_TRUE(WaitUntil([&] {
      return StreamCounts(*p_) == std::make_pair(size_t{0}, size_t{0}) &&
             StreamCounts(*hp_) == std::make_pair(size_t{0}, size_t{0});
    }));
    EXPECT_TRUE(WaitUntil([] { return UploadPackChildren().empty(); }));
  }

  TempDir dir_;
  std::unique_ptr<TestHub> hub_;
  std::unique_ptr<EdgeEngine> edge_;
  std::shared_ptr<peer> p_, hp_;
  std::shared_ptr<root> r_;
};

TEST_F(GitFetchTest, AdoptsARepositoryThatOnlyThePeerHas) {
  const fs::path src = hubTree() / "repo";
  NewRepo(src);
  const std::string noise = Noise(3 << 20);
  Write(src / "big.bin", noise);
  Git(src, {"add", "big.bin"});
  Git(src, {"commit", "-q", "-m", "big"});
  Git(src, {"tag", "v1"});
  Git(src, {"branch", "feat"});
  const std::string blob = Git(src, {"rev-parse", "HEAD:big.bin"});

  apply(stateOf(src, "repo"));
  const fs::path here = edgeTree() / "repo";
  EXPECT_NE(edge_->log().find("adopting repository from peer"), std::string::npos);
  EXPECT_EQ(edge_->log().find("git fetch from peer failed"), std::string::npos) << edge_->log();
  const std::string refs = "--format=%(refname) %(objectname)";
  EXPECT_EQ(Git(here, {"for-each-ref", refs, "refs/heads", "refs/tags"}),
            Git(src, {"for-each-ref", refs, "refs/heads", "refs/tags"}));
  EXPECT_EQ(Git(here, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_TRUE(GitOK(here, {"cat-file", "-e", blob}));
  EXPECT_FALSE(fs::exists(here / ".git/objects/info/alternates"));
  EXPECT_EQ(Read(here / "big.bin"), noise);
  EXPECT_EQ(Read(here / "f.txt"), "one\n");
  EXPECT_TRUE(GitOK(here, {"fsck", "--no-dangling"}));
  // The relay ran through the edge's socket and the hub's upload-pack.
  EXPECT_GE(hub_->countLog("serving upload-pack"), 1);
  EXPECT_NE(edge_->log().find("git bridge connection"), std::string::npos);
  expectNoStreams();
}

TEST_F(GitFetchTest, RefusedFetchIsRetriedUntilThePeerHasTheRepository) {
  const fs::path src = dir_.path("src");
  NewRepo(src);
  const wire::GitState st = stateOf(src, "late");

  const auto start = base::Clock::now();
  apply(st);
  EXPECT_NE(edge_->log().find("git fetch from peer failed; will retry"), std::string::npos)
      << edge_->log();
  EXPECT_FALSE(GitOK(edgeTree() / "late", {"rev-parse", "-q", "--verify", "refs/heads/main"}));
  expectNoStreams();

  Git(dir_.root(), {"clone", "-q", src.string(), (hubTree() / "late").string()});
  ASSERT_TRUE(WaitUntil(
      [&] {
        return GitOK(edgeTree() / "late", {"rev-parse", "-q", "--verify", "refs/heads/main"});
      },
      30s));
  EXPECT_GE(base::Clock::now() - start, 500ms);
  EXPECT_EQ(Git(edgeTree() / "late", {"rev-parse", "refs/heads/main"}),
            Git(src, {"rev-parse", "refs/heads/main"}));
  expectNoStreams();
}

}  // namespace
}  // namespace velbrook::engine
