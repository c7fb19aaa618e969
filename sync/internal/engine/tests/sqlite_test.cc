// SQLite replication against real engines and real databases: a second process
// (sqlite_child) writes and holds the databases, the engines snapshot, journal, serve
// and install them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/format.h"
#include "base/process.h"
#include "sync/internal/engine/codec.h"
#include "sync/internal/engine/tests/remote_fixture.h"
#include "sync/internal/engine/tests/sqlite_driver.h"
#include "sync/internal/engine/tests/testpeer.h"
#include "sync/internal/engine/tests/testutil.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remotetest::Device;
using testpeer::TempDir;
using testpeer::TestHub;
using testpeer::TestPeer;
using transport::Kind;

// The contents of the database file name and its side files in dir, by name.
std::map<std::string, std::string> DatabaseFiles(const fs::path& dir, const std::string& name) {
  std::map<std::string, std::string> out;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (auto data = ReadIfPresent(dir / (name + suffix))) out[name + suffix] = *data;
  }
  return out;
}

// Names of the writer's temporary files anywhere below dir.
std::vector<std::string> Temps(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(apply::kTempPrefix)) out.push_back(name);
  }
  return out;
}

// The rows of table t of the database at path after an integrity check; none when the
// file is no sound database.
std::optional<int64_t> CheckedRows(const std::string& path) {
  sqlite3* db = nullptr;
  std::optional<int64_t> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    auto one = [&](const char* sql) -> std::optional<std::string> {
      sqlite3_stmt* st = nullptr;
      std::optional<std::string> v;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW) {
        v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
      return v;
    };
    if (one("PRAGMA integrity_check") == "ok") {
      if (auto n = one("SELECT count(*) FROM t")) out = std::stoll(*n);
    }
  }
  sqlite3_close(db);
  return out;
}

// A database with n rows in t, made in this process at path; returns its bytes.
std::string MakeDatabase(const fs::path& path, int n) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = "CREATE TABLE t(v);";
  for (int i = 0; i < n; ++i) sql += fmt::format("INSERT INTO t(v) VALUES({});", i);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  return *ReadIfPresent(path);
}

// The test program that uses a database from a process of its own.
class Child : public SQLiteDriver {
 public:
  explicit Child(const std::string& db) : SQLiteDriver(SQLITE_CHILD, db) {
    EXPECT_TRUE(started());
    EXPECT_EQ(Do("open"), "ok");
  }
};

std::vector<index::Record> RecordsOf(index::DB& db, const std::string& path) {
  std::vector<index::Record> out;
  auto all = db.RecordsAfter("r", 0, 100000);
  if (!all.ok()) return out;
  for (auto& rec : *all) {
    if (rec.Path == path) out.push_back(std::move(rec));
  }
  return out;
}

wire::Change SnapshotChange(uint64_t seq, const std::string& path, const std::string& bytes,
                            const std::string& base) {
  wire::Change ch = remotetest::fileChange(seq, path, bytes, base);
  ch.set_origin("sqlite");
  return ch;
}

// Journals a snapshot of rel now, as the end of a quiet period would, and returns the
// record.
std::optional<index::Record> SnapshotNow(Device& d, const std::string& rel) {
  size_t before = RecordsOf(d.db(), rel).size();
  d.onActor([&] { d.r().snapshotSQLite(rel); });
  if (!WaitUntil([&] { return RecordsOf(d.db(), rel).size() > before; })) return std::nullopt;
  return RecordsOf(d.db(), rel).back();
}

bool SnapshotIdle(Device& d, const std::string& rel) {
  return WaitUntil([&] {
    return d.onActor([&] {
      const sqliteState* st = d.r().sqliteStateOf(rel);
      return st && !st->snapshotting;
    });
  });
}

// A peer's snapshot meets the database here: installed only while no program has it
// open, and never over a write in progress.
TEST(SQLiteApplyTest, IncomingSnapshotIsInstalledOnlyWithoutALocalWriter) {
  using Setup = std::function<void(Device&, std::unique_ptr<Child>&)>;
  auto withChild = [](std::vector<std::string> cmds) -> Setup {
    return [cmds](Device& d, std::unique_ptr<Child>& c) {
      c = std::make_unique<Child>((d.tree() / "app.db").string());
      for (const auto& cmd : cmds) ASSERT_EQ(c->Do(cmd), "ok") << cmd;
    };
  };
  const std::string wal = "exec PRAGMA journal_mode=WAL; CREATE TABLE t(v);";
  const std::string rollback = "exec PRAGMA journal_mode=DELETE; CREATE TABLE t(v);";
  const std::string begin = "exec BEGIN IMMEDIATE; INSERT INTO t(v) VALUES(1);";
  struct Case {
    const char* name;
    Setup setup;
    bool installed;
    int64_t preservedRows;  // rows of the kept old database; -1: nothing kept
    const char* origin = "sqlite";
  };
  const Case cases[] = {
      {"idle connection in WAL mode", withChild({wal, "rows 2 5 0"}), false, -1},
      // Database content is guarded whatever the peer's record says it is.
      {"idle connection, database sent as a plain file", withChild({wal, "rows 2 5 0"}), false, -1,
       "local"},
      {"write transaction in WAL mode", withChild({wal, "rows 2 5 0", begin}), false, -1},
      {"write transaction with a rollback journal", withChild({rollback, "rows 2 5 0", begin}),
       false, -1},
      {"own snapshot journaled moments ago",
       [&](Device& d, std::unique_ptr<Child>& c) {
         withChild({rollback, "rows 2 5 0", "close"})(d, c);
         auto rec = SnapshotNow(d, "app.db");
         ASSERT_TRUE(rec);
         // The peer acknowledged it, so its next snapshot builds on this one.
         d.onActor([&] { ASSERT_FALSE(d.db().SetAncestor("r", "app.db", rec->Hash)); });
       },
       false, -1},
      {"writer crashed with its log unmerged",
       [&](Device& d, std::unique_ptr<Child>& c) {
         withChild({wal, "exec PRAGMA wal_autocheckpoint=0;", "rows 3 5 0"})(d, c);
         c->Kill();
         ASSERT_TRUE(fs::exists(d.tree() / "app.db-wal"));
       },
       true, 15},
      {"no database here",
       [](Device& d, std::unique_ptr<Child>&) {
         for (const char* side : {"app.db-wal", "app.db-shm", "app.db-journal"}) {
           d.write(side, "stale side file of an earlier database");
         }
       },
       true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d("zuri");
    remotetest::FarEnd far;
    auto p = d.connect("laptop", "hub", &far);
    std::unique_ptr<Child> child;
    c.setup(d, child);
    if (HasFatalFailure()) return;

    std::string localHash;
    if (d.exists("app.db")) {
      if (auto en = d.entry("app.db")) {
        localHash = en->Hash;
      } else {
        localHash = hash::Sum(*d.read("app.db"));
        d.indexFile("app.db", localHash);
      }
    }
    const auto before = DatabaseFiles(d.tree(), "app.db");
    const std::string theirs = MakeDatabase(d.dir() / "theirs.db", 7);
    wire::Change ch = SnapshotChange(1, "app.db", theirs, localHash);
    ch.set_origin(c.origin);
    std::string out = d.onActor([&] { return d.r().reconcile(p, ch); });
    EXPECT_TRUE(Temps(d.tree()).empty());

    if (!c.installed) {
      EXPECT_EQ(out, "app.db");
      EXPECT_NE(d.log().find("database has a local writer; keeping ours and recording a conflict"),
                std::string::npos);
      auto conflict = d.openConflict("app.db");
      ASSERT_TRUE(conflict);
      EXPECT_EQ(conflict->Kind, "sqlite-writer");
      EXPECT_EQ(conflict->AHash, localHash);
      EXPECT_EQ(conflict->BHash, ch.hash());
      EXPECT_EQ(conflict->BDevice, "laptop");
      EXPECT_EQ(DatabaseFiles(d.tree(), "app.db"), before);
      EXPECT_EQ(d.entry("app.db")->Hash, localHash);
      EXPECT_FALSE(d.onActor([&] { return d.r().snapshotPath(ch.hash()); }));
      // The program here goes on undisturbed.
      if (child) {
        std::string n = child->Do("count");
        EXPECT_TRUE(n.starts_with("ok ") || n == "err not open") << n;
      }
      continue;
    }

    EXPECT_EQ(out, "");
    EXPECT_EQ(d.read("app.db"), theirs);
    EXPECT_EQ(CheckedRows((d.tree() / "app.db").string()), 7);
    for (const char* side : {"app.db-wal", "app.db-shm", "app.db-journal"}) {
      EXPECT_FALSE(d.exists(side)) << side;
    }
    auto en = d.entry("app.db");
    ASSERT_TRUE(en);
    EXPECT_EQ(en->Hash, ch.hash());
    EXPECT_EQ(en->Ancestor, ch.hash());
    EXPECT_FALSE(d.openConflict("app.db"));
    auto kept = d.onActor([&] { return d.r().snapshotPath(ch.hash()); });
    ASSERT_TRUE(kept);
    EXPECT_EQ(ReadIfPresent(*kept), theirs);
    // The write's own file events start no snapshot.
    EXPECT_TRUE(d.onActor([&] {
      d.r().onSQLiteEvent("app.db");
      const sqliteState* st = d.r().sqliteStateOf("app.db");
      return st && st->timer == 0 && st->sig == d.r().sqliteSig("app.db");
    }));

    if (c.preservedRows >= 0) {
      // The replaced database is kept whole, its log included.
      std::vector<std::string> versions;
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2((d.dir() / "state" / "state.db").c_str(), &db, SQLITE_OPEN_READONLY,
                                nullptr),
                SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(
          sqlite3_prepare_v2(
              db, "SELECT hash FROM versions WHERE path = 'app.db' AND reason = 'overwritten'", -1,
              &st, nullptr),
          SQLITE_OK);
      while (sqlite3_step(st) == SQLITE_ROW) {
        versions.emplace_back(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                              static_cast<size_t>(sqlite3_column_bytes(st, 0)));
      }
      sqlite3_finalize(st);
      sqlite3_close(db);
      ASSERT_EQ(versions.size(), 1u);
      auto old = d.engine().vstore().Get(versions[0]);
      ASSERT_TRUE(old.ok());
      Write(d.dir() / "old.db", *old);
      EXPECT_EQ(CheckedRows((d.dir() / "old.db").string()), c.preservedRows);
    }
  }
}

// Snapshots are named by content; a new one retires the oldest beyond four files, but
// never the one that is current.
TEST(SQLiteSnapshotTest, FifthSnapshotRetiresTheOldestButNeverTheCurrent) {
  Device d("zuri");
  Child c((d.tree() / "app.db").string());
  ASSERT_EQ(c.Do("exec CREATE TABLE t(v); INSERT INTO t(v) VALUES(0);"), "ok");
  auto files = [&] {
    std::set<std::string> out;
    std::string dir = d.onActor([&] { return d.r().snapshotDir(); });
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  std::map<int, std::string> name;  // content version to snapshot file name
  auto snapshot = [&](int v) {
    EXPECT_EQ(c.Do(fmt::format("exec UPDATE t SET v = {};", v)), "ok");
    d.onActor([&] { d.r().snapshotSQLite("app.db"); });
    EXPECT_TRUE(SnapshotIdle(d, "app.db"));
    std::string cur = d.onActor([&] { return d.r().sqliteStateOf("app.db")->snapshot; });
    std::string base = fs::path(cur).filename().string();
    if (name.count(v)) {
      EXPECT_EQ(name[v], base) << "same content, same file";
    }
    name[v] = base;
  };
  for (int v = 1; v <= 4; ++v) snapshot(v);
  EXPECT_EQ(files(), (std::set<std::string>{name[1], name[2], name[3], name[4]}));
  snapshot(5);
  EXPECT_EQ(files(), (std::set<std::string>{name[2], name[3], name[4], name[5]}));
  // Back to the content of the oldest kept file: it becomes current and stays.
  snapshot(2);
  EXPECT_EQ(files(), (std::set<std::string>{name[2], name[3], name[4], name[5]}));
  snapshot(6);
  EXPECT_EQ(files(), (std::set<std::string>{name[2], name[4], name[5], name[6]}));
  for (const auto& [v, file] : name) {
    if (!files().count(file)) continue;
    auto rows = CheckedRows(d.onActor([&] { return d.r().snapshotDir(); }) + "/" + file);
    EXPECT_EQ(rows, 1) << file;
  }
  // Each journaled snapshot is served by its hash.
  for (const auto& rec : RecordsOf(d.db(), "app.db")) {
    EXPECT_EQ(rec.Origin, "sqlite");
    bool kept = files().count(base::FormatHex(rec.Hash) + ".db") > 0;
    EXPECT_EQ(d.onActor([&] { return d.r().snapshotPath(rec.Hash).has_value(); }), kept);
  }
}

TEST(SQLiteSnapshotTest, UnchangedDatabaseJournalsNothingAndDeletionIsJournaled) {
  Device d("zuri");
  {
    Child c((d.tree() / "app.db").string());
    ASSERT_EQ(c.Do("exec CREATE TABLE t(v); INSERT INTO t(v) VALUES(1);"), "ok");
  }
  auto rec = SnapshotNow(d, "app.db");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Op, index::Op::kPut);
  EXPECT_EQ(rec->Origin, "sqlite");
  auto snap = d.onActor([&] { return d.r().snapshotPath(rec->Hash); });
  ASSERT_TRUE(snap);
  EXPECT_EQ(hash::Sum(*ReadIfPresent(*snap)), rec->Hash);
  EXPECT_EQ(rec->Size, static_cast<int64_t>(fs::file_size(*snap)));
  auto en = d.entry("app.db");
  ASSERT_TRUE(en);
  EXPECT_EQ(en->Hash, rec->Hash);

  // The same content again: a snapshot runs, nothing is journaled.
  d.onActor([&] { d.r().snapshotSQLite("app.db"); });
  ASSERT_TRUE(SnapshotIdle(d, "app.db"));
  EXPECT_EQ(RecordsOf(d.db(), "app.db").size(), 1u);

  // A late event of the log after the database is gone: the quiet period ends with the
  // deletion journaled and the state forgotten.
  fs::remove(d.tree() / "app.db");
  d.onActor([&] { d.r().onSQLiteEvent("app.db-wal"); });
  ASSERT_TRUE(WaitUntil([&] {
    auto recs = RecordsOf(d.db(), "app.db");
    return recs.size() == 2 && recs.back().Op == index::Op::kDelete;
  }));
  EXPECT_FALSE(d.entry("app.db"));
  EXPECT_TRUE(WaitUntil([&] { return d.onActor([&] { return !d.r().sqliteStateOf("app.db"); }); }));
}

// Without any file event, the poll notices a database whose log changed.
TEST(SQLiteSnapshotTest, PollNoticesLogChangesWithoutEvents) {
  Device d("zuri");  // no watcher
  Child c((d.tree() / "app.db").string());
  ASSERT_EQ(c.Do("exec PRAGMA journal_mode=WAL; CREATE TABLE t(v);"), "ok");
  ASSERT_EQ(c.Do("rows 1 3 0"), "ok");
  d.onActor([&] { d.r().onSQLiteEvent("app.db"); });
  ASSERT_TRUE(WaitUntil([&] { return RecordsOf(d.db(), "app.db").size() == 1; }));
  ASSERT_TRUE(SnapshotIdle(d, "app.db"));

  ASSERT_EQ(c.Do("rows 1 3 0"), "ok");  // the log grows; nobody reports it
  ASSERT_TRUE(WaitUntil([&] { return RecordsOf(d.db(), "app.db").size() == 2; }));
  auto recs = RecordsOf(d.db(), "app.db");
  EXPECT_NE(recs[0].Hash, recs[1].Hash);
  auto snap = d.onActor([&] { return d.r().snapshotPath(recs[1].Hash); });
  ASSERT_TRUE(snap);
  EXPECT_EQ(CheckedRows(*snap), 6);
  const sqliteState st = d.onActor([&] { return *d.r().sqliteStateOf("app.db"); });
  EXPECT_NE(st.poll, 0u);
  EXPECT_GT(st.pollUntil, base::Clock::now() + 590s);
}

// Database names are file names: characters that mean something in a URI select
// nothing else.
TEST(SQLiteSnapshotTest, NamesWithURICharactersAreFileNames) {
  Device d("zuri");
  const std::string rel = "a?mode=rw#x.db";
  const std::string abs = (d.tree() / rel).string();
  Child c(abs);
  ASSERT_EQ(c.Do("exec CREATE TABLE t(v); INSERT INTO t(v) VALUES(1), (2);"), "ok");
  auto rec = SnapshotNow(d, rel);
  ASSERT_TRUE(rec);
  auto snap = d.onActor([&] { return d.r().snapshotPath(rec->Hash); });
  ASSERT_TRUE(snap);
  EXPECT_EQ(CheckedRows(*snap), 2);
  EXPECT_FALSE(sqliteHasWriter(abs));
  ASSERT_EQ(c.Do("exec BEGIN IMMEDIATE; INSERT INTO t(v) VALUES(3);"), "ok");
  EXPECT_TRUE(sqliteHasWriter(abs));
  EXPECT_TRUE(sqliteOpenElsewhere(abs));  // its rollback journal
  ASSERT_EQ(c.Do("exec COMMIT;"), "ok");
  EXPECT_FALSE(sqliteHasWriter(abs));
  EXPECT_FALSE(fs::exists(d.tree() / "a"));
  EXPECT_EQ(vacuumInto((d.tree() / "missing.db").string(), (d.dir() / "out.db").string())
                .message()
                .starts_with("open "),
            true);
  EXPECT_FALSE(fs::exists(d.tree() / "missing.db"));
}

// A live database under the watcher: debounced snapshots, journaled and served as
// consistent copies; its side files are never journaled.
TEST(SQLiteHubTest, WritesForThreeSecondsJournalOneSnapshotServedFromTheCopy) {
  TempDir dir;
  const std::string tree = dir.mkdir("tree");
  Config cfg;
  cfg.StateDir = dir.path("hub");
  cfg.Roots = {{"r", tree, {}, {}}};
  auto h = TestHub::Start(std::move(cfg));
  ASSERT_TRUE(h.ok()) << h.error();
  TestHub& hub = **h;
  auto edge = TestPeer::Dial(hub, "edge");
  ASSERT_TRUE(edge.ok()) << edge.error();
  TestPeer& peer = **edge;
  ASSERT_TRUE(peer.announcement());
  ASSERT_FALSE(peer.send(Kind::kRootState, TestPeer::rootState("r", tree)));
  ASSERT_FALSE(peer.send(Kind::kReady, wire::Ping()));
  ASSERT_TRUE(peer.sync());

  index::DB& db = hub.engine().db();
  auto r = hub.engine().rootByID("r");
  const std::string abs = tree + "/app.db";
  Child c(abs);
  ASSERT_EQ(c.Do("exec PRAGMA journal_mode=WAL; CREATE TABLE t(v);"), "ok");
  ASSERT_EQ(c.Do("rows 30 10 100"), "ok");  // 3 s of writes, 100 ms apart
  auto done = [&] {
    auto recs = RecordsOf(db, "app.db");
    if (recs.empty()) return false;
    auto snap = r->snapshotPath(recs.back().Hash);
    return snap && CheckedRows(*snap) == 300;
  };
  ASSERT_TRUE(WaitUntil(done));
  std::this_thread::sleep_for(1500ms);  // room for a snapshot that should not come

  auto recs = RecordsOf(db, "app.db");
  const size_t journaled = recs.size();
  // The file is empty until SQLite writes its header; a look in between journals that
  // empty file like any other.
  while (!recs.empty() && recs.front().Origin == "local" && recs.front().Size == 0) {
    recs.erase(recs.begin());
  }
  EXPECT_GE(recs.size(), 1u);
  EXPECT_LE(recs.size(), 2u);
  EXPECT_LE(hub.countLog("sqlite snapshot start"), 2);
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].Op, index::Op::kPut);
    EXPECT_EQ(recs[i].Origin, "sqlite");
    if (i > 0) {
      EXPECT_NE(recs[i].Hash, recs[i - 1].Hash);
    }
    // Every copy holds whole transactions only.
    if (auto snap = r->snapshotPath(recs[i].Hash)) {
      auto rows = CheckedRows(*snap);
      ASSERT_TRUE(rows);
      EXPECT_EQ(*rows % 10, 0);
    }
  }
  auto all = db.RecordsAfter("r", 0, 1000);
  ASSERT_TRUE(all.ok());
  for (const auto& rec : *all) EXPECT_EQ(rec.Path, "app.db");
  const index::Record last = recs.back();
  // The live file is not what was journaled, so the content below came from the copy.
  EXPECT_NE(hash::Sum(*ReadIfPresent(abs)), last.Hash);

  // The sender carries the snapshot inline.
  std::optional<wire::Change> sent;
  while (auto ch = peer.waitFor<wire::Change>(Kind::kChange, 10s)) {
    if (ch->seq() == last.Seq) {
      sent = ch;
      break;
    }
  }
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->origin(), "sqlite");
  std::string content = sent->inline_content();
  if (sent->zstd()) content = *decompress(content);
  EXPECT_EQ(hash::Sum(content), last.Hash);

  // A content request by hash is answered from the copy too.
  wire::ContentRequest req;
  req.set_id(77);
  req.set_root_id("r");
  req.set_path("app.db");
  req.set_hash(last.Hash);
  ASSERT_FALSE(peer.sendBulk(Kind::kContentRequest, req));
  std::string served;
  for (;;) {
    auto d = peer.waitFor<wire::ContentData>(Kind::kContentData, 10s, true);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->error(), "");
    served += d->zstd() ? *decompress(d->data()) : d->data();
    if (d->last()) break;
  }
  EXPECT_EQ(hash::Sum(served), last.Hash);

  // Touching only the shared-memory file starts nothing.
  const int starts = hub.countLog("sqlite snapshot start");
  ASSERT_EQ(::utimensat(AT_FDCWD, (abs + "-shm").c_str(), nullptr, 0), 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(hub.countLog("sqlite snapshot start"), starts);
  EXPECT_EQ(RecordsOf(db, "app.db").size(), journaled);
}

// Databases of equal content share one snapshot file. It stays while any of them still
// names it, and when it is gone all the same, a peer that needs it gets a fresh copy.
TEST(SQLiteHubTest, SharedSnapshotOutlivesTheOtherDatabasesChanges) {
  TempDir dir;
  const std::string tree = dir.mkdir("tree");
  MakeDatabase(tree + "/a.db", 3);
  MakeDatabase(tree + "/b.db", 3);
  auto h = TestHub::Start(testpeer::OneRootConfig(dir.path("hub"), tree));
  ASSERT_TRUE(h.ok()) << h.error();
  TestHub& hub = **h;
  index::DB& db = hub.engine().db();
  auto r = hub.engine().rootByID("r");
  // The hash of rel's newest snapshot record once it is not other.
  auto snapshotted = [&](const std::string& rel, const std::string& other) {
    r->call([&] { r->snapshotSQLite(rel); });
    std::string got;
    EXPECT_TRUE(WaitUntil([&] {
      auto recs = RecordsOf(db, rel);
      if (recs.empty() || recs.back().Origin != "sqlite" || recs.back().Hash == other) {
        return false;
      }
      got = recs.back().Hash;
      return true;
    }));
    return got;
  };
  const std::string shared = snapshotted("b.db", "");
  ASSERT_EQ(snapshotted("a.db", ""), shared);

  // Five changes to a.db retire its oldest files, the one b.db names among them.
  std::string last = shared;
  for (int v = 1; v <= 5; ++v) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((tree + "/a.db").c_str(), &conn), SQLITE_OK);
    sqlite3_busy_timeout(conn, 5000);  // a snapshot may be reading it
    ASSERT_EQ(sqlite3_exec(conn, fmt::format("UPDATE t SET v = {};", v).c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(conn);
    last = snapshotted("a.db", last);
  }
  EXPECT_TRUE(r->snapshotPath(shared));

  // Whoever reads b.db's snapshot gets it, inline or asked for by hash, also once its
  // file is gone.
  auto join = [&](const std::string& device) {
    auto joined = TestPeer::Join(hub, device, "r", tree);
    EXPECT_TRUE(joined.ok()) << joined.error();
    return joined.ok() ? std::move(*joined) : nullptr;
  };
  auto inlineOfB = [&](TestPeer& peer) {
    while (auto ch = peer.waitFor<wire::Change>(Kind::kChange)) {
      if (ch->path() != "b.db") continue;
      EXPECT_EQ(ch->hash(), shared);
      std::string content = ch->inline_content();
      return ch->zstd() ? decompress(content).value_or("") : content;
    }
    ADD_FAILURE() << "no change of b.db";
    return std::string();
  };
  auto served = [&](TestPeer& peer) {
    wire::ContentRequest req;
    req.set_id(7);
    req.set_root_id("r");
    req.set_path("b.db");
    req.set_hash(shared);
    EXPECT_FALSE(peer.sendBulk(Kind::kContentRequest, req));
    std::string out;
    while (auto d = peer.waitFor<wire::ContentData>(Kind::kContentData, testpeer::kWait, true)) {
      EXPECT_EQ(d->error(), "");
      out += d->zstd() ? decompress(d->data()).value_or("") : d->data();
      if (d->last()) break;
    }
    return out;
  };
  auto first = join("edge1");
  ASSERT_TRUE(first);
  EXPECT_EQ(hash::Sum(inlineOfB(*first)), shared);

  ASSERT_EQ(::unlink(r->snapshotPath(shared).value_or("").c_str()), 0);
  auto second = join("edge2");
  ASSERT_TRUE(second);
  EXPECT_EQ(hash::Sum(inlineOfB(*second)), shared);
  ASSERT_EQ(::unlink(r->snapshotPath(shared).value_or("").c_str()), 0);
  EXPECT_EQ(hash::Sum(served(*first)), shared);
}

// Two engines over a real session: the hub's database reaches the edge by a content
// fetch served from the hub's copy, and is installed there without a snapshot back.
TEST(SQLiteHubTest, DatabaseReplicatesToAnotherEngine) {
  TempDir dir;
  const std::string hubTree = dir.mkdir("hub-tree");
  const std::string edgeTree = dir.mkdir("edge-tree");
  Config hc;
  hc.StateDir = dir.path("hub");
  hc.Roots = {{"r", hubTree, {}, {}}};
  hc.InlineLimit = 1024;  // the database travels as fetched content
  hc.TestAllowPathMismatch = true;
  auto h = TestHub::Start(std::move(hc));
  ASSERT_TRUE(h.ok()) << h.error();
  TestHub& hub = **h;

  auto edgeLog = std::make_shared<std::string>();
  auto edgeMu = std::make_shared<std::mutex>();
  Config ec;
  ec.DeviceID = "edge";
  ec.SyncGroup = hub.cfg().SyncGroup;
  ec.Role = "zuri";
  ec.PairSecret = hub.cfg().PairSecret;
  ec.StateDir = dir.path("edge");
  ec.Roots = {{"r", edgeTree, {}, {}}};
  ec.PeerHot = hub.hotAddr();
  ec.PeerBulk = hub.bulkAddr();
  ec.TestAllowPathMismatch = true;
  ec.Trace = true;
  ec.Logger = base::Logger(
      [edgeLog, edgeMu](std::string_view l) {
        std::lock_guard lock(*edgeMu);
        *edgeLog += l;
      },
      base::LogLevel::kDebug);
  auto e = Engine::New(ec);
  ASSERT_TRUE(e.ok()) << e.error();
  Engine& edge = **e;
  ASSERT_FALSE(edge.Start(base::Context::Background()));

  {
    Child c(hubTree + "/app.db");
    ASSERT_EQ(c.Do("exec PRAGMA journal_mode=WAL; CREATE TABLE t(v);"), "ok");
    ASSERT_EQ(c.Do("rows 5 10 50"), "ok");
    const std::string target = edgeTree + "/app.db";
    ASSERT_TRUE(WaitUntil([&] { return CheckedRows(target) == 50; }));
    auto recs = RecordsOf(hub.engine().db(), "app.db");
    ASSERT_FALSE(recs.empty());
    const std::string& h = recs.back().Hash;
    ASSERT_TRUE(WaitUntil([&] {
      auto en = edge.db().GetEntry("r", "app.db");
      return en.ok() && *en && (*en)->Hash == h;
    }));
    EXPECT_EQ(hash::Sum(*ReadIfPresent(target)), h);
    // The copy kept for serving is renamed into place just after the entry's commit.
    EXPECT_TRUE(WaitUntil([&] { return edge.rootByID("r")->snapshotPath(h).has_value(); }));
    bool fetched = false;
    for (const auto& line : edge.traceLines("app.db")) {
      fetched = fetched || line.find("fetch done") != std::string::npos;
    }
    EXPECT_TRUE(fetched);
  }
  std::this_thread::sleep_for(2s);  // the install's file events settle
  EXPECT_TRUE(RecordsOf(edge.db(), "app.db").empty());
  {
    std::lock_guard lock(*edgeMu);
    EXPECT_EQ(edgeLog->find("sqlite snapshot start"), std::string::npos);
  }
  edge.Stop();
}

}  // namespace
}  // namespace velbrook::engine
