// The local change pipeline on real directories and a real state.db: single-path
// decisions, echoes, growing files, scans, renames, deletes, receipt recovery and the
// delete guard, plus the path from the real inotify watcher to the journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/local.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/engine/tests/remote_fixture.h"
#include "sync/internal/engine/tests/testpeer.h"
#include "sync/internal/engine/tests/testutil.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using index::Kind;
using index::Op;

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           fmt::format("local-{}-{}-{}", ::getpid(), info->test_suite_name(), info->name());
    fs::remove_all(dir_);
    tree_ = dir_ / "tree";
    fs::create_directories(tree_);
  }
  void TearDown() override {
    if (e_) e_->Stop();
    e_.reset();
    fs::remove_all(dir_);
  }

  Config Cfg(bool watch = false) {
    Config c;
    c.DeviceID = "dev";
    c.Role = "hub";
    c.StateDir = (dir_ / "state").string();
    c.Roots = {{"r", rootPath_.empty() ? tree_.string() : rootPath_, {}, {}}};
    c.NoWatch = !watch;
    c.Logger = base::Logger([this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_.append(l);
    });
    return c;
  }

  // Starts an engine and waits for its initial scan.
  void Start(bool watch = false) {
    auto e = Engine::New(Cfg(watch));
    ASSERT_TRUE(e.ok()) << e.error().message();
    e_ = std::move(*e);
    r_ = e_->rootByID("r");
    r_->hooks.gitDirEvent = [this](const std::string& rel) { gitEvents_.push_back(rel); };
    r_->hooks.sqliteChange = [this](const std::string& rel, const struct stat&) {
      sqliteEvents_.push_back(rel);
    };
    ASSERT_FALSE(e_->Start(base::Context::Background()));
    Scan(".");
  }

  void Run(std::function<void()> f) {
    r_->call([f = std::move(f)] { f(); });
  }
  void Scan(const std::string& rel) {
    auto done = std::make_shared<base::DoneSignal>();
    Run([this, rel, done] { r_->requestScan(rel, [done] { done->Raise(); }); });
    ASSERT_TRUE(done->WaitFor(60s));
  }
  void Local(const std::string& rel, bool movedIn = false) {
    Run([this, rel, movedIn] { r_->processLocal(rel, false, movedIn); });
  }

  std::vector<index::Record> Records() {
    auto recs = e_->db().RecordsAfter("r", seen_, 100000);
    EXPECT_TRUE(recs.ok());
    return recs.ok() ? *recs : std::vector<index::Record>{};
  }
  // The records appended since the last call.
  std::vector<index::Record> Take() {
    auto recs = Records();
    if (!recs.empty()) seen_ = recs.back().Seq;
    return recs;
  }
  std::optional<index::Entry> Entry(const std::string& rel) {
    auto e = e_->db().GetEntry("r", rel);
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : std::nullopt;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Summary in path order, for walks whose directories complete in any order.
  static std::string Sorted(std::vector<index::Record> recs) {
    std::sort(recs.begin(), recs.end(),
              [](const auto& a, const auto& b) { return a.Path < b.Path; });
    return Summary(recs);
  }
  static std::string Summary(const std::vector<index::Record>& recs) {
    std::string out;
    for (const auto& r : recs) {
      static const char* ops[] = {"PUT", "DELETE", "RENAME", "GIT"};
      out += fmt::format("{} {}{}{} k{};", ops[static_cast<int>(r.Op)], r.FromPath,
                         r.FromPath.empty() ? "" : ">", r.Path, static_cast<int>(r.Kind));
    }
    return out;
  }

  fs::path dir_, tree_;
  std::string rootPath_;
  std::unique_ptr<Engine> e_;
  std::shared_ptr<root> r_;
  uint64_t seen_ = 0;
  std::mutex mu_;
  std::string log_;
  std::vector<std::string> gitEvents_;  // written on the actor, read after a call
  std::vector<std::string> sqliteEvents_;
};

TEST_F(LocalTest, ProcessLocalOutcomes) {
  Start();
  // A new file.
  Write(tree_ / "a.txt", "hello");
  Local("a.txt");
  auto recs = Take();
  ASSERT_EQ(recs.size(), 1u);
  struct stat st;
  ASSERT_EQ(::lstat((tree_ / "a.txt").c_str(), &st), 0);
  const index::Record put = recs[0];
  EXPECT_EQ(put.Op, Op::kPut);
  EXPECT_EQ(put.Kind, Kind::kFile);
  EXPECT_EQ(put.Origin, "local");
  EXPECT_EQ(put.Hash, hash::Sum("hello"));
  EXPECT_EQ(put.Size, 5);
  EXPECT_EQ(put.MtimeNS, mtimeNS(st));
  EXPECT_FALSE(put.Executable);
  EXPECT_TRUE(put.Ancestor.empty());
  EXPECT_TRUE(put.FromPath.empty());
  auto entry = Entry("a.txt");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Placement, "present");
  EXPECT_EQ(entry->Hash, put.Hash);
  EXPECT_EQ(e_->Metrics.LocalChanges.load(), 1);
  // A recent small text file is kept as a merge base.
  EXPECT_TRUE(e_->vstore().Has(put.Hash));

  // A touch: no record, the entry follows the new time.
  SetMtime(tree_ / "a.txt", mtimeNS(st) - 5000000123);
  Local("a.txt");
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(Entry("a.txt")->MtimeNS, mtimeNS(st) - 5000000123);

  // An exec-bit change: a PUT with the same hash.
  ASSERT_EQ(::chmod((tree_ / "a.txt").c_str(), 0755), 0);
  Local("a.txt");
  recs = Take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].Executable);
  EXPECT_EQ(recs[0].Hash, put.Hash);

  // A save through a temporary name journals only the final name.
  Write(tree_ / ".#doc", "draft");
  Local(".#doc");
  fs::rename(tree_ / ".#doc", tree_ / "doc");
  Run([this] { r_->processRename(".#doc", "doc"); });
  EXPECT_EQ(Summary(Take()), "PUT doc k0;");

  // A symlink, then a retarget.
  fs::create_symlink("target/one", tree_ / "ln");
  Local("ln");
  recs = Take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Kind, Kind::kSymlink);
  EXPECT_EQ(recs[0].Size, 10);
  EXPECT_EQ(recs[0].Hash, hash::Sum("target/one"));
  Local("ln");
  EXPECT_TRUE(Take().empty());
  fs::remove(tree_ / "ln");
  fs::create_symlink("other", tree_ / "ln");
  Local("ln");
  recs = Take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Hash, hash::Sum("other"));

  // Sockets, FIFOs and dependency folders give nothing.
  ASSERT_EQ(::mkfifo((tree_ / "fifo").c_str(), 0644), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = (tree_ / "sock").string();
  if (sp.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, sp.c_str(), sp.size() + 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Local("sock");
  }
  ::close(s);
  Write(tree_ / "node_modules/x.js", "x");
  Local("fifo");
  Local("node_modules/x.js");
  EXPECT_TRUE(Take().empty());

  // A database file goes to SQLite replication.
  std::string db = "SQLite format 3";
  db.push_back('\0');
  db.resize(4096, 'x');
  Write(tree_ / "app.db", db);
  Local("app.db");
  EXPECT_TRUE(Take().empty());
  Run([] {});
  EXPECT_EQ(sqliteEvents_, std::vector<std::string>{"app.db"});

  // A stub without a file stays.
  index::Entry stub{"r", "gone.bin", Kind::kFile, false, 9, 1, hash::Sum("x"), "", "stub"};
  ASSERT_FALSE(e_->db().PutEntry(&stub));
  Local("gone.bin");
  EXPECT_TRUE(Take().empty());
  EXPECT_TRUE(Entry("gone.bin"));

  // A vanished path under .git reaches the git handler.
  Local(".git/index.lock");
  Run([] {});
  EXPECT_EQ(gitEvents_, std::vector<std::string>{".git/index.lock"});
}

TEST_F(LocalTest, EchoIsDroppedUntilTheNextEdit) {
  Start();
  Write(tree_ / "w.txt", "from peer");
  ASSERT_FALSE(e_->db().PutReceipt({"r", "w.txt", hash::Sum("from peer"), 9, 0, NowNS(), false}));
  Local("w.txt");
  Local("w.txt");
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(e_->Metrics.EchoesDropped.load(), 2);
  Write(tree_ / "w.txt", "edited here");
  Local("w.txt");
  EXPECT_EQ(Summary(Take()), "PUT w.txt k0;");
  auto rc = e_->db().GetReceipt("r", "w.txt");
  ASSERT_TRUE(rc.ok());
  EXPECT_FALSE(rc->has_value());
}

TEST_F(LocalTest, GrowingLargeFilesWaitForTwoEqualLooks) {
  Start();
  Write(tree_ / "small", std::string(kLargeFileSize - 1, 'a'));
  Local("small");
  EXPECT_EQ(Summary(Take()), "PUT small k0;");

  Write(tree_ / "big", std::string(kLargeFileSize, 'b'));
  Local("big");
  EXPECT_TRUE(Take().empty());
  // Keep growing for a while; no record may name a size but the last.
  int64_t size = kLargeFileSize;
  for (int i = 0; i < 9; ++i) {
    std::this_thread::sleep_for(100ms);
    std::ofstream(tree_ / "big", std::ios::app | std::ios::binary) << std::string(1000, 'c');
    size += 1000;
  }
  std::vector<index::Record> recs;
  ASSERT_TRUE(WaitUntil([&] {
    auto got = Take();
    recs.insert(recs.end(), got.begin(), got.end());
    return !recs.empty();
  }));
  std::this_thread::sleep_for(700ms);  // any further look would have journaled by now
  auto more = Take();
  recs.insert(recs.end(), more.begin(), more.end());
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Size, size);

  // Scans never wait, nor does a file the watcher saw moved in from outside the tree.
  Write(tree_ / "big2", std::string(kLargeFileSize, 'd'));
  Scan(".");
  EXPECT_EQ(Summary(Take()), "PUT big2 k0;");
  Write(tree_ / "big3", std::string(kLargeFileSize, 'e'));
  Local("big3", true);
  EXPECT_EQ(Summary(Take()), "PUT big3 k0;");
}

// A file that changed between the caller's stat and the read gives no hash: paired
// with the stat's size it would name content that no peer can fetch.
TEST_F(LocalTest, HashPathRefusesAFileThatChangedSinceItsStat) {
  const std::string content(3000, 'x');
  Write(tree_ / "f", content);
  const std::string f = (tree_ / "f").string();
  for (int64_t whole : {int64_t{-1}, int64_t{1} << 20}) {  // streamed, read whole
    SCOPED_TRACE(whole);
    auto same = hashPath(f, 3000, whole, base::Context::Background());
    ASSERT_TRUE(same.ok()) << same.error().message();
    EXPECT_EQ(same->hash, hash::Sum(content));
    for (int64_t size : {0, 2999, 3001}) {
      auto got = hashPath(f, size, whole, base::Context::Background());
      ASSERT_FALSE(got.ok()) << size;
      EXPECT_TRUE(base::Is(got.error(), kChangedWhileHashed)) << got.error().message();
    }
  }
}

TEST_F(LocalTest, StatOnlyCheckSkipsUnchangedFiles) {
  Write(tree_ / "f", "aaaa");
  Start();
  EXPECT_EQ(Summary(Take()), "PUT f k0;");
  struct stat st;
  ASSERT_EQ(::lstat((tree_ / "f").c_str(), &st), 0);
  Write(tree_ / "f", "bbbb");
  SetMtime(tree_ / "f", mtimeNS(st));
  Scan(".");
  EXPECT_TRUE(Take().empty());
}

TEST_F(LocalTest, ScansJournalTreesAndMergeRequests) {
  Write(tree_ / "a/b/c.txt", "c");
  Write(tree_ / "a/d.txt", "d");
  Write(tree_ / "x/y.txt", "y");
  Write(tree_ / "z.txt", "z");
  Start();
  EXPECT_EQ(Sorted(Take()),
            "PUT a k1;PUT a/b k1;PUT a/b/c.txt k0;PUT a/d.txt k0;PUT x k1;PUT x/y.txt k0;"
            "PUT z.txt k0;");
  // The initial scan and Start's own request; found directories added none.
  EXPECT_EQ(r_->scansStarted(), 2);

  // a/b and a, requested while x is scanned: one scan of a serves both.
  auto ran = std::make_shared<std::vector<std::string>>();
  auto done = std::make_shared<base::DoneSignal>();
  Run([this, ran, done] {
    r_->requestScan("x", [ran] { ran->push_back("x"); });
    r_->requestScan("a/b", [ran] { ran->push_back("a/b"); });
    r_->requestScan("a", [ran, done] {
      ran->push_back("a");
      done->Raise();
    });
  });
  ASSERT_TRUE(done->WaitFor(30s));
  Run([] {});
  std::sort(ran->begin(), ran->end());
  EXPECT_EQ(*ran, (std::vector<std::string>{"a", "a/b", "x"}));
  EXPECT_EQ(r_->scansStarted(), 4);

  // "." wins over everything pending.
  ran->clear();
  auto done2 = std::make_shared<base::DoneSignal>();
  Run([this, ran, done2] {
    r_->requestScan("x", [ran] { ran->push_back("x"); });
    r_->requestScan("a", [ran] { ran->push_back("a"); });
    r_->requestScan("", [ran] { ran->push_back("."); });
    r_->requestScan("a/b", [ran, done2] {
      ran->push_back("a/b");
      done2->Raise();
    });
  });
  ASSERT_TRUE(done2->WaitFor(30s));
  Run([] {});
  EXPECT_EQ(ran->size(), 4u);
  EXPECT_EQ(r_->scansStarted(), 6);
  EXPECT_TRUE(Take().empty());

  // A vanished subtree's scan journals its deletions and completes.
  fs::remove_all(tree_ / "a");
  Scan("a");
  EXPECT_EQ(Summary(Take()), "DELETE a/d.txt k0;DELETE a/b/c.txt k0;DELETE a/b k1;DELETE a k1;");
}

TEST_F(LocalTest, RemovedWhileStoppedIsDeletedAtNextStart) {
  Write(tree_ / "keep", "k");
  Write(tree_ / "d/one", "1");
  Write(tree_ / "gone", "g");
  Start();
  Take();
  e_->Stop();
  e_.reset();
  fs::remove(tree_ / "gone");
  fs::remove_all(tree_ / "d");
  Start();
  EXPECT_EQ(Sorted(Take()), "DELETE d k1;DELETE d/one k0;DELETE gone k0;");
}

// A folder's items come in several batches when the walk returns to it after each
// subfolder; its vanished files are found once, wherever they sort among the others,
// and none of the files of its other batches is taken for vanished.
TEST_F(LocalTest, VanishedFilesOfAFolderWalkedInSeveralBatches) {
  for (int files : {2, 40}) {
    SCOPED_TRACE(files);
    fs::remove_all(tree_);
    fs::remove_all(dir_ / "state");
    seen_ = 0;
    for (int i = 0; i < files; ++i) Write(tree_ / fmt::format("a/f{:02}", i), "f");
    Write(tree_ / "a/gone1", "g");
    Write(tree_ / "a/m/x", "x");
    Write(tree_ / "a/n/y", "y");
    Write(tree_ / "a/z1", "z");
    Write(tree_ / "a/zgone", "g");
    Start();
    Take();
    e_->Stop();
    e_.reset();
    fs::remove(tree_ / "a/gone1");
    fs::remove(tree_ / "a/zgone");
    Start();
    EXPECT_EQ(Sorted(Take()), "DELETE a/gone1 k0;DELETE a/zgone k0;");
    e_->Stop();
    e_.reset();
  }
}

TEST_F(LocalTest, SymlinkedRootIsWalkedAtItsTarget) {
  Write(tree_ / "sub/f", "f");
  fs::create_symlink(tree_ / "sub", tree_ / "sub/loop");  // never followed
  fs::create_symlink(tree_, dir_ / "link");
  rootPath_ = (dir_ / "link").string();
  Start();
  EXPECT_EQ(Sorted(Take()), "PUT sub k1;PUT sub/f k0;PUT sub/loop k2;");
}

TEST_F(LocalTest, RenamesAndDeletes) {
  Write(tree_ / "a.txt", "A");
  Write(tree_ / "d/1", "one");
  Write(tree_ / "d/2", "two");
  Write(tree_ / "m.txt", "M");
  Write(tree_ / "v.txt", "V");
  Write(tree_ / "s.txt", "S");
  Write(tree_ / "t/x", "x");
  Write(tree_ / "t/y", "y");
  Write(tree_ / "t/z", "z");
  Start();
  Take();

  // Unchanged move: one RENAME; the destination keeps the ancestor its path had.
  index::Entry old{"r", "b.txt",          Kind::kFile,      false, 1,
                   1,   hash::Sum("old"), hash::Sum("anc"), "stub"};
  ASSERT_FALSE(e_->db().PutEntry(&old));
  fs::rename(tree_ / "a.txt", tree_ / "b.txt");
  Run([this] { r_->processRename("a.txt", "b.txt"); });
  auto recs = Take();
  EXPECT_EQ(Summary(recs), "RENAME a.txt>b.txt k0;");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Ancestor, hash::Sum("anc"));
  EXPECT_EQ(recs[0].Hash, hash::Sum("A"));
  EXPECT_FALSE(Entry("a.txt"));
  EXPECT_EQ(Entry("b.txt")->Ancestor, hash::Sum("anc"));
  EXPECT_EQ(Entry("b.txt")->Placement, "present");

  // Directory move: one DIR RENAME; the entries below move without records.
  fs::rename(tree_ / "d", tree_ / "e");
  Run([this] { r_->processRename("d", "e"); });
  EXPECT_EQ(Summary(Take()), "RENAME d>e k1;");
  EXPECT_FALSE(Entry("d/1"));
  ASSERT_TRUE(Entry("e/1"));
  EXPECT_EQ(Entry("e/2")->Hash, hash::Sum("two"));

  // Move plus edit: DELETE and PUT.
  fs::rename(tree_ / "m.txt", tree_ / "n.txt");
  Write(tree_ / "n.txt", "edited");
  Run([this] { r_->processRename("m.txt", "n.txt"); });
  EXPECT_EQ(Summary(Take()), "DELETE m.txt k0;PUT n.txt k0;");

  // The destination vanished too: only the DELETE.
  fs::remove(tree_ / "v.txt");
  Run([this] { r_->processRename("v.txt", "w.txt"); });
  EXPECT_EQ(Summary(Take()), "DELETE v.txt k0;");

  // The source still exists: two plain changes.
  fs::copy_file(tree_ / "s.txt", tree_ / "s2.txt");
  Run([this] { r_->processRename("s.txt", "s2.txt"); });
  EXPECT_EQ(Summary(Take()), "PUT s2.txt k0;");

  // A deleted directory of three files: deepest first, then the directory.
  fs::remove_all(tree_ / "t");
  Local("t");
  EXPECT_EQ(Summary(Take()), "DELETE t/z k0;DELETE t/y k0;DELETE t/x k0;DELETE t k1;");
}

TEST_F(LocalTest, WatcherEventsReachTheJournal) {
  Write(tree_ / "old", "o");
  Start(/*watch=*/true);
  Take();
  // Waits for want, or for every part of alt; a rename whose halves the watcher
  // delivered in different batches ends as a delete and a put.
  auto until = [&](const std::string& want, std::vector<std::string> alt = {}) {
    std::string got;
    bool ok = WaitUntil([&] {
      for (const auto& r : Take()) got += Summary({r});
      if (got.find(want) != std::string::npos) return true;
      if (alt.empty()) return false;
      for (const auto& a : alt) {
        if (got.find(a) == std::string::npos) return false;
      }
      return true;
    });
    EXPECT_TRUE(ok) << "want " << want << " got " << got;
  };
  Write(tree_ / "n.txt", "new");
  until("PUT n.txt k0;");
  ASSERT_EQ(::chmod((tree_ / "n.txt").c_str(), 0755), 0);
  until("PUT n.txt k0;");
  EXPECT_TRUE(Entry("n.txt")->Executable);
  fs::rename(tree_ / "n.txt", tree_ / "m.txt");
  until("RENAME n.txt>m.txt k0;", {"DELETE n.txt k0;", "PUT m.txt k0;"});
  EXPECT_FALSE(Entry("n.txt"));
  fs::create_directories(tree_ / "dir/sub");
  Write(tree_ / "dir/sub/f", "f");
  until("PUT dir/sub/f k0;");
  // The batch that brought f may still hold the folders' own events: a move made before
  // they are applied is seen as a delete and a put.
  ASSERT_TRUE(WaitUntil([&] { return Entry("dir") && Entry("dir/sub"); }));
  Run([] {});
  fs::rename(tree_ / "dir", tree_ / "dir2");
  until("RENAME dir>dir2 k1;", {"DELETE dir k1;", "PUT dir2/sub/f k0;"});
  ASSERT_TRUE(WaitUntil([&] { return Entry("dir2/sub/f") && !Entry("dir/sub/f"); }));
  fs::remove(tree_ / "old");
  until("DELETE old k0;");
}

// Receipt recovery after an unclean or clean stop.
TEST_F(LocalTest, ReceiptRecovery) {
  struct Case {
    const char* name;
    bool sameHash;
    int64_t appliedAgo;  // seconds before now
    int64_t mtimeAgo;
    bool clean;
    bool removed;  // the file is gone and the entry a stub
    bool receiptKept;
  };
  const Case cases[] = {
      {"torn", false, 60, 600, false, true, true},
      {"edited-later", false, 600, 60, false, false, false},
      {"same-hash", true, 60, 600, false, false, true},
      {"old-receipt", false, 7200, 9000, false, false, true},
      {"clean-stop", false, 60, 600, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "state");
    seen_ = 0;
    {
      auto e = Engine::New(Cfg());
      ASSERT_TRUE(e.ok());
      ASSERT_FALSE((*e)->Start(base::Context::Background()));
      if (c.clean) (*e)->Stop();
    }  // without Stop the next start is unclean
    auto db = index::DB::Open((dir_ / "state/state.db").string());
    ASSERT_TRUE(db.ok());
    const std::string content = "user bytes";
    Write(tree_ / "f", content);
    int64_t now = NowNS();
    SetMtime(tree_ / "f", now - c.mtimeAgo * 1000000000);
    struct stat st;
    ASSERT_EQ(::lstat((tree_ / "f").c_str(), &st), 0);
    std::string h = hash::Sum(c.sameHash ? content : "peer bytes");
    // An edit after the write left the entry with the write's time.
    bool editedLater = std::string(c.name) == "edited-later";
    int64_t entryMtime = editedLater ? now - c.appliedAgo * 1000000000 : mtimeNS(st);
    index::Entry en{"r", "f", Kind::kFile, false, st.st_size, entryMtime, h, h, ""};
    ASSERT_FALSE((*db)->PutEntry(&en));
    ASSERT_FALSE((*db)->PutReceipt({"r", "f", h, 10, 0, now - c.appliedAgo * 1000000000, false}));
    (*db)->Close();
    db->reset();

    Start();
    EXPECT_TRUE(r_->recoveredReceipts() != c.clean);
    EXPECT_EQ(!fs::exists(tree_ / "f"), c.removed);
    ASSERT_TRUE(Entry("f"));
    EXPECT_EQ(Entry("f")->Placement, c.removed ? "stub" : "present");
    auto rc = e_->db().GetReceipt("r", "f");
    ASSERT_TRUE(rc.ok());
    EXPECT_EQ(rc->has_value(), c.receiptKept);
    bool warned = Log().find("torn write detected; will re-fetch\" path=f") != std::string::npos;
    EXPECT_EQ(warned, c.removed);
    if (c.removed) {
      // The removed bytes stay recoverable.
      EXPECT_TRUE(e_->vstore().Has(hash::Sum(content)));
      auto ref = e_->db().VersionReferenced(hash::Sum(content));
      ASSERT_TRUE(ref.ok());
      EXPECT_TRUE(*ref);
    }
    if (editedLater) {
      EXPECT_EQ(Summary(Take()), "PUT f k0;");
    }
    e_->Stop();
    e_.reset();
    fs::remove(tree_ / "f");
    std::lock_guard lock(mu_);
    log_.clear();
  }
}

class GuardTest : public LocalTest {
 protected:
  void Seed(int n) {
    Start();
    for (int i = 0; i < n; ++i) {
      index::Entry en{"r", fmt::format("f{:05}", i), Kind::kFile, false, 1,
                      1,   hash::Sum("x"),           "",          ""};
      ASSERT_FALSE(e_->db().PutEntry(&en));
      entries_.push_back(en);
    }
    auto now = now_;
    Run([this, now] { r_->guard().now = [now] { return now->load(); }; });
  }
  // Offers the deletions of entries [from, to) to the guard.
  void Offer(int from, int to) {
    Run([this, from, to] {
      for (int i = from; i < to; ++i) r_->journalDelete(entries_[i]);
    });
  }
  int Deletes() {
    int n = 0;
    for (const auto& r : Records()) n += r.Op == Op::kDelete;
    return n;
  }
  void Advance(base::Duration d) { now_->store(now_->load() + d); }

  std::vector<index::Entry> entries_;
  std::shared_ptr<std::atomic<base::Clock::time_point>> now_ =
      std::make_shared<std::atomic<base::Clock::time_point>>(base::Clock::time_point() + 1h);
};

TEST_F(GuardTest, HundredEntriesHoldFromTheSeventeenth) {
  Seed(100);
  Offer(0, 20);
  EXPECT_EQ(Deletes(), 16);
  EXPECT_EQ(e_->HeldDeletes("r").size(), 4u);
  EXPECT_EQ(e_->HeldDeletes("r").front(), "f00016");
  Advance(5min);
  Offer(20, 21);
  EXPECT_EQ(Deletes(), 16);
  EXPECT_EQ(e_->HeldDeletes("r").size(), 5u);
  EXPECT_NE(Log().find("mass delete held for confirmation\" root=r count=17 entries=84"),
            std::string::npos);
}

TEST_F(GuardTest, ThresholdsBySize) {
  struct Case {
    int entries;
    int offered;
    int journaled;
  };
  for (const Case& c : {Case{60, 11, 10}, Case{49, 49, 49}}) {
    SCOPED_TRACE(c.entries);
    Seed(c.entries);
    Offer(0, c.offered);
    EXPECT_EQ(Deletes(), c.journaled);
    EXPECT_EQ(e_->HeldDeletes("r").size(), static_cast<size_t>(c.offered - c.journaled));
    e_->Stop();
    e_.reset();
    entries_.clear();
    fs::remove_all(dir_ / "state");
  }
}

TEST_F(GuardTest, AbsoluteThresholdAndWindowRestart) {
  Seed(0);
  index::Entry ghost{"r", "ghost", Kind::kFile, false, 0, 0, "", "", ""};
  auto firstHold = std::make_shared<int>(0);
  Run([this, ghost, firstHold] {
    for (int i = 1; i <= kGuardAbsolute && *firstHold == 0; ++i) {
      if (r_->shouldHoldDelete(ghost)) *firstHold = i;
    }
  });
  EXPECT_EQ(*firstHold, kGuardAbsolute);
  Run([this] { r_->guard().take(); });

  Run([this, ghost] {
    r_->shouldHoldDelete(ghost);
    r_->shouldHoldDelete(ghost);
  });
  Advance(61s);
  auto count = std::make_shared<int64_t>(0);
  Run([this, ghost, count] {
    r_->shouldHoldDelete(ghost);
    *count = r_->guard().count;
  });
  EXPECT_EQ(*count, 1);
}

TEST_F(GuardTest, MissingRootPausesDeletions) {
  Seed(5);
  fs::rename(tree_, dir_ / "moved");
  Offer(0, 3);
  fs::rename(dir_ / "moved", tree_);
  EXPECT_EQ(Deletes(), 0);
  EXPECT_TRUE(e_->HeldDeletes("r").empty());
  EXPECT_TRUE(Entry("f00000"));
  std::string log = Log();
  size_t n = 0;
  for (size_t at = 0; (at = log.find("root missing; pausing deletions", at)) != std::string::npos;
       ++at) {
    ++n;
  }
  EXPECT_EQ(n, 3u);
  EXPECT_NE(log.find(fmt::format("root=r path={}", tree_.string())), std::string::npos);
}

TEST_F(GuardTest, ReleaseAndDiscard) {
  Seed(100);
  Offer(0, 30);  // 16 journaled, 14 held
  ASSERT_EQ(e_->HeldDeletes("r").size(), 14u);
  Write(tree_ / "f00016", "back");  // restored by the user
  EXPECT_EQ(e_->ReleaseHeldDeletes("r"), 13);
  EXPECT_TRUE(e_->HeldDeletes("r").empty());
  EXPECT_EQ(Deletes(), 29);
  EXPECT_TRUE(Entry("f00016"));

  // The guard starts over: the next burst holds again, and discard stubs it.
  int fetches = 0;
  Run([this, &fetches] { r_->hooks.forcedFetch = [&](auto&, auto&) { ++fetches; }; });
  Offer(30, 70);
  size_t held = e_->HeldDeletes("r").size();
  ASSERT_GT(held, 0u);
  EXPECT_EQ(e_->DiscardHeldDeletes("r"), static_cast<int64_t>(held));
  EXPECT_TRUE(e_->HeldDeletes("r").empty());
  EXPECT_EQ(Entry("f00069")->Placement, "stub");
  EXPECT_EQ(fetches, 0);  // no peer connected

  EXPECT_TRUE(e_->HeldDeletes("nope").empty());
  EXPECT_EQ(e_->ReleaseHeldDeletes("nope"), 0);
  EXPECT_EQ(e_->DiscardHeldDeletes("nope"), 0);
}

// Release and discard settle a held deletion only while it stands as it was held: a
// path made again here or changed by a peer meanwhile is left as it is now, and a path
// whose folder became a file is as absent as a missing one. Against a peer over a real
// session, with real files.
TEST(HeldDeletesTest, SettleOnlyWhatIsStillDeleted) {
  using testpeer::TestPeer;
  struct Case {
    const char* name;
    bool discard;  // else release
    std::function<void(const fs::path& tree, TestPeer& peer, const index::Entry& held)> after;
    bool settled;  // journaled (release), or a stub fetched back (discard)
  };
  const Case cases[] = {
      {"still deleted", true, nullptr, true},
      {"made again here", true,
       [](const fs::path& tree, TestPeer&, const index::Entry&) { Write(tree / "d/t.txt", "new"); },
       false},
      {"changed by a peer", true,
       [](const fs::path&, TestPeer& peer, const index::Entry& held) {
         ASSERT_FALSE(peer.send(transport::Kind::kChange,
                                remotetest::fileChange(1, "d/t.txt", "theirs", held.Hash)));
         auto ack = peer.waitFor<wire::Ack>(transport::Kind::kAck);
         ASSERT_TRUE(ack);
         ASSERT_EQ(ack->applied_seq(), 1u);
       },
       false},
      {"folder now a file", false,
       [](const fs::path& tree, TestPeer&, const index::Entry&) {
         fs::remove_all(tree / "d");
         Write(tree / "d", "a file");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testpeer::TempDir dir;
    const fs::path tree = dir.mkdir("tree");
    for (int i = 0; i < 60; ++i) Write(tree / fmt::format("f{:02}", i), "x");
    Write(tree / "d/t.txt", "old");
    auto h = testpeer::TestHub::Start(testpeer::OneRootConfig(dir.path("state"), tree.string()));
    ASSERT_TRUE(h.ok()) << h.error();
    Engine& e = (*h)->engine();
    auto r = e.rootByID("r");
    auto joined = TestPeer::Join(**h, "edge", "r", tree.string());
    ASSERT_TRUE(joined.ok()) << joined.error();
    TestPeer& peer = **joined;
    ASSERT_FALSE(peer.send(transport::Kind::kAck, TestPeer::ack("r", *e.db().CurrentSeq("r"))));
    auto entry = [&] { return e.db().GetEntry("r", "d/t.txt").value_or(std::nullopt); };
    ASSERT_TRUE(WaitUntil([&] { return entry() && entry()->Ancestor == entry()->Hash; }));

    // Ten deletions pass; the eleventh, of d/t.txt, starts the hold.
    for (int i = 0; i < 10; ++i) fs::remove(tree / fmt::format("f{:02}", i));
    fs::remove(tree / "d/t.txt");
    r->call([&] {
      for (int i = 0; i < 10; ++i) r->processLocal(fmt::format("f{:02}", i), false);
      r->processLocal("d/t.txt", false);
    });
    ASSERT_EQ(e.HeldDeletes("r"), std::vector<std::string>{"d/t.txt"});
    const index::Entry held = *entry();
    if (c.after) c.after(tree, peer, held);
    const std::optional<index::Entry> before = entry();
    const std::optional<std::string> content = ReadIfPresent(tree / "d/t.txt");

    const int64_t n = c.discard ? e.DiscardHeldDeletes("r") : e.ReleaseHeldDeletes("r");
    EXPECT_EQ(n, c.settled ? 1 : 0);
    EXPECT_TRUE(e.HeldDeletes("r").empty());
    const bool fetching = r->mailbox()
                              .CallResult([&] { return r->pendingFetchFor("d/t.txt") != nullptr; })
                              .value_or(false);
    EXPECT_EQ(fetching, c.discard && c.settled);
    if (c.discard && c.settled) {
      ASSERT_TRUE(entry());
      EXPECT_EQ(entry()->Placement, index::kPlacementStub);
      EXPECT_EQ(entry()->Hash, held.Hash);
      auto req = peer.waitFor<wire::ContentRequest>(transport::Kind::kContentRequest,
                                                    testpeer::kWait, true);
      ASSERT_TRUE(req);
      EXPECT_EQ(req->path(), "d/t.txt");
    } else if (c.discard || !c.settled) {
      EXPECT_EQ(entry(), before);
    } else {
      EXPECT_FALSE(entry());
      auto last = e.db().LatestLocalRecord("r", "d/t.txt");
      ASSERT_TRUE(last);
      EXPECT_EQ(last->Op, Op::kDelete);
    }
    EXPECT_EQ(ReadIfPresent(tree / "d/t.txt"), content);
  }
}

TEST(LocalHelpersTest, PathAndStatTests) {
  EXPECT_TRUE(isUnderGitDir(".git"));
  EXPECT_TRUE(isUnderGitDir("a/.git/HEAD"));
  EXPECT_FALSE(isUnderGitDir("a/.gitignore"));
  EXPECT_FALSE(isUnderGitDir("x.git/y"));
  EXPECT_TRUE(pinnedBy({"/big/"}, "big/x"));
  EXPECT_TRUE(pinnedBy({"."}, "any"));
  EXPECT_FALSE(pinnedBy({"big"}, "bigger"));
  EXPECT_TRUE(recentlyEdited(NowNS() + 1000000000));
  EXPECT_FALSE(recentlyEdited(NowNS() - int64_t{15} * 24 * 3600 * 1000000000));
  EXPECT_EQ(parentRel("a/b/c"), "a/b");
  EXPECT_EQ(parentRel("a"), ".");
  EXPECT_EQ(childRel(".", "x"), "x");
}

}  // namespace
}  // namespace velbrook::engine
