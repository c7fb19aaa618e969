// Applying a peer's puts, deletes and renames on a real root directory with a real
// state.db: what reaches the disk, the index, the receipts and the version store, and
// what must never be touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/local.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/engine/tests/testutil.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using index::Kind;

wire::Change FilePut(const std::string& path, std::string_view content, int64_t mtime = 0,
                     bool exec = false) {
  wire::Change ch;
  ch.set_root_id("r");
  ch.set_op(wire::PUT);
  ch.set_kind(wire::FILE);
  ch.set_path(path);
  ch.set_hash(hash::Sum(content));
  ch.set_size(static_cast<int64_t>(content.size()));
  ch.set_mtime_ns(mtime);
  ch.set_executable(exec);
  ch.set_inline_content(std::string(content));
  return ch;
}

wire::Change Rename(const std::string& from, const std::string& to, wire::Kind kind,
                    const std::string& h = "", int64_t size = 0) {
  wire::Change ch;
  ch.set_root_id("r");
  ch.set_op(wire::RENAME);
  ch.set_kind(kind);
  ch.set_from_path(from);
  ch.set_path(to);
  ch.set_hash(h);
  ch.set_size(size);
  ch.set_mtime_ns(1700000000000000000);
  return ch;
}

struct Version {
  std::string hash;
  int64_t size;
  std::string reason;
  bool operator==(const Version&) const = default;
  friend void PrintTo(const Version& v, std::ostream* os) {
    *os << hexShort(v.hash) << " " << v.size << " " << v.reason;
  }
};

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           fmt::format("apply-{}-{}-{}", ::getpid(), info->test_suite_name(), info->name());
    fs::remove_all(dir_);
    tree_ = dir_ / "tree";
    outside_ = dir_ / "outside";
    fs::create_directories(tree_);
    fs::create_directories(outside_);
  }
  void TearDown() override {
    if (e_) e_->Stop();
    e_.reset();
    fs::remove_all(dir_);
  }

  // Starts an engine on tree_ and waits for its initial scan.
  void Start(std::vector<std::string> ignore = {}) {
    Config c;
    c.DeviceID = "dev";
    c.Role = "zuri";
    c.StateDir = (dir_ / "state").string();
    c.Roots = {{"r", tree_.string(), {}, std::move(ignore)}};
    c.NoWatch = true;
    c.Logger = base::Logger([this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_.append(l);
    });
    auto e = Engine::New(std::move(c));
    ASSERT_TRUE(e.ok()) << e.error().message();
    e_ = std::move(*e);
    r_ = e_->rootByID("r");
    ASSERT_FALSE(e_->Start(base::Context::Background()));
    Scan();
  }
  void Scan() {
    auto done = std::make_shared<base::DoneSignal>();
    Run([this, done] { r_->requestScan(".", [done] { done->Raise(); }); });
    ASSERT_TRUE(done->WaitFor(60s));
  }
  // Runs f on the actor with applyFailed_ cleared first; returns applyFailed_ after.
  bool Run(std::function<void()> f) {
    bool failed = false;
    r_->call([this, &f, &failed] {
      r_->applyFailed_ = false;
      f();
      failed = r_->applyFailed_;
    });
    return failed;
  }

  std::optional<index::Entry> Entry(const std::string& rel) {
    auto e = e_->db().GetEntry("r", rel);
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : std::nullopt;
  }
  std::optional<index::Receipt> Receipt(const std::string& rel) {
    auto rc = e_->db().GetReceipt("r", rel);
    EXPECT_TRUE(rc.ok());
    return rc.ok() ? *rc : std::nullopt;
  }
  // Marks every entry's hash as agreed with the peer.
  void AgreeAll() {
    auto all = e_->db().EntriesUnder("r", "");
    ASSERT_TRUE(all.ok());
    for (const index::Entry& en : *all) {
      ASSERT_FALSE(e_->db().SetAncestor("r", en.Path, en.Hash));
    }
  }
  // The path's version rows but those the local pipeline keeps as merge bases.
  std::vector<Version> Versions(const std::string& path) {
    std::vector<Version> out;
    sqlite3* db = nullptr;
    const std::string file = (dir_ / "state" / "state.db").string();
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT hash, size, reason FROM versions WHERE root = 'r' AND "
                                 "path = ? AND reason != 'local' ORDER BY rowid",
                                 -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const char* h = static_cast<const char*>(sqlite3_column_blob(st, 0));
      out.push_back({std::string(h, static_cast<size_t>(sqlite3_column_bytes(st, 0))),
                     sqlite3_column_int64(st, 1),
                     reinterpret_cast<const char*>(sqlite3_column_text(st, 2))});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  std::vector<index::Record> RecordsAfter(uint64_t seq) {
    auto recs = e_->db().RecordsAfter("r", seq, 100000);
    EXPECT_TRUE(recs.ok());
    return recs.ok() ? *recs : std::vector<index::Record>{};
  }
  uint64_t Seq() {
    auto s = e_->db().CurrentSeq("r");
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : 0;
  }
  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  int64_t Applied() { return e_->Metrics.RemoteApplied.load(); }

  fs::path dir_, tree_, outside_;
  std::unique_ptr<Engine> e_;
  std::shared_ptr<root> r_;
  std::mutex mu_;
  std::string log_;
};

// Content is kept as a future merge base only where a merge could take it: binary
// content (a zero byte near its start) is written and recorded all the same.
TEST_F(ApplyTest, WriteKeepsOnlyMergeableContentAsBase) {
  Start();
  const struct {
    std::string content;
    bool kept;
  } cases[] = {
      {"plain text\n", true},
      {std::string("bin\0ary", 7), false},
      {std::string(10000, 'x') + std::string(1, '\0'), true},  // past the probed start
  };
  for (const auto& c : cases) {
    wire::Change ch = FilePut("f.dat", c.content, 0, false);
    bool wrote = false;
    EXPECT_FALSE(Run([&] { wrote = r_->writeFile(ch, ch.inline_content(), Entry("f.dat")); }));
    EXPECT_TRUE(wrote);
    EXPECT_EQ(Read(tree_ / "f.dat"), c.content);
    EXPECT_EQ(e_->vstore().Has(ch.hash()), c.kept) << c.content.size();
    auto en = Entry("f.dat");
    ASSERT_TRUE(en);
    EXPECT_EQ(en->Hash, ch.hash());
  }
}

TEST_F(ApplyTest, WriteKeepsTheOldFileAndRecordsTheWrite) {
  Write(tree_ / "a.txt", "old content\n");
  Write(tree_ / "b.txt", "b\n");
  Start();
  const int64_t applied = Applied();

  // A given time is applied; the receipt and the entry carry the file's own time.
  const int64_t set = 1600000000123456789;
  wire::Change ch = FilePut("a.txt", "new content\n", set, true);
  bool wrote = false;
  EXPECT_FALSE(Run([&] { wrote = r_->writeFile(ch, ch.inline_content(), Entry("a.txt")); }));
  EXPECT_TRUE(wrote);
  EXPECT_EQ(Read(tree_ / "a.txt"), "new content\n");
  EXPECT_EQ(DiskMtime(tree_ / "a.txt"), set);
  EXPECT_EQ(fs::status(tree_ / "a.txt").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_EQ(Versions("a.txt"),
            (std::vector<Version>{{hash::Sum("old content\n"), 12, "overwritten"}}));
  EXPECT_TRUE(e_->vstore().Has(hash::Sum("old content\n")));
  EXPECT_TRUE(e_->vstore().Has(ch.hash()));  // the base of a later merge

  auto rc = Receipt("a.txt");
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->Hash, ch.hash());
  EXPECT_EQ(rc->Size, 12);
  EXPECT_EQ(rc->MtimeNS, set);
  EXPECT_TRUE(rc->Executable);
  auto en = Entry("a.txt");
  ASSERT_TRUE(en);
  EXPECT_EQ(*en, (index::Entry{"r", "a.txt", Kind::kFile, true, 12, set, ch.hash(), ch.hash(),
                               "present"}));
  EXPECT_TRUE(e_->db().WasAgreed("r", "a.txt", ch.hash()));
  EXPECT_EQ(Applied(), applied + 1);

  // Without a time the file keeps the time of the write, and that time is recorded,
  // so the write's own event is not journaled.
  const int64_t before = NowNS() - 1'000'000'000;
  wire::Change now = FilePut("b.txt", "b2\n");
  EXPECT_FALSE(Run([&] { r_->writeFile(now, now.inline_content(), Entry("b.txt")); }));
  const int64_t disk = DiskMtime(tree_ / "b.txt");
  EXPECT_GE(disk, before);
  ASSERT_TRUE(Receipt("b.txt"));
  EXPECT_EQ(Receipt("b.txt")->MtimeNS, disk);
  EXPECT_EQ(Entry("b.txt")->MtimeNS, disk);
  const uint64_t seq = Seq();
  Run([&] {
    r_->processLocal("a.txt", false);
    r_->processLocal("b.txt", false);
  });
  EXPECT_EQ(Seq(), seq);
  EXPECT_EQ(Versions("b.txt").size(), 1u);
}

TEST_F(ApplyTest, LargeOldFileIsStreamedIntoTheStore) {
  const int64_t big = kPreserveStreamSize + 1;
  {
    std::ofstream(tree_ / "big.bin").flush();
    ASSERT_EQ(::truncate((tree_ / "big.bin").c_str(), big), 0);  // sparse, all zeros
  }
  Start();
  auto en = Entry("big.bin");
  ASSERT_TRUE(en);
  ASSERT_EQ(en->Size, big);
  wire::Change ch = FilePut("big.bin", "small now");
  EXPECT_FALSE(Run([&] { r_->writeFile(ch, ch.inline_content(), en); }));
  EXPECT_EQ(Versions("big.bin"), (std::vector<Version>{{en->Hash, big, "overwritten"}}));
  EXPECT_TRUE(e_->vstore().Has(en->Hash));
  EXPECT_EQ(Read(tree_ / "big.bin"), "small now");
}

TEST_F(ApplyTest, PutOfEachKind) {
  Write(tree_ / "f.txt", "x");
  Start();
  const int64_t applied = Applied();

  // Inline file content goes through the write.
  wire::Change file = FilePut("new/file.txt", "inline\n", 1600000000000000000);
  EXPECT_FALSE(Run([&] { r_->applyPut(nullptr, file, std::nullopt); }));
  EXPECT_EQ(Read(tree_ / "new" / "file.txt"), "inline\n");
  EXPECT_EQ(Entry("new/file.txt")->Ancestor, file.hash());

  wire::Change dir;
  dir.set_op(wire::PUT);
  dir.set_kind(wire::DIR);
  dir.set_path("d");
  dir.set_mtime_ns(1234);
  EXPECT_FALSE(Run([&] { r_->applyPut(nullptr, dir, std::nullopt); }));
  EXPECT_TRUE(fs::is_directory(tree_ / "d"));
  EXPECT_EQ(*Entry("d"), (index::Entry{"r", "d", Kind::kDir, false, 0, 1234, "", "", "present"}));

  wire::Change link;
  link.set_op(wire::PUT);
  link.set_kind(wire::SYMLINK);
  link.set_path("d/l");
  link.set_inline_content("../f.txt");
  link.set_hash(hash::Sum("../f.txt"));
  link.set_size(8);
  link.set_mtime_ns(99);
  EXPECT_FALSE(Run([&] { r_->applyPut(nullptr, link, std::nullopt); }));
  EXPECT_EQ(fs::read_symlink(tree_ / "d" / "l"), "../f.txt");
  EXPECT_EQ(*Entry("d/l"), (index::Entry{"r", "d/l", Kind::kSymlink, false, 8, 99, link.hash(),
                                         link.hash(), "present"}));
  ASSERT_TRUE(Receipt("d/l"));
  EXPECT_EQ(Receipt("d/l")->Hash, link.hash());
  EXPECT_EQ(Applied(), applied + 3);

  // A link whose target does not match its hash has no effect.
  wire::Change bad = link;
  bad.set_path("d/bad");
  bad.set_hash(hash::Sum("../elsewhere"));
  const int64_t spent = e_->Metrics.ApplyNS.load();
  EXPECT_TRUE(Run([&] { r_->applyPut(nullptr, bad, std::nullopt); }));
  EXPECT_GT(e_->Metrics.ApplyNS.load(), spent);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_ / "d" / "bad")));
  EXPECT_FALSE(Entry("d/bad"));
  EXPECT_EQ(Applied(), applied + 3);

  // Content that is neither inline nor fetchable leaves the entry as it was.
  const index::Entry before = *Entry("f.txt");
  wire::Change lazy = FilePut("f.txt", std::string(1000, 'z'));
  lazy.clear_inline_content();
  lazy.set_seq(7);
  EXPECT_TRUE(Run([&] { r_->applyPut(nullptr, lazy, before); }));
  EXPECT_EQ(*Entry("f.txt"), before);
  EXPECT_EQ(Read(tree_ / "f.txt"), "x");
}

TEST_F(ApplyTest, DeleteOfAFileKeepsIt) {
  Write(tree_ / "a.txt", "keep me");
  Start();
  ASSERT_TRUE(Entry("a.txt"));
  bool removed = false;
  EXPECT_FALSE(Run([&] { removed = r_->applyDelete(*Entry("a.txt")); }));
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(tree_ / "a.txt"));
  EXPECT_FALSE(Entry("a.txt"));
  EXPECT_EQ(Versions("a.txt"), (std::vector<Version>{{hash::Sum("keep me"), 7, "deleted"}}));
  EXPECT_EQ(e_->vstore().Get(hash::Sum("keep me")).value(), "keep me");
}

TEST_F(ApplyTest, DirectoryDeleteLosesNothingUnagreed) {
  struct Case {
    std::string name;
    std::function<void()> change;  // after the scan and the agreement
    bool removed;
  };
  std::vector<Case> cases = {
      {"all agreed", [] {}, true},
      {"edited and indexed",
       [this] {
         Write(tree_ / "d" / "s" / "b.txt", "edited");
         Run([this] { r_->processLocal("d/s/b.txt", false); });
       },
       false},
      {"edited, not yet indexed", [this] { Write(tree_ / "d" / "a.txt", "edit"); }, false},
      {"new file, not yet indexed", [this] { Write(tree_ / "d" / "s" / "new.txt", "new"); }, false},
      {"new link, not yet indexed", [this] { fs::create_symlink("a.txt", tree_ / "d" / "ln"); },
       false},
      {"agreed file gone already", [this] { fs::remove(tree_ / "d" / "a.txt"); }, true},
      {"build output only", [this] { Write(tree_ / "d" / "dist" / "o.js", "o"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree_);
    Write(tree_ / "d" / "a.txt", "a");
    Write(tree_ / "d" / "s" / "b.txt", "b");
    Write(tree_ / "other.txt", "o");
    Write(tree_ / "d" / ".git" / "HEAD", "ref: refs/heads/main\n");
    Start();
    AgreeAll();
    c.change();
    bool tracked = false;
    Run([&] { tracked = r_->repos().count("d") > 0; });
    ASSERT_TRUE(tracked);
    bool removed = false;
    const bool failed = Run([&] { removed = r_->applyDelete(*Entry("d")); });
    // Its repository is let go whether or not the directory goes.
    Run([&] { tracked = r_->repos().count("d") > 0; });
    EXPECT_FALSE(tracked);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(failed, !c.removed);
    EXPECT_EQ(fs::exists(tree_ / "d"), !c.removed);
    EXPECT_EQ(Entry("d").has_value(), !c.removed);
    auto under = e_->db().EntriesUnder("r", "d/");
    ASSERT_TRUE(under.ok());
    if (c.removed) {
      EXPECT_TRUE(under->empty());
    } else {
      // Nothing of the subtree went, and what is on disk is indexed now.
      EXPECT_TRUE(fs::exists(tree_ / "d" / "s" / "b.txt"));
      for (auto it = fs::recursive_directory_iterator(tree_ / "d");
           it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git") {
          it.disable_recursion_pending();
          continue;
        }
        const std::string rel = fs::relative(it->path(), tree_).string();
        EXPECT_TRUE(Entry(rel)) << rel;
      }
    }
    EXPECT_TRUE(Entry("other.txt"));
    e_->Stop();
    e_.reset();
    fs::remove_all(dir_ / "state");
  }
}

TEST_F(ApplyTest, DirectoryDeleteKeepsSecretAndLocalOnlyFiles) {
  Write(tree_ / "d" / "a.txt", "a");
  Write(tree_ / "d" / "server.key", "secret");
  Write(tree_ / "d" / "s" / "trace.log", "mine");
  Write(tree_ / "d" / "s" / "b.txt", "b");
  Write(tree_ / "d" / "t" / "c.txt", "c");
  Write(tree_ / "d" / "node_modules" / "x" / "id_rsa", "key");
  Write(tree_ / "d" / "node_modules" / "y" / "index.js", "js");
  Start({"*.log"});
  AgreeAll();
  bool removed = true;
  EXPECT_TRUE(Run([&] { removed = r_->applyDelete(*Entry("d")); }));
  EXPECT_FALSE(removed);
  EXPECT_EQ(Read(tree_ / "d" / "server.key"), "secret");
  EXPECT_EQ(Read(tree_ / "d" / "s" / "trace.log"), "mine");
  EXPECT_EQ(Read(tree_ / "d" / "node_modules" / "x" / "id_rsa"), "key");
  // Everything else went, with its entries.
  EXPECT_FALSE(fs::exists(tree_ / "d" / "a.txt"));
  EXPECT_FALSE(fs::exists(tree_ / "d" / "s" / "b.txt"));
  EXPECT_FALSE(fs::exists(tree_ / "d" / "t"));
  EXPECT_FALSE(fs::exists(tree_ / "d" / "node_modules" / "y"));
  EXPECT_FALSE(Entry("d/a.txt"));
  EXPECT_FALSE(Entry("d/s/b.txt"));
  EXPECT_FALSE(Entry("d/t"));
  EXPECT_TRUE(Entry("d"));
  EXPECT_TRUE(Entry("d/s"));
}

TEST_F(ApplyTest, RenameMovesFilesAndDirectories) {
  Write(tree_ / "d" / "a.txt", "a");
  Write(tree_ / "d" / "s" / "b.txt", "b");
  Write(tree_ / "f.txt", "f");
  Start();
  AgreeAll();
  const auto before = e_->db().EntriesUnder("r", "d/").value();
  ASSERT_EQ(before.size(), 3u);

  bool moved = false;
  EXPECT_FALSE(Run([&] { moved = r_->applyRename(Rename("d", "e/d2", wire::DIR)); }));
  EXPECT_TRUE(moved);
  EXPECT_EQ(Read(tree_ / "e" / "d2" / "s" / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(tree_ / "d"));
  EXPECT_TRUE(e_->db().EntriesUnder("r", "d/").value().empty());
  EXPECT_FALSE(Entry("d"));
  auto after = e_->db().EntriesUnder("r", "e/d2/").value();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    index::Entry want = before[i];
    want.Path = "e/d2/" + want.Path.substr(2);
    EXPECT_EQ(after[i], want);
  }
  EXPECT_EQ(Entry("e/d2")->Kind, Kind::kDir);
  EXPECT_EQ(Entry("e/d2")->MtimeNS, 1700000000000000000);

  // A file move takes the peer's mode and records the file's own time.
  wire::Change ch = Rename("f.txt", "g.txt", wire::FILE, hash::Sum("f"), 1);
  ch.set_executable(true);
  EXPECT_FALSE(Run([&] { moved = r_->applyRename(ch); }));
  EXPECT_TRUE(moved);
  EXPECT_FALSE(fs::exists(tree_ / "f.txt"));
  EXPECT_FALSE(Entry("f.txt"));
  const int64_t disk = DiskMtime(tree_ / "g.txt");
  EXPECT_EQ(*Entry("g.txt"), (index::Entry{"r", "g.txt", Kind::kFile, true, 1, disk, ch.hash(),
                                           ch.hash(), "present"}));
  EXPECT_EQ(Receipt("g.txt")->MtimeNS, disk);
  const uint64_t seq = Seq();
  Run([&] { r_->processLocal("g.txt", false); });
  EXPECT_EQ(Seq(), seq);

  // A source holding other content is not moved.
  Write(tree_ / "h.txt", "h");
  Run([&] { r_->processLocal("h.txt", false); });
  EXPECT_FALSE(Run([&] { moved = r_->applyRename(Rename("h.txt", "i.txt", wire::FILE, "x")); }));
  EXPECT_FALSE(moved);
  EXPECT_TRUE(fs::exists(tree_ / "h.txt"));
}

TEST_F(ApplyTest, RenameOntoALocallyChangedDestination) {
  Write(tree_ / "a.txt", "source");
  Write(tree_ / "b.txt", "dest");
  Start();
  AgreeAll();
  Write(tree_ / "b.txt", "dest edited here");
  Run([&] { r_->processLocal("b.txt", false); });
  const index::Entry dst = *Entry("b.txt");
  ASSERT_NE(dst.Hash, dst.Ancestor);

  bool moved = true;
  EXPECT_FALSE(Run(
      [&] { moved = r_->applyRename(Rename("a.txt", "b.txt", wire::FILE, hash::Sum("source"))); }));
  EXPECT_FALSE(moved);
  EXPECT_FALSE(fs::exists(tree_ / "a.txt"));
  EXPECT_FALSE(Entry("a.txt"));
  EXPECT_FALSE(Receipt("a.txt"));
  EXPECT_EQ(Versions("a.txt"), (std::vector<Version>{{hash::Sum("source"), 6, "overwritten"}}));
  EXPECT_EQ(Read(tree_ / "b.txt"), "dest edited here");
  EXPECT_EQ(*Entry("b.txt"), dst);
}

TEST_F(ApplyTest, FailuresChangeNothing) {
  Write(tree_ / "plain", "a regular file");
  Write(tree_ / "a.txt", "a");
  Start();
  const std::string longName(300, 'n');
  index::Entry gone{"r", longName,       Kind::kFile,    false,    1,
                    1,   hash::Sum("x"), hash::Sum("x"), "present"};
  ASSERT_FALSE(e_->db().PutEntry(&gone));

  wire::Change dir;
  dir.set_kind(wire::DIR);
  dir.set_path("plain/d");
  wire::Change link;
  link.set_kind(wire::SYMLINK);
  link.set_path("plain/l");
  link.set_inline_content("t");
  link.set_hash(hash::Sum("t"));
  const wire::Change file = FilePut("plain/f", "content");

  struct Case {
    std::string name;
    std::function<void()> apply;
    std::string logged;  // "" when no warning is expected
    std::string path;    // must stay without an entry, or keep its entry
  };
  std::vector<Case> cases = {
      {"write", [&] { r_->writeFile(file, file.inline_content(), std::nullopt); }, "write failed",
       "plain/f"},
      {"put", [&] { r_->applyPut(nullptr, file, std::nullopt); }, "write failed", "plain/f"},
      {"mkdir", [&] { r_->applyPut(nullptr, dir, std::nullopt); }, "mkdir failed", "plain/d"},
      {"symlink", [&] { r_->applyPut(nullptr, link, std::nullopt); }, "symlink failed", "plain/l"},
      {"remove", [&] { EXPECT_FALSE(r_->applyDelete(gone)); }, "remove failed", longName},
      {"rename",
       [&] {
         EXPECT_FALSE(r_->applyRename(Rename("a.txt", "plain/a", wire::FILE, hash::Sum("a"), 1)));
       },
       "", "a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logAt = Log().size();
    const int64_t applied = Applied();
    const auto before = Entry(c.path);
    EXPECT_TRUE(Run(c.apply));
    EXPECT_EQ(Entry(c.path), before);
    EXPECT_EQ(Applied(), applied);
    if (!c.logged.empty()) {
      const std::string logged = Log().substr(logAt);
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
      EXPECT_NE(logged.find("path=" + c.path), std::string::npos) << logged;
    }
  }
  EXPECT_EQ(Read(tree_ / "plain"), "a regular file");
  EXPECT_EQ(Read(tree_ / "a.txt"), "a");
}

TEST_F(ApplyTest, NothingGoesThroughALinkedDirectory) {
  Write(outside_ / "secret", "outside");
  Write(outside_ / "sub" / "x", "x");
  Write(tree_ / "a.txt", "a");
  fs::create_directory_symlink(outside_, tree_ / "link");
  Write(tree_ / "d" / "in.txt", "in");
  fs::create_directory_symlink(outside_ / "sub", tree_ / "d" / "out");
  Start();
  AgreeAll();
  index::Entry through{"r", "link/secret",        Kind::kFile,          false,    7,
                       1,   hash::Sum("outside"), hash::Sum("outside"), "present"};
  ASSERT_FALSE(e_->db().PutEntry(&through));

  const wire::Change write = FilePut("link/new", "escaped");
  EXPECT_TRUE(Run([&] { r_->writeFile(write, write.inline_content(), std::nullopt); }));
  EXPECT_TRUE(Run([&] { r_->applyDelete(through); }));
  EXPECT_TRUE(Run([&] {
    r_->applyRename(Rename("link/secret", "moved", wire::FILE, hash::Sum("outside"), 7));
  }));
  EXPECT_TRUE(
      Run([&] { r_->applyRename(Rename("a.txt", "link/a.txt", wire::FILE, hash::Sum("a"), 1)); }));
  Run([&] { r_->preserveOld(through); });
  EXPECT_TRUE(Versions("link/secret").empty());
  EXPECT_FALSE(fs::exists(tree_ / "moved"));
  EXPECT_EQ(Read(tree_ / "a.txt"), "a");

  // A directory delete removes a link inside it, not what it points to.
  bool removed = false;
  EXPECT_FALSE(Run([&] { removed = r_->applyDelete(*Entry("d")); }));
  EXPECT_TRUE(removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_ / "d")));

  std::vector<std::string> left;
  for (const auto& p : fs::recursive_directory_iterator(outside_)) {
    left.push_back(fs::relative(p.path(), outside_).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"secret", "sub", "sub/x"}));
  EXPECT_EQ(Read(outside_ / "secret"), "outside");
}

TEST_F(ApplyTest, JournalCurrentRecordsTheChosenState) {
  Write(tree_ / "a.txt", "a");
  Start();
  AgreeAll();
  const index::Entry a = *Entry("a.txt");
  const std::string prev = hash::Sum("before");
  const uint64_t seq = Seq();
  Run([&] {
    r_->journalCurrent("a.txt", nullptr);
    r_->journalCurrent("gone.txt", &prev);
    r_->journalCurrent("never.txt", nullptr);
  });
  auto recs = RecordsAfter(seq);
  ASSERT_EQ(recs.size(), 3u);
  using Row = std::tuple<index::Op, std::string, Kind, bool, int64_t, int64_t, std::string,
                         std::string, std::string>;
  auto row = [](const index::Record& r) {
    return Row{r.Op, r.Path, r.Kind, r.Executable, r.Size, r.MtimeNS, r.Hash, r.Ancestor, r.Origin};
  };
  EXPECT_EQ(row(recs[0]), (Row{index::Op::kPut, "a.txt", Kind::kFile, false, 1, a.MtimeNS, a.Hash,
                               a.Hash, "resolve"}));
  EXPECT_EQ(row(recs[1]),
            (Row{index::Op::kDelete, "gone.txt", Kind::kFile, false, 0, 0, prev, prev, "resolve"}));
  EXPECT_EQ(row(recs[2]),
            (Row{index::Op::kDelete, "never.txt", Kind::kFile, false, 0, 0, "", "", "resolve"}));
  EXPECT_EQ(*Entry("a.txt"), a);
}

}  // namespace
}  // namespace velbrook::engine
