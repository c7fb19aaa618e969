// The control server in process, over a real engine (real state.db) and real unix
// sockets: the line protocol, the socket files, status and the operation table.
#include "sync/internal/ctl/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/testing/tempdir.h"
#include "sync/internal/ctl/tests/files.h"
#include "sync/internal/engine/root.h"

namespace velbrook::ctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One client connection that sends raw lines and reads reply lines.
class Client {
 public:
  explicit Client(const std::string& path) {
    auto c = base::DialUnix(base::Context::Background(), path, 2s);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (c.ok()) conn_ = std::move(*c);
    if (conn_) conn_->SetDeadline(base::Clock::now() + 20s);
  }
  void Send(std::string_view raw) { ASSERT_FALSE(conn_->WriteAll(raw)); }
  // The next line, or "<eof>" when the server closed the connection first.
  std::string Line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      auto n = conn_->Read(chunk, sizeof chunk);
      if (!n.ok()) return "<eof>";
      buf_.append(chunk, *n);
    }
  }
  std::string Call(std::string_view request) {
    Send(std::string(request) + "\n");
    return Line();
  }
  base::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<base::Conn> conn_;
  std::string buf_;
};

base::Json Parse(const std::string& line) {
  auto j = base::ParseJson(line);
  EXPECT_TRUE(j.ok()) << line;
  return j.ok() ? *j : base::Json();
}

std::vector<std::string> Keys(const base::Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_ / "tree/sub"); }
  void TearDown() override {
    server_.reset();
    for (auto& e : engines_) e->Stop();
  }

  engine::Config Base(std::string device, std::string role, std::string state) {
    engine::Config c;
    c.DeviceID = std::move(device);
    c.SyncGroup = "g";
    c.Role = std::move(role);
    c.PairSecret = "secret";
    c.StateDir = dir_ / state;
    c.NoWatch = true;
    c.Logger = base::Logger([this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_ += l;
    });
    return c;
  }
  // A hub listening on free loopback ports.
  engine::Config HubConfig(std::string device, std::string state) {
    engine::Config c = Base(std::move(device), "hub", std::move(state));
    c.ListenHot = "127.0.0.1:0";
    c.ListenBulk = "127.0.0.1:0";
    return c;
  }
  // An edge dialing the ports that the first hub started logged.
  engine::Config EdgeConfig(std::string device, std::string state) {
    std::string log;
    {
      std::lock_guard lock(mu_);
      log = log_;
    }
    auto field = [&](std::string_view key) -> std::string {
      size_t at = log.find(key);
      if (at == std::string::npos) return "";
      at += key.size();
      return log.substr(at, log.find_first_of(" \n", at) - at);
    };
    engine::Config c = Base(std::move(device), "zuri", std::move(state));
    c.PeerHot = field("hot=");
    c.PeerBulk = field("bulk=");
    return c;
  }
  engine::Engine* StartEngine(engine::Config c) {
    auto e = engine::Engine::New(std::move(c));
    EXPECT_TRUE(e.ok()) << e.error().message();
    EXPECT_FALSE((*e)->Start(base::Context::Background()));
    engines_.push_back(std::move(*e));
    return engines_.back().get();
  }
  // An engine with root "r" at tree and a started server on sock.
  engine::Engine* StartWithRoot() {
    engine::Config c = Base("dev1", "zuri", "st");
    c.Roots = {{"r", dir_ / "tree", {}, {}}};
    engine::Engine* e = StartEngine(std::move(c));
    // Entries the tests store by hand must not meet the first scan, which would take
    // back what the empty tree does not hold.
    EXPECT_TRUE(WaitUntil([e] { return e->rootByID("r")->firstScanDone(); }));
    StartServer(e, dir_ / "st/syncd.sock");
    return e;
  }
  void StartServer(engine::Engine* e, const std::string& path) {
    server_ = std::make_unique<Server>(e, path);
    ASSERT_FALSE(server_->Start(ctx_));
  }
  std::string Call(std::string_view request) {
    Client c(server_->listenPath());
    return c.Call(request);
  }
  base::Json Data(std::string_view request) {
    base::Json r = Parse(Call(request));
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return r.contains("data") ? r["data"] : base::Json("<absent>");
  }

  static bool WaitUntil(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  base::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  base::Context ctx_ = base::Context::Background();
  std::mutex mu_;
  std::string log_;
  std::vector<std::unique_ptr<engine::Engine>> engines_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, LineProtocol) {
  StartWithRoot();
  Client c(server_->listenPath());
  // Two requests in one write: two replies in order.
  c.Send("{\"op\":\"metrics\"}\n{\"op\":\"Status\"}\n");
  EXPECT_THAT(c.Line(), StartsWith("{\"ok\":true,\"data\":{\"local_changes\":"));
  EXPECT_EQ(c.Line(), "{\"ok\":false,\"error\":\"unknown op Status\"}");
  // A line that is not JSON, then the connection still answers.
  EXPECT_THAT(c.Call("not json"), StartsWith("{\"ok\":false,\"error\":\"bad request: "));
  EXPECT_EQ(c.Call("{\"op\":\"stdin\"}"), "{\"ok\":false,\"error\":\"unknown op stdin\"}");
  EXPECT_EQ(c.Call("{\"op\":\"\"}"), "{\"ok\":false,\"error\":\"unknown op \"}");
  // A last line without its line feed gets no reply.
  c.Send("{\"op\":\"metrics\"}");
  ASSERT_FALSE(c.conn().CloseWrite());
  EXPECT_EQ(c.Line(), "<eof>");
}

TEST_F(ServerTest, SocketFilesShortAndLongPaths) {
  engine::Engine* e = StartEngine(Base("dev1", "", "st"));
  std::string path = dir_ / "st/syncd.sock";
  WriteFile(path + ".path", "/stale\n");  // left by an earlier run
  StartServer(e, path);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(path + ".path"));
  server_->Stop();
  EXPECT_FALSE(fs::exists(path));

  std::string deep = (dir_ / std::string(100, 'd') / "syncd.sock").string();
  ASSERT_GE(deep.size(), 97u);
  std::string short_path = engine::ShortSocketPath(deep, "ctl");
  EXPECT_THAT(short_path, StartsWith("/tmp/vlsync-ctl-"));
  WriteFile(short_path, "stale socket");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  StartServer(e, deep);
  EXPECT_EQ(server_->listenPath(), short_path);
  ASSERT_EQ(::stat(short_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(deep + ".path"), short_path + "\n");
  ASSERT_EQ(::stat((deep + ".path").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Call("{\"op\":\"forward-list\"}"), "{\"ok\":true,\"data\":null}");
  // The end of the server's context closes the listener and removes both files.
  cancel();
  EXPECT_FALSE(fs::exists(short_path));
  EXPECT_FALSE(fs::exists(deep + ".path"));
}

// The socket's folder: missing folders are made, each private; a folder that exists keeps
// its mode; one that other users may write to without the sticky bit is refused.
TEST_F(ServerTest, SocketFolders) {
  engine::Engine* e = StartEngine(Base("dev1", "", "st"));
  struct Case {
    std::string name;
    mode_t existing;  // 0: missing
    bool refused;
  } cases[] = {
      {"made/below", 0, false}, {"shared", 0755, false}, {"sticky", 01777, false},
      {"world", 0777, true},    {"group", 0770, true},
  };
  for (const Case& c : cases) {
    fs::path dir = dir_ / "sockets" / c.name;
    if (c.existing != 0) {
      fs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), c.existing), 0);
    }
    server_ = std::make_unique<Server>(e, (dir / "syncd.sock").string());
    base::Error err = server_->Start(ctx_);
    if (c.refused) {
      EXPECT_THAT(err.message(), HasSubstr(dir.string() + " is writable by other users")) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    }
    for (fs::path p = dir; p != dir_; p = p.parent_path()) {
      struct stat st;
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 07777, p == dir && c.existing != 0 ? c.existing : 0700u) << p;
    }
    server_.reset();
  }
}

// A request line past the limit is refused before the rest of it has arrived and ends
// only its own connection.
TEST_F(ServerTest, OverLongRequestLine) {
  StartWithRoot();
  Client other(server_->listenPath());
  Client c(server_->listenPath());
  const size_t most = 4 * kMaxRequestLine;
  size_t sent = 0;
  std::thread writer([&] {
    const std::string chunk(size_t{1} << 20, 'x');
    while (sent < most && !c.conn().WriteAll(chunk)) sent += chunk.size();
  });
  EXPECT_EQ(c.Line(), "{\"ok\":false,\"error\":\"bad request: line too long\"}");
  EXPECT_EQ(c.Line(), "<eof>");
  writer.join();
  EXPECT_LT(sent, most) << "the server read the whole line";
  EXPECT_THAT(other.Call("{\"op\":\"metrics\"}"), StartsWith("{\"ok\":true"));
}

// Limits far past any clock (timeout_ms near the int64 maximum) never expire at once.
TEST_F(ServerTest, HugeTimeoutsDoNotExpire) {
  engine::Config hc = HubConfig("dev", "hub");
  hc.Roots = {{"r", dir_ / "tree", {}, {}}};
  engine::Engine* hub = StartEngine(hc);
  engine::Config ec = EdgeConfig("mac1", "edge");
  ec.Roots = {{"r", dir_ / "tree", {}, {}}};
  ec.ExecAllow = std::vector<std::string>{"sh"};
  engine::Engine* edge = StartEngine(ec);
  ASSERT_TRUE(WaitUntil([&] {
    auto v = hub->PeerInfoFor("mac1");
    return v && v->has && !edge->Peers().empty();
  }));
  StartServer(hub, dir_ / "hub/syncd.sock");
  const std::string far = "9223372036854775807";
  EXPECT_EQ(
      Call(fmt::format(
          "{{\"op\":\"barrier\",\"root\":\"r\",\"kind\":\"settle\",\"timeout_ms\":{}}}", far)),
      "{\"ok\":true,\"result\":\"ok\"}");
  Client c(server_->listenPath());
  c.Send(fmt::format(
      "{{\"op\":\"zuri-run\",\"peer\":\"mac1\",\"argv\":[\"sh\",\"-c\",\"echo far\"],\"eof\":true,"
      "\"timeout_ms\":{}}}\n",
      far));
  EXPECT_EQ(c.Line(), "{\"event\":\"data\",\"stream\":1,\"data\":\"ZmFyCg==\"}");
  EXPECT_EQ(c.Line(), "{\"event\":\"exit\",\"result\":\"ok\",\"peer\":\"mac1\"}");
}

TEST_F(ServerTest, StatusWithoutRootsOrPeersAndMetrics) {
  StartServer(StartEngine(Base("dev1", "hub", "st")), dir_ / "st/syncd.sock");
  base::Json s = Data("{\"op\":\"status\"}");
  EXPECT_EQ(Keys(s), (std::vector<std::string>{"device", "role", "uptime_s", "roots", "peers",
                                               "open_conflicts"}));
  EXPECT_EQ(s["device"], "dev1");
  EXPECT_EQ(s["role"], "hub");
  EXPECT_TRUE(s["roots"].is_null());
  EXPECT_TRUE(s["peers"].is_null());
  EXPECT_EQ(s["open_conflicts"], 0);
  EXPECT_EQ(Call("{\"op\":\"metrics\"}"),
            "{\"ok\":true,\"data\":{\"local_changes\":0,\"remote_applied\":0,\"conflicts\":0,"
            "\"merges\":0,\"bytes_sent\":0,\"bytes_received\":0,\"content_fetches\":0,"
            "\"echoes_dropped\":0,\"apply_ms_total\":0.0}}");
}

TEST_F(ServerTest, StatusCachesEntryCountsAndIgnoresBusyActors) {
  engine::Engine* e = StartWithRoot();
  index::Entry en{"r", "a.txt", index::Kind::kFile, false, 3, 1, "h", "h", ""};
  ASSERT_FALSE(e->db().PutEntry(&en));
  base::Json root = Data("{\"op\":\"status\"}")["roots"][0];
  EXPECT_EQ(Keys(root),
            (std::vector<std::string>{"id", "path", "entries", "seq", "pending_fetches", "scanning",
                                      "deferred", "deferred_oldest_s", "held_for_space"}));
  EXPECT_EQ(root["id"], "r");
  EXPECT_EQ(root["path"], (dir_ / "tree").string());
  int64_t first = root["entries"].get<int64_t>();
  EXPECT_GE(first, 1);
  // Entries added later are not seen within the cache's 30 seconds.
  for (const char* p : {"b.txt", "c.txt"}) {
    index::Entry more = en;
    more.Path = p;
    ASSERT_FALSE(e->db().PutEntry(&more));
  }
  EXPECT_EQ(Data("{\"op\":\"status\"}")["roots"][0]["entries"], first);

  // A root whose actor is stuck in a long closure still gets its status answered.
  auto release = std::make_shared<base::DoneSignal>();
  e->rootByID("r")->enqueue([release] { release->WaitFor(60s); });
  EXPECT_EQ(Data("{\"op\":\"status\"}")["roots"][0]["id"], "r");
  release->Raise();

  // So does one while a long row walk holds the database's writer.
  auto walking = std::make_shared<base::DoneSignal>();
  auto done = std::make_shared<base::DoneSignal>();
  std::thread walk([&] {
    (void)e->db().ForEachEntry(base::Context::Background(), "r", [&](const index::Entry&) {
      walking->Raise();
      done->WaitFor(60s);
      return base::Error();
    });
  });
  walking->WaitFor(60s);
  EXPECT_EQ(Data("{\"op\":\"status\"}")["open_conflicts"], 0);
  EXPECT_FALSE(done->done()) << "the status waited for the writer";
  done->Raise();
  walk.join();
}

TEST_F(ServerTest, StatusListsEveryRootForEachPeer) {
  engine::Config hc = HubConfig("hub1", "hub");
  fs::create_directories(dir_ / "tree2");
  hc.Roots = {{"r1", dir_ / "tree", {}, {}}, {"r2", dir_ / "tree2", {}, {}}};
  engine::Engine* hub = StartEngine(hc);
  engine::Config ec = EdgeConfig("edge1", "edge");
  fs::create_directories(dir_ / "etree");
  WriteFile((dir_ / "etree/own.txt").string(), "edge\n");
  ec.Roots = {{"r1", dir_ / "etree", {}, {}}};
  engine::Engine* edge = StartEngine(ec);
  ASSERT_TRUE(WaitUntil([&] { return hub->Peers().size() == 1; }));
  ASSERT_FALSE(hub->db().SetSentSeq("edge1", "r1", 7));
  StartServer(hub, dir_ / "hub/syncd.sock");

  base::Json peer = Data("{\"op\":\"status\"}")["peers"][0];
  EXPECT_EQ(Keys(peer),
            (std::vector<std::string>{"device", "role", "connected_at", "rtt_ms", "roots"}));
  EXPECT_EQ(peer["device"], "edge1");
  EXPECT_EQ(peer["role"], "zuri");
  EXPECT_EQ(peer["connected_at"].get<std::string>().size(),
            std::string("2026-01-02T15:04:05").size() +
                (peer["connected_at"].get<std::string>().back() == 'Z' ? 1 : 6));
  EXPECT_EQ(peer["roots"].dump(),
            "{\"r1\":{\"sent_seq\":7,\"acked_seq\":0,\"applied_peer_seq\":0},"
            "\"r2\":{\"sent_seq\":0,\"acked_seq\":0,\"applied_peer_seq\":0}}");

  // With an edge connected: the display peer.
  ASSERT_TRUE(WaitUntil([&] {
    auto v = hub->PeerInfoFor("edge1");
    return v && v->has;
  }));
  base::Json zs = Data("{\"op\":\"zuri-status\"}");
  EXPECT_EQ(Keys(zs), (std::vector<std::string>{"self", "peers", "display_peer"}));
  EXPECT_EQ(zs["self"].dump(), "{\"device\":\"hub1\",\"role\":\"hub\"}");
  EXPECT_EQ(zs["display_peer"], "edge1");
  ASSERT_EQ(zs["peers"].size(), 1u);
  base::Json ps = zs["peers"][0];
  EXPECT_EQ(Keys(ps), (std::vector<std::string>{"device", "role", "os", "hostname", "has_display",
                                                "exec_allow", "connected_at"}));
  EXPECT_EQ(ps["device"], "edge1");
  EXPECT_EQ(ps["role"], "zuri");
  EXPECT_EQ(ps["exec_allow"].size(), 7u);
  EXPECT_EQ(ps["connected_at"], peer["connected_at"]);
  // The edge holds r1 at another path, so no connected peer shares it: neither a flush
  // nor a settle has anybody to wait for, though the edge has journaled its own r1.
  ASSERT_TRUE(WaitUntil([&] { return edge->db().CurrentSeq("r1").value_or(0) >= 1; }));
  for (const char* kind : {"flush", "settle"}) {
    EXPECT_EQ(Call(fmt::format("{{\"op\":\"barrier\",\"root\":\"r1\",\"kind\":\"{}\"}}", kind)),
              "{\"ok\":true,\"result\":\"offline\"}")
        << kind;
  }
}

TEST_F(ServerTest, ConflictsResolveWhere) {
  engine::Engine* e = StartWithRoot();
  EXPECT_EQ(Call("{\"op\":\"conflicts\"}"), "{\"ok\":true,\"data\":[]}");
  EXPECT_EQ(Call("{\"op\":\"resolve\",\"id\":42,\"choice\":\"a\"}"),
            "{\"ok\":false,\"error\":\"conflict not found\"}");
  index::Conflict c{0,      "r",    "x<y>.txt", "content", "\x01\xab", "\x02", "",
                    "dev1", "dev2", 5,          "",        "",         "lbl"};
  auto id = e->db().AddConflict(&c);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(Data("{\"op\":\"conflicts\",\"root\":\"r\"}").dump(),
            fmt::format("[{{\"id\":{},\"root\":\"r\",\"path\":\"x<y>.txt\",\"kind\":\"content\","
                        "\"a_hash\":\"01ab\",\"b_hash\":\"02\",\"ancestor\":\"\","
                        "\"a_device\":\"dev1\",\"b_device\":\"dev2\",\"created_ns\":5,"
                        "\"label\":\"lbl\"}}]",
                        *id));
  EXPECT_THAT(Call("{\"op\":\"conflicts\"}"), HasSubstr("x\\u003cy\\u003e.txt"));
  EXPECT_EQ(Data("{\"op\":\"conflicts\",\"root\":\"other\"}").dump(), "[]");
  ASSERT_FALSE(e->db().ResolveConflict(*id, "a"));
  EXPECT_EQ(Call(fmt::format("{{\"op\":\"resolve\",\"id\":{},\"choice\":\"a\"}}", *id)),
            "{\"ok\":false,\"error\":\"conflict not found\"}");

  std::string tree = (dir_ / "tree").string();
  index::Entry en{"r", "sub/f", index::Kind::kFile, false, 12, 1, "\xab\xcd", "\xab\xcd", ""};
  ASSERT_FALSE(e->db().PutEntry(&en));
  struct Case {
    std::string request, data;
  } cases[] = {
      {"{\"op\":\"where\",\"path\":\"/elsewhere/f\"}", "{\"synced\":false}"},
      {"{\"op\":\"where\"}", "{\"synced\":false}"},
      {fmt::format("{{\"op\":\"where\",\"path\":\"{}/none\"}}", tree),
       "{\"known\":false,\"synced\":true}"},
      {fmt::format("{{\"op\":\"where\",\"path\":\"{}/sub/f\"}}", tree),
       "{\"agreed\":true,\"hash\":\"abcd\",\"known\":true,\"placement\":\"present\","
       "\"size\":12,\"synced\":true}"},
      {"{\"op\":\"where\",\"root\":\"r\",\"path\":\"sub/f\"}",
       "{\"agreed\":true,\"hash\":\"abcd\",\"known\":true,\"placement\":\"present\","
       "\"size\":12,\"synced\":true}"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Data(tc.request).dump(), tc.data) << tc.request;
  en.Ancestor = "";
  ASSERT_FALSE(e->db().PutEntry(&en));
  EXPECT_EQ(Data("{\"op\":\"where\",\"root\":\"r\",\"path\":\"sub/f\"}")["agreed"], false);
}

TEST_F(ServerTest, OperationsWithoutPeers) {
  engine::Engine* e = StartWithRoot();
  std::string tree = (dir_ / "tree").string();
  index::Entry stub{"r", "big.bin", index::Kind::kFile, false, 9, 2, "\x01", "", "stub"};
  ASSERT_FALSE(e->db().PutEntry(&stub));
  struct Case {
    std::string request, reply;
  } cases[] = {
      // Barriers outside the roots never wait; inside them no peer means offline.
      {"{\"op\":\"barrier\",\"path\":\"/elsewhere/x\"}", "{\"ok\":true,\"result\":\"ok\"}"},
      {"{\"op\":\"barrier\"}", "{\"ok\":true,\"result\":\"ok\"}"},
      {fmt::format("{{\"op\":\"barrier\",\"path\":\"{}/x\",\"kind\":\"flush\"}}", tree),
       "{\"ok\":true,\"result\":\"offline\"}"},
      {"{\"op\":\"barrier\",\"root\":\"r\",\"kind\":\"path\",\"path\":\"x\"}",
       "{\"ok\":true,\"result\":\"offline\"}"},
      {"{\"op\":\"barrier\",\"root\":\"nope\"}", "{\"ok\":false,\"error\":\"unknown root\"}"},
      {"{\"op\":\"nudge\"}", "{\"ok\":true,\"result\":\"ok\"}"},
      {fmt::format("{{\"op\":\"nudge\",\"paths\":[\"{}/a\",\"/elsewhere\"]}}", tree),
       "{\"ok\":true,\"result\":\"ok\"}"},
      {"{\"op\":\"rescan\",\"root\":\"nope\"}", "{\"ok\":true,\"result\":\"ok\"}"},
      {fmt::format("{{\"op\":\"rescan\",\"path\":\"{}/sub\"}}", tree),
       "{\"ok\":true,\"result\":\"ok\"}"},
      {"{\"op\":\"rescan\",\"path\":\"/elsewhere\"}", "{\"ok\":false,\"error\":\"unknown root\"}"},
      {"{\"op\":\"hydrate\",\"path\":\"/elsewhere/x\"}",
       "{\"ok\":false,\"error\":\"path is not under a synced root\"}"},
      {fmt::format("{{\"op\":\"hydrate\",\"path\":\"{}/big.bin\"}}", tree),
       "{\"ok\":false,\"error\":\"offline\"}"},
      {"{\"op\":\"hydrate\",\"root\":\"nope\",\"path\":\"x\"}",
       "{\"ok\":false,\"error\":\"unknown root\"}"},
      {"{\"op\":\"stubs\",\"root\":\"nope\"}", "{\"ok\":true,\"data\":[]}"},
      {"{\"op\":\"stubs\",\"root\":\"r\"}",
       "{\"ok\":true,\"data\":[{\"Root\":\"r\",\"Path\":\"big.bin\",\"Kind\":0,"
       "\"Executable\":false,\"Size\":9,\"MtimeNS\":2,\"Hash\":\"AQ==\",\"Ancestor\":\"\","
       "\"Placement\":\"stub\"}]}"},
      // Without a root (velbrook-sync stubs without --root): the stubs of every root.
      {"{\"op\":\"stubs\"}",
       "{\"ok\":true,\"data\":[{\"Root\":\"r\",\"Path\":\"big.bin\",\"Kind\":0,"
       "\"Executable\":false,\"Size\":9,\"MtimeNS\":2,\"Hash\":\"AQ==\",\"Ancestor\":\"\","
       "\"Placement\":\"stub\"}]}"},
      {"{\"op\":\"held-deletes\",\"root\":\"nope\"}", "{\"ok\":true,\"data\":[]}"},
      {"{\"op\":\"release-deletes\",\"root\":\"nope\"}", "{\"ok\":true,\"data\":0}"},
      {"{\"op\":\"discard-deletes\",\"root\":\"nope\"}", "{\"ok\":true,\"data\":0}"},
      {"{\"op\":\"zuri-status\"}",
       "{\"ok\":true,\"data\":{\"self\":{\"device\":\"dev1\",\"role\":\"zuri\"},"
       "\"peers\":null}}"},
      {"{\"op\":\"forward-start\",\"port\":8080}",
       "{\"ok\":true,\"data\":{\"message\":\"no laptop is connected\",\"result\":\"offline\"}}"},
      {"{\"op\":\"forward-stop\",\"port\":8080}", "{\"ok\":true,\"data\":{\"stopped\":false}}"},
      {"{\"op\":\"forward-list\"}", "{\"ok\":true,\"data\":null}"},
  };
  for (const Case& tc : cases) EXPECT_EQ(Call(tc.request), tc.reply) << tc.request;
}

TEST_F(ServerTest, NudgeAndTheDeleteGuard) {
  engine::Engine* e = StartWithRoot();
  std::string tree = (dir_ / "tree").string();
  int64_t before = e->Metrics.LocalChanges.load();
  WriteFile(tree + "/sub/new.txt", "hello");  // no watcher: only the nudge sees it
  EXPECT_EQ(Call(fmt::format("{{\"op\":\"nudge\",\"paths\":[\"{}/sub/new.txt\"]}}", tree)),
            "{\"ok\":true,\"result\":\"ok\"}");
  EXPECT_TRUE(WaitUntil([&] {
    auto en = e->db().GetEntry("r", "sub/new.txt");
    return en.ok() && en->has_value();
  }));
  // The entry is stored before the count goes up.
  EXPECT_TRUE(WaitUntil(
      [&] { return Data("{\"op\":\"metrics\"}")["local_changes"].get<int64_t>() > before; }));

  EXPECT_EQ(Call("{\"op\":\"held-deletes\",\"root\":\"r\"}"), "{\"ok\":true,\"data\":[]}");
  EXPECT_EQ(Call("{\"op\":\"release-deletes\",\"root\":\"r\"}"), "{\"ok\":true,\"data\":0}");
  EXPECT_EQ(Call("{\"op\":\"discard-deletes\",\"root\":\"r\"}"), "{\"ok\":true,\"data\":0}");
}

TEST_F(ServerTest, StaleLocksWithoutRoots) {
  StartServer(StartEngine(Base("dev1", "", "st")), dir_ / "st/syncd.sock");
  EXPECT_EQ(Call("{\"op\":\"stale-locks\"}"), "{\"ok\":true,\"data\":{}}");
}

TEST_F(ServerTest, ZuriRunOfflineAndTheOfflineMessage) {
  engine::Engine* e = StartWithRoot();
  std::string tree = (dir_ / "tree").string();
  auto run = [&](const std::string& argv) {
    Client c(server_->listenPath());
    std::string exit = c.Call(fmt::format("{{\"op\":\"zuri-run\",\"argv\":{}}}", argv));
    EXPECT_EQ(c.Line(), "<eof>");  // the connection closes after the exit event
    return exit;
  };
  EXPECT_EQ(run("[\"ls\"]"),
            "{\"event\":\"exit\",\"result\":\"offline\",\"message\":\"no laptop is connected\"}");
  EXPECT_EQ(run(fmt::format("[\"open\",\"rel.txt\",\"{0}/x.txt\",\"{0}/y.txt\"]", tree)),
            fmt::format("{{\"event\":\"exit\",\"result\":\"offline\",\"message\":\"no laptop is "
                        "connected; the file is current on this machine at {}/x.txt (inspect it "
                        "here instead)\"}}",
                        tree));
  ASSERT_FALSE(e->db().SetMeta("known_edges", "ghost,,mac1"));
  ASSERT_FALSE(e->db().SetMeta("lastseen:mac1", "2026-03-04T08:09:10Z"));
  EXPECT_EQ(server_->knownEdges(), (std::vector<std::string>{"ghost", "mac1"}));
  std::string clock = LocalClock("2026-03-04T08:09:10Z");
  EXPECT_EQ(server_->offlineMessage({"open", "/elsewhere/x"}),
            fmt::format("the laptop (mac1) has been offline since {}", clock));
}

TEST(LocalClockTest, ParsesStampsWithZones) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"2026-03-04T08:09:10Z", "08:09"},
               {"2026-03-04T08:09:10.123456789+02:00", "06:09"},
               {"2026-03-04T23:30:00-01:30", "01:00"},
               {"2026-03-04 08:09:10Z", ""},
               {"yesterday", ""},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(LocalClock(c.in), c.out) << c.in;
}

// A connection from another user is closed without a reply (needs root to switch uid).
TEST_F(ServerTest, OtherUsersGetNoReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  engine::Engine* e = StartEngine(Base("dev1", "", "st"));
  server_ = std::make_unique<Server>(e, dir_ / "st/syncd.sock");
  server_->setModeForTest(0666);
  ASSERT_FALSE(server_->Start(ctx_));
  ::chmod((dir_ / "st").c_str(), 0755);
  ::chmod(dir_.c_str(), 0755);
  std::string path = server_->listenPath();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(4);
    const char req[] = "{\"op\":\"metrics\"}\n";
    (void)!::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);  // the server may have closed
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);  // end of stream or reset: closed unanswered
    ::_exit(n <= 0 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The daemon's own user is still served.
  EXPECT_THAT(Call("{\"op\":\"metrics\"}"), StartsWith("{\"ok\":true"));
}

// A hub's server runs commands on the laptop, an edge, and forwards the laptop's ports.
TEST_F(ServerTest, ZuriRunAndForwardsBetweenTwoDaemons) {
  auto svc = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(svc.ok());
  std::string addr = (*svc)->address();
  uint32_t port = static_cast<uint32_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
  engine::Engine* hub = StartEngine(HubConfig("dev", "hub"));
  engine::Config ec = EdgeConfig("mac1", "edge");
  ec.ExecAllow = std::vector<std::string>{"sh"};
  ec.ForwardAllow = std::vector<uint32_t>{port};
  ec.HasDisplay = true;
  engine::Engine* edge = StartEngine(ec);
  ASSERT_TRUE(WaitUntil([&] {
    auto v = hub->PeerInfoFor("mac1");
    return v && v->has && !edge->Peers().empty();
  }));
  StartServer(hub, dir_ / "hub/syncd.sock");

  // Output events, then one exit event; stdin lines reach the command.
  {
    Client c(server_->listenPath());
    c.Send(
        "{\"op\":\"zuri-run\",\"peer\":\"mac1\",\"argv\":[\"sh\",\"-c\",\"read a; echo got $a; "
        "exit 3\"],\"stdin\":\"b25l\"}\n");
    c.Send(
        "not json\n{\"op\":\"nudge\"}\n{\"op\":\"stdin\",\"stdin\":\"dHdvCg==\",\"eof\":true}\n");
    EXPECT_EQ(c.Line(), "{\"event\":\"data\",\"stream\":1,\"data\":\"Z290IG9uZXR3bwo=\"}");
    EXPECT_EQ(c.Line(), "{\"event\":\"exit\",\"result\":\"ok\",\"peer\":\"mac1\",\"exit_code\":3}");
    EXPECT_EQ(c.Line(), "<eof>");
  }
  // Without "peer" the display peer runs it; "eof" in the first line ends stdin at once.
  {
    Client c(server_->listenPath());
    c.Send(
        "{\"op\":\"zuri-run\",\"argv\":[\"sh\",\"-c\",\"cat; echo end >&2\"],\"stdin\":\"eA==\","
        "\"eof\":true}\n");
    c.Send("{\"op\":\"stdin\",\"stdin\":\"eQ==\"}\n");
    // The two streams are read apart, so their chunks may come in either order.
    std::set<std::string> data = {c.Line(), c.Line()};
    EXPECT_EQ(data,
              (std::set<std::string>{"{\"event\":\"data\",\"stream\":1,\"data\":\"eA==\"}",
                                     "{\"event\":\"data\",\"stream\":2,\"data\":\"ZW5kCg==\"}"}));
    EXPECT_EQ(c.Line(), "{\"event\":\"exit\",\"result\":\"ok\",\"peer\":\"mac1\"}");
  }
  // A refusal is the peer's error text; a run past its limit is "timeout".
  {
    Client c(server_->listenPath());
    EXPECT_EQ(c.Call("{\"op\":\"zuri-run\",\"argv\":[\"ls\"],\"eof\":true}"),
              "{\"event\":\"exit\",\"result\":\"ok\",\"peer\":\"mac1\",\"exit_code\":126,"
              "\"error\":\"\\\"ls\\\" is not in this machine's exec allowlist (sh)\"}");
  }
  {
    Client c(server_->listenPath());
    EXPECT_EQ(c.Call("{\"op\":\"zuri-run\",\"argv\":[\"sh\",\"-c\",\"sleep 2\"],\"eof\":true,"
                     "\"timeout_ms\":200}"),
              "{\"event\":\"exit\",\"result\":\"timeout\"}");
  }
  {
    Client c(server_->listenPath());
    EXPECT_THAT(c.Call("{\"op\":\"zuri-run\",\"peer\":\"nobody\",\"argv\":[\"sh\"]}"),
                StartsWith("{\"event\":\"exit\",\"result\":\"offline\",\"message\":"));
  }

  // Forwards: start, list, a connection through it, stop.
  EXPECT_EQ(Call("{\"op\":\"forward-list\"}"), "{\"ok\":true,\"data\":null}");
  EXPECT_EQ(Call("{\"op\":\"forward-start\",\"port\":9222}"),
            "{\"ok\":false,\"error\":\"port 9222 is not in mac1's forward allowlist [" +
                std::to_string(port) + "]\"}");
  base::Json started = Data(fmt::format("{{\"op\":\"forward-start\",\"port\":{}}}", port));
  EXPECT_EQ(Keys(started), (std::vector<std::string>{"local", "peer", "port", "result"}));
  EXPECT_EQ(started["peer"], "mac1");
  EXPECT_EQ(started["port"], port);
  EXPECT_EQ(started["result"], "ok");
  std::string local = started["local"];
  std::unique_ptr<base::Conn> served;  // kept open while the list is read
  std::thread echo([&] {
    auto c = (*svc)->Accept();
    if (!c.ok()) return;
    served = std::move(*c);
    char buf[64];
    auto n = served->Read(buf, sizeof buf);
    if (n.ok()) (void)served->WriteAll(std::string_view(buf, *n));
  });
  auto conn = base::DialTCP(base::Context::Background(), local, 2s);
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->WriteAll("hi"));
  char buf[2];
  ASSERT_FALSE((*conn)->ReadFull(buf, 2));
  EXPECT_EQ(std::string(buf, 2), "hi");
  echo.join();
  EXPECT_EQ(Data("{\"op\":\"forward-list\"}").dump(),
            fmt::format("[{{\"peer\":\"mac1\",\"port\":{},\"local\":\"{}\",\"connections\":1}}]",
                        port, local));
  EXPECT_EQ(Data(fmt::format("{{\"op\":\"forward-stop\",\"port\":{}}}", port)).dump(),
            "{\"stopped\":true}");
  EXPECT_EQ(Data(fmt::format("{{\"op\":\"forward-stop\",\"port\":{}}}", port)).dump(),
            "{\"stopped\":false}");
}

}  // namespace
}  // namespace velbrook::ctl
