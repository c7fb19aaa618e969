#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "base/process.h"
#include "sync/internal/index/db.h"
#include "sync/internal/index/tests/test_util.h"

namespace velbrook::index {
namespace {

using namespace testing_util;
using namespace std::chrono_literals;

class IndexJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("state.db");
    Options opts;
    opts.Now = [this] { return ++now_; };
    db_ = OpenOrDie(path_, std::move(opts));
    ASSERT_TRUE(db_);
  }

  uint64_t Append(Record rec, Entry* e = nullptr) {
    base::Error err = db_->AppendRecord(&rec, e);
    EXPECT_FALSE(err) << err;
    return rec.Seq;
  }

  // Makes the entry write of path "bad" fail, through raw.
  static void RefuseBad(RawDB& raw) {
    raw.Exec(
        "CREATE TRIGGER t BEFORE INSERT ON entries WHEN new.path = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'no'); END");
  }
  // A put of "bad" with its entry: an error once RefuseBad is in place.
  base::Error AppendBad() {
    Record bad = Rec("r", Op::kPut, "bad");
    Entry be = FileEntry("r", "bad", H('b'));
    return db_->AppendRecord(&bad, &be);
  }

  std::vector<uint64_t> Seqs(const std::string& root) {
    auto recs = db_->RecordsAfter(root, 0, 1000);
    EXPECT_TRUE(recs.ok()) << recs.error();
    std::vector<uint64_t> out;
    for (const Record& r : recs.value_or(std::vector<Record>{})) out.push_back(r.Seq);
    return out;
  }

  TempDir dir_;
  std::string path_;
  int64_t now_ = 1000;
  std::unique_ptr<DB> db_;
};

TEST_F(IndexJournalTest, SequencesRunPerRootAndAreNeverReused) {
  EXPECT_EQ(db_->CurrentSeq("r").value_or(99), 0u);
  Record rec = Rec("r", Op::kPut, "x");
  ASSERT_FALSE(db_->AppendRecord(&rec, nullptr));
  EXPECT_EQ(rec.Seq, 1u);
  EXPECT_EQ(rec.CreatedNS, now_);  // filled from the clock when 0
  EXPECT_EQ(db_->CurrentSeq("r").value_or(0), 1u);

  Record dated = Rec("r", Op::kPut, "x");
  dated.CreatedNS = 7;
  EXPECT_EQ(Append(dated), 2u);
  EXPECT_EQ(db_->RecordsAfter("r", 1, 1)->at(0).CreatedNS, 7);
  EXPECT_EQ(Append(Rec("other", Op::kPut, "x")), 1u);
  EXPECT_EQ(Append(Rec("r", Op::kPut, "x")), 3u);

  // Compaction removes rows 1 and 2 but their numbers stay used.
  EXPECT_EQ(db_->CompactJournalRange("r", 2, 3).value_or(-1), 2);
  EXPECT_EQ(Seqs("r"), std::vector<uint64_t>{3});
  EXPECT_EQ(Append(Rec("r", Op::kPut, "y")), 4u);
  EXPECT_EQ(db_->CurrentSeq("r").value_or(0), 4u);
  EXPECT_EQ(db_->ReadCurrentSeq("r").value_or(0), 4u);
  EXPECT_EQ(db_->ReadCurrentSeq("nothing").value_or(99), 0u);
}

TEST_F(IndexJournalTest, FailedAppendStoresNothing) {
  Entry first = FileEntry("r", "p", H('1'));
  ASSERT_EQ(Append(Rec("r", Op::kPut, "p"), &first), 1u);

  struct Case {
    const char* name;
    const char* inject;
    const char* undo;
    const char* path;
    const char* rows_at_2;  // journal rows with seq 2 after the failed call
  };
  const Case cases[] = {
      {"clashing journal row",
       "INSERT INTO journal(root, seq, op, path, kind, exec, size, mtime_ns, origin, created_ns) "
       "VALUES('r', 2, 0, 'q', 0, 0, 0, 0, 'local', 1)",
       "DELETE FROM journal WHERE root = 'r' AND seq = 2", "p", "1"},
      {"entries insert fails",
       "CREATE TRIGGER t BEFORE INSERT ON entries BEGIN SELECT RAISE(ABORT, 'no'); END",
       "DROP TRIGGER t", "new", "0"},
      {"entries update fails",
       "CREATE TRIGGER t BEFORE UPDATE ON entries BEGIN SELECT RAISE(ABORT, 'no'); END",
       "DROP TRIGGER t", "p", "0"},
  };
  RawDB raw(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    raw.Exec(c.inject);
    Record rec = Rec("r", Op::kPut, c.path);
    Entry e = FileEntry("r", c.path, H('2'));
    EXPECT_TRUE(db_->AppendRecord(&rec, &e));
    EXPECT_EQ(rec.Seq, 2u);  // the caller's record was already numbered
    EXPECT_EQ(db_->CurrentSeq("r").value_or(0), 1u);
    EXPECT_EQ(raw.Query("SELECT count(*) FROM journal WHERE root = 'r' AND seq = 2"), c.rows_at_2);
    EXPECT_EQ(db_->GetEntry("r", "p")->value(), first);
    EXPECT_FALSE(db_->GetEntry("r", "new")->has_value());
    raw.Exec(c.undo);
  }
  // The number the failed calls had assigned is given out next.
  EXPECT_EQ(Append(Rec("r", Op::kPut, "p")), 2u);
}

TEST_F(IndexJournalTest, AppendAppliesRecordToEntries) {
  struct Case {
    const char* name;
    Op op;
    const char* path;
    const char* from;
    bool with_entry;
    std::set<std::string> want;  // paths left in entries
    bool recordOnly = false;     // AppendRecordOf
  };
  const Case cases[] = {
      {"put with entry", Op::kPut, "n", "", true, {"a", "b", "n"}},
      {"delete", Op::kDelete, "a", "", false, {"b"}},
      {"rename with entry", Op::kRename, "c", "a", true, {"b", "c"}},
      {"rename onto existing, no entry", Op::kRename, "b", "a", false, {}},
      {"git leaves entries alone", Op::kGit, "a", "", true, {"a", "b"}},
      {"record only: put", Op::kPut, "a", "", false, {"a", "b"}, true},
      {"record only: delete", Op::kDelete, "a", "", false, {"a", "b"}, true},
      {"record only: rename", Op::kRename, "c", "a", false, {"a", "b"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.name;
    for (const char* p : {"a", "b"}) {
      Entry e = FileEntry(root, p, H('0'));
      ASSERT_FALSE(db_->PutEntry(&e));
    }
    Entry e = FileEntry(root, c.path, H('9'));
    Record rec = Rec(root, c.op, c.path, c.from);
    if (c.op == Op::kGit) rec.Payload = "git state";
    ASSERT_FALSE(c.recordOnly ? db_->AppendRecordOf(&rec)
                              : db_->AppendRecord(&rec, c.with_entry ? &e : nullptr));
    EXPECT_EQ(Seqs(root), std::vector<uint64_t>{1});
    if (c.with_entry && c.op != Op::kGit) {
      EXPECT_EQ(e.Placement, "present");
    }
    std::set<std::string> got;
    for (const Entry& x : db_->EntriesUnder(root, "").value_or(std::vector<Entry>{}))
      got.insert(x.Path);
    EXPECT_EQ(got, c.want);
    if (c.with_entry && c.op != Op::kGit) {
      EXPECT_EQ(db_->GetEntry(root, c.path)->value().Hash, H('9'));
    }
  }
}

TEST_F(IndexJournalTest, RecordsRoundTrip) {
  Record full = Rec("r", Op::kRename, "dst/é 'x'", "src/%_");
  full.Kind = Kind::kSymlink;
  full.Executable = true;
  full.Size = 1 << 20;
  full.MtimeNS = -5;
  full.Hash = H('h');
  full.Ancestor = H('a');
  full.Origin = "relay:dev-2";
  full.CreatedNS = 42;
  full.Payload = std::string("\0\1\2", 3);
  Record empty = Rec("r", Op::kDelete, "gone");
  empty.Origin = "merge";
  ASSERT_EQ(Append(full), 1u);
  ASSERT_EQ(Append(empty), 2u);
  ASSERT_EQ(Append(Rec("r", Op::kPut, "other")), 3u);
  full.Seq = 1;
  empty.Seq = 2;
  empty.CreatedNS = now_ - 1;

  auto recs = db_->RecordsAfter("r", 0, 2);
  ASSERT_TRUE(recs.ok()) << recs.error();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ(recs->at(0), full);
  EXPECT_EQ(recs->at(1), empty);
  EXPECT_EQ(db_->RecordsAfter("r", 2, 256)->size(), 1u);
  EXPECT_TRUE(db_->RecordsAfter("r", 3, 256)->empty());

  // The latest record of a path, whatever its origin, without the payload.
  auto latest = db_->LatestLocalRecord("r", "dst/é 'x'");
  ASSERT_TRUE(latest);
  Record want = full;
  want.Payload.clear();
  EXPECT_EQ(*latest, want);
  EXPECT_FALSE(db_->LatestLocalRecord("r", "never"));
}

// A sender passes over a PUT or DELETE that a later record of its path makes moot, also
// when that record lies past the window it reads.
TEST_F(IndexJournalTest, SendRecordsNameWhatALaterRecordSupersedes) {
  ASSERT_EQ(Append(Rec("r", Op::kPut, "a")), 1u);
  ASSERT_EQ(Append(Rec("r", Op::kPut, "b")), 2u);
  ASSERT_EQ(Append(Rec("r", Op::kPut, "a")), 3u);
  ASSERT_EQ(Append(Rec("r", Op::kDelete, "b")), 4u);
  ASSERT_EQ(Append(Rec("r", Op::kRename, "c", "a")), 5u);  // a's own record stays
  ASSERT_EQ(Append(Rec("r", Op::kPut, "c")), 6u);          // a rename is never moot
  ASSERT_EQ(Append(Rec("other", Op::kPut, "a")), 1u);

  auto all = db_->ReadSendRecordsAfter("r", 0, 100);
  ASSERT_TRUE(all.ok()) << all.error();
  std::vector<std::pair<uint64_t, bool>> got;
  for (const SendRecord& s : *all) got.emplace_back(s.Rec.Seq, s.Superseded);
  const std::vector<std::pair<uint64_t, bool>> want = {{1, true},  {2, true},  {3, false},
                                                       {4, false}, {5, false}, {6, false}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(all->at(4).Rec.FromPath, "a");

  auto window = db_->ReadSendRecordsAfter("r", 1, 1);
  ASSERT_TRUE(window.ok()) << window.error();
  ASSERT_EQ(window->size(), 1u);
  EXPECT_EQ(window->at(0).Rec.Seq, 2u);
  EXPECT_TRUE(window->at(0).Superseded);
}

// The walk over acknowledged records gets each record with its path's entry as it
// stands, none for a path without one, and a git state's payload.
TEST_F(IndexJournalTest, AckedRecordsComeWithTheirPathsEntries) {
  Entry a = FileEntry("r", "a", H('1'));
  Record put = Rec("r", Op::kPut, "a");
  put.Hash = H('1');
  ASSERT_EQ(Append(put, &a), 1u);
  Record git = Rec("r", Op::kGit, "repo");
  git.Payload = std::string("\0state", 6);
  ASSERT_EQ(Append(git), 2u);
  ASSERT_EQ(Append(Rec("r", Op::kDelete, "gone")), 3u);
  Entry later = FileEntry("r", "a", H('2'));  // changed since its record
  ASSERT_FALSE(db_->PutEntry(&later));
  ASSERT_EQ(Append(Rec("other", Op::kPut, "a")), 1u);

  auto got = db_->AckedRecordsAfter("r", 0, 100);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 3u);
  const AckedRecord& first = got->at(0);
  EXPECT_EQ(first.Rec.Seq, 1u);
  EXPECT_EQ(first.Rec.Op, Op::kPut);
  EXPECT_EQ(first.Rec.Path, "a");
  EXPECT_EQ(first.Rec.Hash, H('1'));
  ASSERT_TRUE(first.Now);
  EXPECT_EQ(*first.Now, db_->GetEntry("r", "a")->value());
  EXPECT_EQ(got->at(1).Rec.Payload, git.Payload);
  EXPECT_FALSE(got->at(1).Now);
  EXPECT_EQ(got->at(2).Rec.Op, Op::kDelete);
  EXPECT_FALSE(got->at(2).Now);

  auto window = db_->AckedRecordsAfter("r", 1, 1);
  ASSERT_TRUE(window.ok()) << window.error();
  ASSERT_EQ(window->size(), 1u);
  EXPECT_EQ(window->at(0).Rec.Seq, 2u);
}

// An entry read for relaying says whether the journal's latest record of its path
// holds its state already.
TEST_F(IndexJournalTest, AnEntryReadForRelayingSaysWhetherItsStateIsJournaled) {
  struct Case {
    const char* name;
    std::vector<Record> records;  // of path "p", oldest first
    bool want;
  };
  auto rec = [](Op op, char hash, bool exec = false, Kind kind = Kind::kFile) {
    Record r = Rec("", op, "p");
    r.Hash = hash ? H(hash) : std::string();
    r.Executable = exec;
    r.Kind = kind;
    return r;
  };
  const Case cases[] = {
      {"no record", {}, false},
      {"latest holds it", {rec(Op::kPut, '0'), rec(Op::kPut, '1')}, true},
      {"an older one holds it", {rec(Op::kPut, '1'), rec(Op::kPut, '0')}, false},
      {"mode differs", {rec(Op::kPut, '1', true)}, false},
      {"kind differs", {rec(Op::kPut, '1', false, Kind::kSymlink)}, false},
      {"latest is a deletion", {rec(Op::kPut, '1'), rec(Op::kDelete, '1')}, false},
      {"a rename holds it", {rec(Op::kRename, '1')}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.name;
    for (Record r : c.records) {
      r.Root = root;
      Append(r);
    }
    Entry e = FileEntry(root, "p", H('1'));
    ASSERT_FALSE(db_->PutEntry(&e));
    auto got = db_->GetEntryJournaled(root, "p");
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->Now, db_->GetEntry(root, "p")->value());
    EXPECT_EQ((*got)->Journaled, c.want);
    auto none = db_->GetEntryJournaled(root, "never");
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(*none);
  }

  // A folder's entry and record hold no hash: none and empty read alike.
  Entry dir{.Root = "d", .Path = "p", .Kind = Kind::kDir};
  Record dirRec = Rec("d", Op::kPut, "p");
  dirRec.Kind = Kind::kDir;
  Append(dirRec, &dir);
  auto got = db_->GetEntryJournaled("d", "p");
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_TRUE((*got)->Journaled);
}

struct Step {
  Op op;
  const char* path;
  const char* from = "";
};

struct CompactCase {
  const char* name;
  std::vector<Step> history;  // appended as seq 1, 2, ...
  uint64_t from, to;
  std::vector<uint64_t> left;
};

TEST_F(IndexJournalTest, CompactJournalRange) {
  const CompactCase cases[] = {
      {"empty window", {{Op::kPut, "x"}, {Op::kPut, "x"}}, 2, 2, {1, 2}},
      {"reversed window", {{Op::kPut, "x"}, {Op::kPut, "x"}}, 2, 1, {1, 2}},
      {"successor after the window",
       {{Op::kPut, "x"}, {Op::kPut, "y"}, {Op::kPut, "x"}},
       0,
       2,
       {1, 2, 3}},
      {"superseded before from", {{Op::kPut, "x"}, {Op::kPut, "y"}, {Op::kPut, "x"}}, 2, 3, {2, 3}},
      {"chain cut at to", {{Op::kPut, "x"}, {Op::kPut, "x"}, {Op::kPut, "x"}}, 1, 2, {2, 3}},
      {"delete stays", {{Op::kPut, "x"}, {Op::kDelete, "x"}}, 0, 2, {2}},
      {"delete superseded later",
       {{Op::kPut, "x"}, {Op::kDelete, "x"}, {Op::kPut, "x"}},
       2,
       3,
       {3}},
      {"rename supersedes its destination only",
       {{Op::kPut, "b"}, {Op::kPut, "a"}, {Op::kRename, "b", "a"}},
       0,
       3,
       {2, 3}},
      {"rename kept while its source has no newer row",
       {{Op::kPut, "a"}, {Op::kRename, "b", "a"}, {Op::kPut, "b"}},
       0,
       3,
       {1, 2, 3}},
      {"rename dropped once its source has a newer row",
       {{Op::kPut, "a"}, {Op::kRename, "b", "a"}, {Op::kPut, "a"}, {Op::kPut, "b"}},
       0,
       4,
       {3, 4}},
      {"git by repository path",
       {{Op::kGit, "."}, {Op::kGit, "sub"}, {Op::kGit, "."}},
       0,
       3,
       {2, 3}},
  };
  for (const CompactCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.name;
    for (const Step& s : c.history) Append(Rec(root, s.op, s.path, s.from));
    Append(Rec("bystander", Op::kPut, "x"));
    auto deleted = db_->CompactJournalRange(root, c.from, c.to);
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(*deleted, static_cast<int64_t>(c.history.size() - c.left.size()));
    EXPECT_EQ(Seqs(root), c.left);
  }
  EXPECT_EQ(Seqs("bystander").size(), std::size(cases));
}

// A receiver that applies records in order, as a peer would.
std::set<std::string> Replay(std::set<std::string> files, const std::vector<Record>& recs) {
  for (const Record& r : recs) {
    switch (r.Op) {
      case Op::kPut:
        files.insert(r.Path);
        break;
      case Op::kDelete:
        files.erase(r.Path);
        break;
      case Op::kRename:
        files.erase(r.FromPath);
        files.insert(r.Path);
        break;
      case Op::kGit:
        break;
    }
  }
  return files;
}

// Renaming a to b and then editing b must still tell a peer that a is gone, whether it
// replays the whole compacted journal or only what came after its acknowledgement.
TEST_F(IndexJournalTest, CompactionKeepsRenameOfEditedDestination) {
  Append(Rec("r", Op::kPut, "a"));
  Append(Rec("r", Op::kRename, "b", "a"));
  Append(Rec("r", Op::kPut, "b"));
  ASSERT_TRUE(db_->CompactJournalRange("r", 0, 3).ok());

  auto all = db_->RecordsAfter("r", 0, 256);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(Replay({}, *all), std::set<std::string>{"b"});
  auto after_ack = db_->RecordsAfter("r", 1, 256);
  ASSERT_TRUE(after_ack.ok());
  EXPECT_EQ(Replay({"a"}, *after_ack), std::set<std::string>{"b"});
}

// A group's calls are one transaction: other threads see none of them before EndGroup,
// a failed call inside takes back only its own statements, and the sequence numbers run
// on across the group's end.
TEST_F(IndexJournalTest, GroupCommitsItsCallsTogether) {
  ASSERT_EQ(Append(Rec("r", Op::kPut, "before")), 1u);
  RawDB raw(path_);
  RefuseBad(raw);
  ASSERT_FALSE(db_->BeginGroup());
  EXPECT_TRUE(db_->InGroup());
  EXPECT_TRUE(db_->BeginGroup());  // one group per thread
  Entry a = FileEntry("r", "a", H('a'));
  EXPECT_EQ(Append(Rec("r", Op::kPut, "a"), &a), 2u);

  EXPECT_TRUE(AppendBad());
  Entry c = FileEntry("r", "c", H('c'));
  EXPECT_EQ(Append(Rec("r", Op::kPut, "c"), &c), 3u);  // the failed call's number again
  EXPECT_EQ(db_->CurrentSeq("r").value_or(0), 3u);     // the group's own thread sees it

  // Another thread waits for the connection; the read-only ones see the last commit.
  std::atomic<bool> read{false};
  std::thread other([&] {
    EXPECT_EQ(db_->CurrentSeq("r").value_or(0), 3u);
    read = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(read.load());
  EXPECT_EQ(db_->ReadCurrentSeq("r").value_or(0), 1u);
  EXPECT_EQ(raw.Query("SELECT count(*) FROM journal"), "1");

  ASSERT_FALSE(db_->EndGroup());
  EXPECT_FALSE(db_->InGroup());
  other.join();
  EXPECT_TRUE(read.load());
  EXPECT_EQ(Seqs("r"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(db_->GetEntry("r", "a")->value(), a);
  EXPECT_EQ(db_->GetEntry("r", "c")->value(), c);
  EXPECT_FALSE(db_->GetEntry("r", "bad")->has_value());
  EXPECT_FALSE(db_->EndGroup());  // nothing open: nothing to do
  // The group's counter was stored with its commit.
  EXPECT_EQ(raw.Query("SELECT next FROM seq WHERE root = 'r'"), "4");
  EXPECT_EQ(Append(Rec("r", Op::kPut, "after")), 4u);
}

// What AfterGroup is handed inside a group runs once the group has committed and let the
// connection go: a read-only read there sees the group's records, and another thread's
// writer call does not wait. Outside a group it runs at once.
TEST_F(IndexJournalTest, AfterGroupRunsOnceTheGroupHasCommitted) {
  ASSERT_FALSE(db_->BeginGroup());
  EXPECT_EQ(Append(Rec("r", Op::kPut, "a")), 1u);
  std::vector<uint64_t> seen;
  db_->AfterGroup([&] {
    EXPECT_FALSE(db_->InGroup());
    seen.push_back(db_->ReadCurrentSeq("r").value_or(0));
    std::thread other([&] { seen.push_back(db_->CurrentSeq("r").value_or(0)); });
    other.join();
  });
  EXPECT_EQ(Append(Rec("r", Op::kPut, "b")), 2u);
  EXPECT_TRUE(seen.empty());
  ASSERT_FALSE(db_->EndGroup());
  EXPECT_EQ(seen, (std::vector<uint64_t>{2, 2}));

  bool ran = false;
  db_->AfterGroup([&] { ran = true; });
  EXPECT_TRUE(ran);
  // A group that has ended leaves nothing to run at the next one's end.
  ASSERT_FALSE(db_->BeginGroup());
  ASSERT_FALSE(db_->EndGroup());
  EXPECT_EQ(seen.size(), 2u);
}

// In a group that fails whole a failed call takes back the group's calls before it, the
// calls after it commit one by one, and EndGroup reports the loss; the numbers run on
// from what is stored.
TEST_F(IndexJournalTest, AGroupThatFailsWholeLosesItAllAtAFailedCall) {
  ASSERT_EQ(Append(Rec("r", Op::kPut, "before")), 1u);
  RawDB raw(path_);
  RefuseBad(raw);
  ASSERT_FALSE(db_->BeginGroup(GroupFailure::kGroup));
  Entry a = FileEntry("r", "a", H('a'));
  EXPECT_EQ(Append(Rec("r", Op::kPut, "a"), &a), 2u);
  EXPECT_TRUE(AppendBad());
  Entry c = FileEntry("r", "c", H('c'));
  EXPECT_EQ(Append(Rec("r", Op::kPut, "c"), &c), 2u);
  EXPECT_EQ(db_->ReadCurrentSeq("r").value_or(0), 2u);  // committed on its own
  EXPECT_TRUE(db_->EndGroup());
  EXPECT_FALSE(db_->InGroup());

  EXPECT_EQ(Seqs("r"), (std::vector<uint64_t>{1, 2}));
  EXPECT_FALSE(db_->GetEntry("r", "a")->has_value());
  EXPECT_FALSE(db_->GetEntry("r", "bad")->has_value());
  EXPECT_EQ(db_->GetEntry("r", "c")->value(), c);
  EXPECT_EQ(raw.Query("SELECT next FROM seq WHERE root = 'r'"), "3");
  // The next group fails call by call again.
  ASSERT_FALSE(db_->BeginGroup());
  EXPECT_TRUE(AppendBad());
  EXPECT_EQ(Append(Rec("r", Op::kPut, "d")), 3u);
  ASSERT_FALSE(db_->EndGroup());
  EXPECT_EQ(Seqs("r"), (std::vector<uint64_t>{1, 2, 3}));
}

// A writer killed at any moment leaves every record it saw committed, and the sequence
// counter continues after the highest stored record; a writer committing groups leaves
// whole groups only.
TEST(IndexJournalCrash, KilledWriterKeepsCommittedRecords) {
  for (const char* mode : {"append", "group"}) {
    SCOPED_TRACE(mode);
    const bool grouped = std::string_view(mode) == "group";
    TempDir dir;
    const std::string path = dir.File("state.db");
    base::Command cmd;
    cmd.program = INDEX_TEST_CHILD;
    cmd.args = {mode, path, "r"};
    cmd.out = base::Stdio::kPipe;
    auto child = base::Process::Start(cmd);
    ASSERT_TRUE(child.ok()) << child.error();

    std::vector<uint64_t> reported;
    while (reported.size() < 300) {
      std::string line = ReadLine((*child)->stdout_fd(), 30s);
      ASSERT_FALSE(line.empty()) << "child stopped after " << reported.size() << " records";
      reported.push_back(std::stoull(line));
    }
    ASSERT_FALSE((*child)->Signal(SIGKILL));
    for (std::string line; !(line = ReadLine((*child)->stdout_fd(), 30s)).empty();) {
      reported.push_back(std::stoull(line));
    }
    auto st = (*child)->Wait(base::Context::Background());
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->signal, SIGKILL);

    auto db = OpenOrDie(path);
    ASSERT_TRUE(db);
    auto recs = db->RecordsAfter("r", 0, -1);
    ASSERT_TRUE(recs.ok()) << recs.error();
    std::set<uint64_t> stored;
    for (const Record& r : *recs) stored.insert(r.Seq);
    for (uint64_t s : reported) EXPECT_TRUE(stored.count(s)) << "lost committed seq " << s;
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(*stored.rbegin(), stored.size());  // 1..n, no gaps
    EXPECT_EQ(db->CurrentSeq("r").value_or(0), *stored.rbegin());
    Record next = Rec("r", Op::kPut, "after");
    ASSERT_FALSE(db->AppendRecord(&next, nullptr));
    EXPECT_EQ(next.Seq, *stored.rbegin() + 1);
    EXPECT_EQ(QueryText(DBTestPeer::ReadWrite(*db), "PRAGMA integrity_check"), "ok");
    if (grouped) {
      EXPECT_EQ(stored.size() % 50, 0u) << "a group stored in part";
    }
  }
}

}  // namespace
}  // namespace velbrook::index
