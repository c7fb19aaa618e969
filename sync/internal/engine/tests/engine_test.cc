#include "sync/internal/engine/engine.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "sync/internal/engine/memory.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/engine/tests/testutil.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EngineHelpersTest, ShortSocketPath) {
  std::string p96 = "/" + std::string(95, 'a');
  std::string p97 = "/" + std::string(96, 'a');
  EXPECT_EQ(ShortSocketPath(p96, "ctl"), p96);
  std::string s = ShortSocketPath(p97, "git");
  ASSERT_EQ(s.size(), std::string("/tmp/vlsync-git-").size() + 12 + 5) << s;
  EXPECT_TRUE(s.starts_with("/tmp/vlsync-git-")) << s;
  EXPECT_TRUE(s.ends_with(".sock")) << s;
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 16), s.size() - 5) << s;
  EXPECT_EQ(ShortSocketPath(p97, "git"), s);
  EXPECT_NE(ShortSocketPath(p97 + "b", "git"), s);
}

TEST(EngineHelpersTest, HomeRelAndHexShort) {
  std::string home = HomeDir();
  if (!home.empty()) {
    EXPECT_EQ(homeRel(home), "~");
    EXPECT_EQ(homeRel(home + "/"), "~");
    EXPECT_EQ(homeRel(home + "/src/x"), "~/src/x");
    EXPECT_EQ(homeRel(home + "/a/../b"), "~/b");
    EXPECT_EQ(homeRel(home + "x"), "");
  }
  EXPECT_EQ(hexShort(""), "-");
  EXPECT_EQ(hexShort(std::string(32, '\xab')), "abababababab");
  EXPECT_EQ(hexShort("\x01\x02"), "0102");
}

TEST(EngineHelpersTest, KnownEdgesAndBackoff) {
  std::string known;
  for (const char* d : {"e1", "e2", "e1"}) known = addKnownEdge(known, d);
  EXPECT_EQ(known, "e1,e2");
  EXPECT_EQ(addKnownEdge("e10", "e1"), "e10,e1");
  EXPECT_EQ(addKnownEdge("e1,e10", "e1"), "e1,e10");

  std::vector<base::Duration> waits;
  base::Duration d = kDialBackoffStart;
  for (int i = 0; i < 9; ++i) {
    waits.push_back(d);
    d = nextBackoff(d);
  }
  EXPECT_EQ(waits, (std::vector<base::Duration>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms,
                                                6400ms, 6400ms}));
}

TEST(MemoryLimiterTest, ReleasesNearTheLimit) {
  int64_t rss = 0;
  int released = 0;
  MemoryLimiter m(1000, MemoryPlatform{[&] { return rss; }, [&] { ++released; }});
  for (int64_t r : {0, 899, 900, 5000}) {
    rss = r;
    m.Check();
  }
  EXPECT_EQ(released, 2);
  EXPECT_GT(ResidentBytes(), 0);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("engine-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tree");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Config Base(std::string device, std::string role, std::string state) {
    Config c;
    c.DeviceID = std::move(device);
    c.SyncGroup = "g";
    c.Role = std::move(role);
    c.PairSecret = "secret";
    c.StateDir = (dir_ / state).string();
    c.NoWatch = true;
    c.Logger = base::Logger([this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_ += l;
    });
    return c;
  }

  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // A started hub on loopback ports and the addresses it logged.
  std::unique_ptr<Engine> StartHub(std::string& hot, std::string& bulk) {
    Config hc = Base("hub", "hub", "hub");
    hc.ListenHot = "127.0.0.1:0";
    hc.ListenBulk = "127.0.0.1:0";
    auto hub = Engine::New(hc);
    if (!hub.ok() || (*hub)->Start(base::Context::Background())) return nullptr;
    std::string log = Log();
    size_t at = log.find("msg=listening hot=127.0.0.1:");
    if (at == std::string::npos) return nullptr;
    auto field = [&](const char* key) {
      size_t b = log.find(key, at) + strlen(key);
      return log.substr(b, log.find_first_of(" \n", b) - b);
    };
    hot = field("hot=");
    bulk = field("bulk=");
    return std::move(*hub);
  }

  fs::path dir_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(EngineTest, NewRejectsRelativeRootsAndAppliesDefaults) {
  Config c = Base("d", "", "st");
  c.Roots = {{"r1", (dir_ / "tree").string(), {}, {}}, {"r2", "src", {}, {}}};
  auto bad = Engine::New(c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "root r2: path must be absolute");

  c.Roots.pop_back();
  auto e = Engine::New(c);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->cfg().Debounce, 15ms);
  EXPECT_EQ((*e)->cfg().InlineLimit, 262144);
  EXPECT_EQ(fs::status(dir_ / "st").permissions() & fs::perms::all, fs::perms::owner_all);
  auto m = (*e)->RootForAbsPath((dir_ / "tree").string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rel, ".");
}

TEST_F(EngineTest, RootForAbsPath) {
  Config c = Base("d", "", "st");
  fs::create_directories(dir_ / "a/b");
  std::string ab = (dir_ / "a/b").string();
  c.Roots = {{"r", ab, {}, {}}};
  auto e = Engine::New(c);
  ASSERT_TRUE(e.ok());
  struct Case {
    std::string path;
    std::optional<std::string> rel;
  };
  const Case cases[] = {
      {ab, "."},
      {ab + "/", "."},
      {ab + "/c/../d", "d"},
      {ab + "//c/./e/", "c/e"},
      {ab + "c", std::nullopt},
      {(dir_ / "a").string(), std::nullopt},
  };
  for (const Case& k : cases) {
    auto m = (*e)->RootForAbsPath(k.path);
    EXPECT_EQ(m ? std::optional<std::string>(m->rel) : std::nullopt, k.rel) << k.path;
  }
}

TEST_F(EngineTest, TraceKeepsTheNewest200Lines) {
  Config c = Base("d", "", "st");
  c.Trace = true;
  auto e = Engine::New(c);
  ASSERT_TRUE(e.ok());
  for (int i = 0; i < 201; ++i) (*e)->trace("a/b", "line {}", i);
  auto lines = (*e)->traceLines("a/b");
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_TRUE(lines.front().ends_with(" line 1")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with(" line 200")) << lines.back();
  EXPECT_EQ(lines.back()[2], ':');

  c.Trace = false;
  c.StateDir = (dir_ / "st2").string();
  auto off = Engine::New(c);
  ASSERT_TRUE(off.ok());
  (*off)->trace("k", "x");
  EXPECT_TRUE((*off)->traceLines("k").empty());
}

TEST_F(EngineTest, UncleanAfterAnEndWithoutStop) {
  Config c = Base("d", "", "st");
  c.Roots = {{"r", (dir_ / "tree").string(), {}, {}}};
  auto run = [&](bool stop) {
    auto e = Engine::New(c);
    EXPECT_TRUE(e.ok());
    EXPECT_FALSE((*e)->Start(base::Context::Background()));
    bool unclean = (*e)->previousRunUnclean();
    auto r = (*e)->rootByID("r");
    r->call([] {});  // the initial work has run
    EXPECT_EQ(r->recoveredReceipts(), unclean);
    if (stop) (*e)->Stop();
    return unclean;  // without Stop the destructor ends it uncleanly
  };
  EXPECT_FALSE(run(true));   // fresh state folder
  EXPECT_FALSE(run(false));  // after a clean stop
  EXPECT_TRUE(run(true));    // after an end without Stop
  EXPECT_FALSE(run(true));
}

// Runs one statement on the index file through a connection of its own, as another
// program could.
void ExecOn(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 10000);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(h);
}

// Status reads a root's entry count at once the first time, then serves the cached
// count and refreshes it in the background once it is more than 30 s old on the
// engine's wall clock. A failed read keeps the count and still waits 30 s.
TEST_F(EngineTest, StatusRefreshesEntryCountsAndKeepsThemOverAFailedRead) {
  std::atomic<int64_t> now = NowNS();
  auto advance = [&](base::Duration d) {
    now += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  };
  Config c = Base("d", "", "st");
  c.Roots = {{"r", (dir_ / "tree").string(), {}, {}}};
  c.WallNowNS = [&] { return now.load(); };
  auto made = Engine::New(c);
  ASSERT_TRUE(made.ok());
  Engine& e = **made;
  std::mutex mu;
  std::condition_variable cv;
  int refreshes = 0;
  e.countRefreshed = [&](const std::string& id) {
    EXPECT_EQ(id, "r");
    std::lock_guard lock(mu);
    refreshes++;
    cv.notify_all();
  };
  auto refreshed = [&](int n, base::Duration wait) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, wait, [&] { return refreshes >= n; });
  };
  ASSERT_FALSE(e.Start(base::Context::Background()));
  // The initial scan of the empty tree would drop the entries put below.
  ASSERT_TRUE(WaitUntil([&] { return Log().find("initial scan complete") != std::string::npos; }));
  auto entries = [&] { return e.Status().Roots.at(0).Entries; };
  auto put = [&](const char* path) {
    index::Entry en{"r", path, index::Kind::kFile, false, 3, 1, "h", "h", ""};
    ASSERT_FALSE(e.db().PutEntry(&en));
  };

  put("a.txt");
  EXPECT_EQ(entries(), 1);
  put("b.txt");
  advance(30s);
  EXPECT_EQ(entries(), 1);  // not older than 30 s yet
  advance(1s);
  // The refresh runs behind the answer, which may or may not see it.
  EXPECT_GE(entries(), 1);
  ASSERT_TRUE(refreshed(1, 30s));
  EXPECT_EQ(entries(), 2);

  // The count cannot be read while the table is away.
  put("c.txt");
  const fs::path file = dir_ / "st" / "state.db";
  ExecOn(file, "ALTER TABLE entries RENAME TO entries_away");
  advance(31s);
  EXPECT_EQ(entries(), 2);
  ASSERT_TRUE(refreshed(2, 30s));
  EXPECT_EQ(entries(), 2);
  ExecOn(file, "ALTER TABLE entries_away RENAME TO entries");
  advance(29s);
  EXPECT_EQ(entries(), 2);
  EXPECT_FALSE(refreshed(3, 300ms)) << "a failed read must still count as the last refresh";
  advance(2s);
  EXPECT_GE(entries(), 2);
  ASSERT_TRUE(refreshed(3, 30s));
  EXPECT_EQ(entries(), 3);
  e.Stop();
}

TEST_F(EngineTest, RolesWithoutAddressesNeitherListenNorDial) {
  for (const char* role : {"hub", "zuri", "Hub"}) {
    SCOPED_TRACE(role);
    Config c = Base("d", role, std::string("st-") + role);
    if (std::string(role) == "Hub") {
      c.ListenHot = "127.0.0.1:0";
      c.ListenBulk = "127.0.0.1:0";
      c.PeerHot = "127.0.0.1:1";
      c.PeerBulk = "127.0.0.1:1";
    }
    auto e = Engine::New(c);
    ASSERT_TRUE(e.ok());
    ASSERT_FALSE((*e)->Start(base::Context::Background()));
    (*e)->Stop();
  }
  EXPECT_EQ(Log().find("listening"), std::string::npos);
  EXPECT_EQ(Log().find("dial failed"), std::string::npos);
}

// Whether the lane ends after the frames a session opens with (RootState per root,
// Ready, PeerInfo).
bool EndsAfterAnnouncement(transport::Conn& lane) {
  for (int i = 0; i < 16; ++i) {
    if (!lane.Recv().ok()) return true;
  }
  return false;
}

TEST_F(EngineTest, HubAdoptsEdgesAndReplacesASecondSession) {
  std::string hot, bulk;
  auto hub = StartHub(hot, bulk);
  ASSERT_TRUE(hub);

  auto dial = [&](const std::string& device) {
    transport::Authenticator a;
    a.self = {device, "g", "zuri", "", "secret"};
    auto s = transport::Dial(base::Context::Background(), hot, bulk, a, 5s);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::make_optional(std::move(*s)) : std::nullopt;
  };
  auto first = dial("e1");
  ASSERT_TRUE(WaitUntil([&] { return hub->Peers().size() == 1; }));
  auto old = hub->peerList().front();
  auto second = dial("e1");
  ASSERT_TRUE(WaitUntil([&] { return old->done().done(); }));
  auto peers = hub->peerList();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_NE(peers.front(), old);
  // The displaced session's lanes were closed by the hub, after its announcement.
  EXPECT_TRUE(EndsAfterAnnouncement(*first->hot));

  auto e2 = dial("e2");
  ASSERT_TRUE(WaitUntil([&] { return hub->Peers().size() == 2; }));
  auto e10 = dial("e10");
  // known_edges is written after the peer enters the table.
  EXPECT_TRUE(WaitUntil([&] { return hub->db().GetMeta("known_edges") == "e1,e2,e10"; }))
      << hub->db().GetMeta("known_edges").value_or("(none)");
  hub->Stop();
  EXPECT_TRUE(EndsAfterAnnouncement(*second->hot));  // Stop closed every session
}

TEST_F(EngineTest, EdgeRedialsAtOnceAfterALostSession) {
  std::string hot, bulk;
  auto hub = StartHub(hot, bulk);
  ASSERT_TRUE(hub);

  Config ec = Base("e1", "zuri", "edge");
  ec.PeerHot = hot;
  ec.PeerBulk = bulk;
  auto edge = Engine::New(ec);
  ASSERT_TRUE(edge.ok());
  ASSERT_FALSE((*edge)->Start(base::Context::Background()));
  ASSERT_TRUE(WaitUntil([&] { return hub->Peers().size() == 1; }));
  auto first = hub->peerList().front();
  first->close();  // the hub ends the session; the edge dials again without waiting
  ASSERT_TRUE(WaitUntil([&] {
    auto p = hub->peerList();
    return p.size() == 1 && p.front() != first;
  }));
  EXPECT_EQ(Log().find("dial failed"), std::string::npos);
  (*edge)->Stop();
  hub->Stop();
}

}  // namespace
}  // namespace velbrook::engine
