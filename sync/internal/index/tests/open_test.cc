#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "sync/internal/index/db.h"
#include "sync/internal/index/schema.h"
#include "sync/internal/index/tests/test_util.h"

namespace velbrook::index {
namespace {

using namespace testing_util;
using namespace std::chrono_literals;

TEST(IndexOpen, ConnectionSettings) {
  TempDir dir;
  auto db = OpenOrDie(dir.File("state.db"));
  ASSERT_TRUE(db);
  struct Want {
    const char* pragma;
    const char* rw;
    const char* ro;
  };
  const Want wants[] = {
      {"PRAGMA journal_mode", "wal", "wal"},   {"PRAGMA synchronous", "1", nullptr},  // NORMAL
      {"PRAGMA busy_timeout", "5000", "2000"}, {"PRAGMA cache_size", "-32768", nullptr},
      {"PRAGMA temp_store", "2", nullptr},  // MEMORY
      {"PRAGMA query_only", "0", "1"},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(QueryText(DBTestPeer::ReadWrite(*db), w.pragma), w.rw) << w.pragma;
    for (int i = 0; i < kReadOnlyConns && w.ro; ++i) {
      EXPECT_EQ(QueryText(DBTestPeer::ReadOnly(*db, i), w.pragma), w.ro) << w.pragma;
    }
  }
  for (int i = 0; i < kReadOnlyConns; ++i) {
    std::string out =
        QueryText(DBTestPeer::ReadOnly(*db, i), "INSERT INTO meta(key, value) VALUES('k', 'v')");
    EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
  }
  EXPECT_FALSE(db->GetMeta("k"));
  EXPECT_FALSE(db->Close());
}

TEST(IndexOpen, ReopenKeepsEveryRow) {
  TempDir dir;
  const std::string path = dir.File("state.db");
  {
    auto db = OpenOrDie(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->SetMeta("started", "1"));
    Record rec = Rec("r", Op::kPut, "a");
    Entry e = FileEntry("r", "a", H('a'));
    ASSERT_FALSE(db->AppendRecord(&rec, &e));
    ASSERT_FALSE(db->SetAckedSeq("p", "r", 1));
    Conflict c;
    c.Root = "r";
    c.Path = "a";
    c.Kind = "content";
    ASSERT_TRUE(db->AddConflict(&c).ok());
    ASSERT_FALSE(db->AddVersion("r", "a", H('v'), 3, "overwritten"));
    ASSERT_FALSE(db->RememberAgreed("r", "a", H('a')));
    ASSERT_FALSE(db->PutReceipt(Receipt{.Root = "r", .Path = "a", .Hash = H('a')}));
    ASSERT_FALSE(db->Close());
  }
  for (int round = 0; round < 2; ++round) {
    auto db = OpenOrDie(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->GetMeta("started"), "1");
    EXPECT_EQ(db->CurrentSeq("r").value_or(0), 1u);
    auto e = db->GetEntry("r", "a");
    ASSERT_TRUE(e.ok() && e->has_value());
    EXPECT_EQ((*e)->Hash, H('a'));
    EXPECT_EQ(db->GetPeer("p", "r")->AckedSeq, 1u);
    EXPECT_EQ(db->OpenConflicts("")->size(), 1u);
    EXPECT_TRUE(db->VersionReferenced(H('v')).value_or(false));
    EXPECT_TRUE(db->WasAgreed("r", "a", H('a')));
    EXPECT_TRUE(db->GetReceipt("r", "a")->has_value());
    EXPECT_FALSE(db->Close());
  }
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The write-ahead log is copied into the database file while the database stays open,
// without the writer doing it, and it stays bounded while writes go on.
TEST(IndexOpen, TheLogIsCopiedWhileOpenAndStaysBounded) {
  TempDir dir;
  const std::string path = dir.File("state.db");
  auto db = OpenOrDie(path);
  ASSERT_TRUE(db);
  constexpr int64_t kMiB = int64_t{1} << 20;
  int n = 0;
  // Groups of 16 records of 32 KiB each, about 130 pages of 4 KiB.
  auto writeMiB = [&](int64_t mib, int64_t* maxLog) {
    for (int64_t written = 0; written < mib * kMiB; written += 16 * 32 * 1024) {
      ASSERT_FALSE(db->BeginGroup());
      for (int i = 0; i < 16; ++i, ++n) {
        Record rec = Rec("r", Op::kPut, "f" + std::to_string(n));
        rec.Payload = std::string(32 * 1024, static_cast<char>('a' + n % 26));
        ASSERT_FALSE(db->AppendRecord(&rec, nullptr));
      }
      ASSERT_FALSE(db->EndGroup());
      if (maxLog) *maxLog = std::max(*maxLog, FileSize(path + "-wal"));
    }
  };
  // 12 MiB stays below the length at which a writer copies the log itself.
  writeMiB(12, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (FileSize(path) < 10 * kMiB && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(FileSize(path), 10 * kMiB);

  // Far more than the bound: the log never holds much more than 8,000 pages.
  int64_t maxLog = 0;
  writeMiB(96, &maxLog);
  EXPECT_LE(maxLog, 40 * kMiB);
  EXPECT_FALSE(db->Close());
  auto again = OpenOrDie(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ReadCurrentSeq("r").value_or(0), static_cast<uint64_t>(n));
}

TEST(IndexOpen, FailedSchemaStatementStopsThere) {
  TempDir dir;
  const std::string path = dir.File("state.db");
  {
    RawDB raw(path);
    raw.Exec("CREATE TABLE journal_path (x); INSERT INTO journal_path VALUES (7)");
  }
  auto db = DB::Open(path);
  ASSERT_FALSE(db.ok());
  const std::string msg = db.error().message();
  EXPECT_EQ(msg.rfind("migrate: ", 0), 0u) << msg;
  const std::string tail = std::string(": ") + kSchema[3];
  ASSERT_GE(msg.size(), tail.size());
  EXPECT_EQ(msg.substr(msg.size() - tail.size()), tail) << msg;
  EXPECT_NE(msg.find("journal_path"), std::string::npos);

  RawDB raw(path);
  EXPECT_EQ(raw.Query("SELECT x FROM journal_path"), "7");
  EXPECT_EQ(raw.Query("SELECT count(*) FROM sqlite_master WHERE name = 'journal'"), "1");
  EXPECT_EQ(raw.Query("SELECT count(*) FROM sqlite_master WHERE name = 'peers'"), "0");
}

TEST(IndexOpen, NotADatabaseIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.File("state.db");
  const std::string junk(4096, 'j');
  std::ofstream(path, std::ios::binary) << junk;
  auto db = DB::Open(path);
  EXPECT_FALSE(db.ok());
  std::ifstream in(path, std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, junk);
}

// Another process's write transaction makes writes fail with the busy error once the
// busy timeout has passed; status reads keep reading the last committed state.
TEST(IndexOpen, WriteLockHeldByAnotherProcess) {
  TempDir dir;
  const std::string path = dir.File("state.db");
  auto db = OpenOrDie(path);
  ASSERT_TRUE(db);
  Record rec = Rec("r", Op::kPut, "a");
  ASSERT_FALSE(db->AppendRecord(&rec, nullptr));

  base::Command cmd;
  cmd.program = INDEX_TEST_CHILD;
  cmd.args = {"lock", path};
  cmd.in = base::Stdio::kPipe;
  cmd.out = base::Stdio::kPipe;
  auto child = base::Process::Start(cmd);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_EQ(ReadLine((*child)->stdout_fd(), 30s), "locked");

  base::Error err = db->SetMeta("k", "v");
  EXPECT_TRUE(base::Is(err, kBusy)) << err;
  Record next = Rec("r", Op::kPut, "b");
  err = db->AppendRecord(&next, nullptr);
  EXPECT_TRUE(base::Is(err, kBusy)) << err;
  EXPECT_EQ(db->ReadCurrentSeq("r").value_or(0), 1u);

  (*child)->CloseStdin();
  auto st = (*child)->Wait(base::Context::Background());
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success()) << st->String();
  EXPECT_FALSE(db->SetMeta("k", "v"));
  ASSERT_FALSE(db->AppendRecord(&next, nullptr));
  EXPECT_EQ(next.Seq, 2u);
}

}  // namespace
}  // namespace velbrook::index
