#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "sync/internal/index/db.h"
#include "sync/internal/index/tests/test_util.h"

namespace velbrook::index {
namespace {

using namespace testing_util;

class IndexEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("state.db");
    Options opts;
    opts.Now = [this] { return now_; };
    db_ = OpenOrDie(path_, std::move(opts));
    ASSERT_TRUE(db_);
  }

  void Put(const std::string& root, const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      Entry e = FileEntry(root, p, H('h'));
      ASSERT_FALSE(db_->PutEntry(&e)) << p;
    }
  }

  static std::vector<std::string> Paths(const base::Result<std::vector<Entry>>& r) {
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const Entry& e : *r) out.push_back(e.Path);
    }
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  TempDir dir_;
  std::string path_;
  int64_t now_ = 1000;
  std::unique_ptr<DB> db_;
};

TEST_F(IndexEntriesTest, ChildrenOfListsDirectChildren) {
  Put("r", {"t", "a", "a/x", "a/b", "a/b/y", "ab", "ab/z"});
  Put("other", {"a/x2"});
  struct Case {
    const char* dir;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {"a", "ab", "t"}}, {".", {"a", "ab", "t"}}, {"a", {"a/b", "a/x"}},
      {"a/b", {"a/b/y"}},     {"missing", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sorted(Paths(db_->ChildrenOf("r", c.dir))), c.want) << c.dir;
  }
  RawDB raw(path_);
  EXPECT_EQ(raw.Query("SELECT rtrim('a/b/c.txt', replace('a/b/c.txt', '/', ''))"), "a/b/");
  EXPECT_EQ(raw.Query("SELECT rtrim('top', replace('top', '/', ''))"), "");
}

TEST_F(IndexEntriesTest, EntriesUnderTakesPrefixRange) {
  Put("r", {"a", "a/x", "a/b/y", "ab", "a.txt", "b"});
  Put("other", {"a/x"});
  EXPECT_EQ(Paths(db_->EntriesUnder("r", "a/")), (std::vector<std::string>{"a/b/y", "a/x"}));
  EXPECT_EQ(Paths(db_->EntriesUnder("r", "")),
            (std::vector<std::string>{"a", "a.txt", "a/b/y", "a/x", "ab", "b"}));
  EXPECT_TRUE(Paths(db_->EntriesUnder("r", "zz/")).empty());
}

// Linux file names may hold any byte but "/" and NUL, 0xFF included.
TEST_F(IndexEntriesTest, EntriesUnderWithHighBytes) {
  Put("r", {"x\xff/\xff", "x\xff/\xff\x01", "x\xff/a",
            "x\xff"
            "0",
            "x\xff\xff", "y", "\xff"});
  EXPECT_EQ(Paths(db_->EntriesUnder("r", "x\xff/")),
            (std::vector<std::string>{"x\xff/a", "x\xff/\xff", "x\xff/\xff\x01"}));
  EXPECT_EQ(Paths(db_->EntriesUnder("r", "x\xff")),
            (std::vector<std::string>{"x\xff/a", "x\xff/\xff", "x\xff/\xff\x01", "x\xff\x30",
                                      "x\xff\xff"}));
  EXPECT_EQ(Paths(db_->EntriesUnder("r", "\xff")), std::vector<std::string>{"\xff"});
  EXPECT_EQ(Paths(db_->EntriesUnder("r", "")).size(), 7u);
}

// Paths are bound, never spliced or matched as patterns.
TEST_F(IndexEntriesTest, UnusualPathsRoundTripAndNeverWiden) {
  const std::vector<std::string> odd = {
      "it's",           "say \"hi\"", "100%", "a_b",  "line\nbreak",
      "naïve/日本.txt", "%/x",        "_/x",  "a'/x", "x'); DROP TABLE entries; --",
  };
  Put("r", odd);
  Put("r", {"ab/x", "zz/x", "q/x"});
  for (const std::string& p : odd) {
    auto e = db_->GetEntry("r", p);
    ASSERT_TRUE(e.ok() && e->has_value()) << p;
    EXPECT_EQ((*e)->Path, p);
    Record rec = Rec("r", Op::kPut, p);
    Entry copy = **e;
    ASSERT_FALSE(db_->AppendRecord(&rec, &copy));
    EXPECT_EQ(db_->LatestLocalRecord("r", p).value_or(Record{}).Path, p);
  }
  EXPECT_EQ(Paths(db_->ChildrenOf("r", "%")), std::vector<std::string>{"%/x"});
  EXPECT_EQ(Paths(db_->ChildrenOf("r", "_")), std::vector<std::string>{"_/x"});
  EXPECT_EQ(Paths(db_->ChildrenOf("r", "a'")), std::vector<std::string>{"a'/x"});
  EXPECT_EQ(Paths(db_->EntriesUnder("r", "_/")), std::vector<std::string>{"_/x"});
  EXPECT_EQ(Paths(db_->EntriesUnder("r", "%/")), std::vector<std::string>{"%/x"});
  EXPECT_EQ(Paths(db_->EntriesUnder("r", "naïve/")), std::vector<std::string>{"naïve/日本.txt"});
  EXPECT_EQ(db_->CountEntries("r").value_or(0), static_cast<int64_t>(odd.size() + 3));
}

TEST_F(IndexEntriesTest, StoredValues) {
  Entry e = FileEntry("r", "d");
  e.Kind = Kind::kDir;
  ASSERT_FALSE(db_->PutEntry(&e));
  EXPECT_EQ(e.Placement, "present");
  auto got = db_->GetEntry("r", "d");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, e);
  EXPECT_TRUE((*got)->Hash.empty());

  // Values written by other writers: NULL hashes, any non-zero truth value.
  RawDB raw(path_);
  raw.Exec(
      "INSERT INTO entries(root, path, kind, exec, size, mtime_ns, hash, ancestor) "
      "VALUES('r', 'raw', 2, 7, 1, 2, NULL, NULL)");
  got = db_->GetEntry("r", "raw");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE((*got)->Executable);
  EXPECT_EQ((*got)->Kind, Kind::kSymlink);
  EXPECT_EQ((*got)->Placement, "present");
  EXPECT_TRUE((*got)->Hash.empty() && (*got)->Ancestor.empty());

  EXPECT_FALSE(db_->GetEntry("r", "missing")->has_value());
  EXPECT_FALSE(db_->DeleteEntry("r", "missing"));
  ASSERT_FALSE(db_->DeleteEntry("r", "raw"));
  EXPECT_FALSE(db_->GetEntry("r", "raw")->has_value());
}

TEST_F(IndexEntriesTest, SetAncestorRemembersAgreedEvenWithoutRow) {
  Put("r", {"f"});
  ASSERT_FALSE(db_->SetAncestor("r", "f", H('a')));
  EXPECT_EQ(db_->GetEntry("r", "f")->value().Ancestor, H('a'));
  EXPECT_TRUE(db_->WasAgreed("r", "f", H('a')));
  ASSERT_FALSE(db_->SetAncestor("r", "nofile", H('b')));
  EXPECT_FALSE(db_->GetEntry("r", "nofile")->has_value());
  EXPECT_TRUE(db_->WasAgreed("r", "nofile", H('b')));
  EXPECT_FALSE(db_->WasAgreed("r", "f", H('b')));
}

TEST_F(IndexEntriesTest, UndecodableRowFailsReads) {
  Put("r", {"a", "b", "c"});
  RawDB raw(path_);
  raw.Exec("UPDATE entries SET kind = 'dir' WHERE path = 'b'");
  EXPECT_FALSE(db_->EntriesUnder("r", "").ok());
  EXPECT_FALSE(db_->ChildrenOf("r", "").ok());
  EXPECT_FALSE(db_->GetEntry("r", "b").ok());
  int seen = 0;
  base::Error err = db_->ForEachEntry(base::Context::Background(), "r", [&](const Entry&) {
    ++seen;
    return base::Error();
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(db_->GetEntry("r", "a")->has_value());
}

TEST_F(IndexEntriesTest, Meta) {
  EXPECT_FALSE(db_->GetMeta("clean_shutdown"));
  ASSERT_FALSE(db_->SetMeta("clean_shutdown", "0"));
  ASSERT_FALSE(db_->SetMeta("clean_shutdown", "1"));
  EXPECT_EQ(db_->GetMeta("clean_shutdown"), "1");
  auto missing = db_->LookupMeta("known_edges");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // A failed read: GetMeta folds it into "not found", LookupMeta reports it.
  RawDB raw(path_);
  raw.Exec("DROP TABLE meta");
  EXPECT_FALSE(db_->GetMeta("clean_shutdown"));
  EXPECT_FALSE(db_->LookupMeta("clean_shutdown").ok());
}

TEST_F(IndexEntriesTest, Peers) {
  auto p = db_->GetPeer("dev", "r");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (PeerState{.Peer = "dev", .Root = "r"}));
  ASSERT_FALSE(db_->SetAckedSeq("dev", "r", 5));
  EXPECT_EQ(db_->GetPeer("dev", "r").value(),
            (PeerState{.Peer = "dev", .Root = "r", .AckedSeq = 5}));
  ASSERT_FALSE(db_->SetSentSeq("dev", "r", 9));
  ASSERT_FALSE(db_->SetAppliedPeerSeq("dev", "r", 3));
  ASSERT_FALSE(db_->SetAckedSeq("dev", "r", 6));
  const PeerState want{
      .Peer = "dev", .Root = "r", .SentSeq = 9, .AckedSeq = 6, .AppliedPeerSeq = 3};
  EXPECT_EQ(db_->GetPeer("dev", "r").value(), want);
  EXPECT_EQ(db_->ReadPeer("dev", "r").value(), want);
  EXPECT_EQ(db_->GetPeer("dev", "r2").value(), (PeerState{.Peer = "dev", .Root = "r2"}));
}

TEST_F(IndexEntriesTest, CompareAndSetSentSeq) {
  struct Step {
    const char* root;
    uint64_t expected, seq;
    bool stored;
    uint64_t after;
  };
  const Step steps[] = {
      {"r", 3, 7, false, 0},  // a missing row holds 0
      {"r", 0, 7, true, 7},   // and is created when 0 is expected
      {"r", 6, 9, false, 7},  // another writer moved it first
      {"r", 7, 9, true, 9},   // the value read before
      {"r", 9, 2, true, 2},   // lowering is allowed
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.expected << " -> " << s.seq);
    auto ok = db_->CompareAndSetSentSeq("dev", s.root, s.expected, s.seq);
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, s.stored);
    EXPECT_EQ(db_->GetPeer("dev", s.root)->SentSeq, s.after);
  }
  // The other columns of an existing row stay.
  ASSERT_FALSE(db_->SetAckedSeq("dev", "r2", 4));
  ASSERT_FALSE(db_->SetAppliedPeerSeq("dev", "r2", 5));
  ASSERT_TRUE(db_->CompareAndSetSentSeq("dev", "r2", 0, 8).value_or(false));
  EXPECT_EQ(
      db_->GetPeer("dev", "r2").value(),
      (PeerState{.Peer = "dev", .Root = "r2", .SentSeq = 8, .AckedSeq = 4, .AppliedPeerSeq = 5}));
  EXPECT_EQ(db_->GetPeer("other", "r").value(), (PeerState{.Peer = "other", .Root = "r"}));
}

TEST_F(IndexEntriesTest, RememberAgreedKeepsNewest32) {
  // 33 distinct times: the oldest goes.
  for (int i = 0; i < 33; ++i) {
    now_ = 100 + i;
    ASSERT_FALSE(db_->RememberAgreed("r", "p", H(static_cast<char>(i))));
  }
  EXPECT_FALSE(db_->WasAgreed("r", "p", H(0)));
  for (int i = 1; i < 33; ++i) EXPECT_TRUE(db_->WasAgreed("r", "p", H(static_cast<char>(i))));

  // Recording a hash again refreshes its time.
  now_ = 200;
  ASSERT_FALSE(db_->RememberAgreed("r", "p", H(1)));
  now_ = 201;
  ASSERT_FALSE(db_->RememberAgreed("r", "p", H(0)));
  EXPECT_TRUE(db_->WasAgreed("r", "p", H(1)));
  EXPECT_FALSE(db_->WasAgreed("r", "p", H(2)));

  // Rows tied at the 32nd-newest time all stay: one old row, five tied, then 30 newer.
  now_ = 10;
  ASSERT_FALSE(db_->RememberAgreed("r", "q", H('o')));
  now_ = 50;
  for (char c = 'a'; c < 'f'; ++c) ASSERT_FALSE(db_->RememberAgreed("r", "q", H(c)));
  for (int i = 0; i < 30; ++i) {
    now_ = 300 + i;
    ASSERT_FALSE(db_->RememberAgreed("r", "q", H(static_cast<char>(i))));
  }
  EXPECT_FALSE(db_->WasAgreed("r", "q", H('o')));
  for (char c = 'a'; c < 'f'; ++c) EXPECT_TRUE(db_->WasAgreed("r", "q", H(c))) << c;
  RawDB raw(path_);
  EXPECT_EQ(raw.Query("SELECT count(*) FROM agreed WHERE path = 'q'"), "35");
  EXPECT_EQ(raw.Query("SELECT count(*) FROM agreed WHERE path = 'p'"), "32");

  ASSERT_FALSE(db_->RememberAgreed("r", "e", ""));
  EXPECT_FALSE(db_->WasAgreed("r", "e", ""));
  EXPECT_EQ(raw.Query("SELECT count(*) FROM agreed WHERE path = 'e'"), "0");
}

TEST_F(IndexEntriesTest, Receipts) {
  Receipt a{.Root = "r",
            .Path = "a",
            .Hash = H('a'),
            .Size = 1,
            .MtimeNS = 2,
            .AppliedNS = 100,
            .Executable = true};
  ASSERT_FALSE(db_->PutReceipt(a));
  EXPECT_EQ(db_->GetReceipt("r", "a")->value(), a);
  a.Hash = H('b');
  a.AppliedNS = 300;
  a.Executable = false;
  ASSERT_FALSE(db_->PutReceipt(a));
  EXPECT_EQ(db_->GetReceipt("r", "a")->value(), a);
  Receipt old{.Root = "r", .Path = "old", .Hash = H('o'), .AppliedNS = 50, .Executable = true};
  Receipt other{.Root = "r2", .Path = "x", .AppliedNS = 10};
  ASSERT_FALSE(db_->PutReceipt(old));
  ASSERT_FALSE(db_->PutReceipt(other));

  auto recent = db_->RecentReceipts("r", 50);
  ASSERT_TRUE(recent.ok());
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ(recent->at(0), a);
  recent = db_->RecentReceipts("r", 0);
  ASSERT_EQ(recent->size(), 2u);
  for (const Receipt& r : *recent) EXPECT_FALSE(r.Executable);  // the flag is not read

  ASSERT_FALSE(db_->PruneReceipts(100));
  EXPECT_TRUE(db_->GetReceipt("r", "a")->has_value());
  EXPECT_FALSE(db_->GetReceipt("r", "old")->has_value());
  EXPECT_FALSE(db_->GetReceipt("r2", "x")->has_value());
  ASSERT_FALSE(db_->DeleteReceipt("r", "a"));
  EXPECT_FALSE(db_->DeleteReceipt("r", "a"));
  EXPECT_FALSE(db_->GetReceipt("r", "a")->has_value());
}

// A path's no-base mark answers for the hash it was set with only, and goes with the
// entry; it is stored state, which a reopened database still holds.
TEST_F(IndexEntriesTest, NoBaseAnswersForItsHashWhileTheEntryLasts) {
  Entry e = FileEntry("r", "bin", H('a'));
  ASSERT_FALSE(db_->PutEntry(&e));
  EXPECT_FALSE(db_->NoBase("r", "bin", H('a')));
  ASSERT_FALSE(db_->SetNoBase("r", "bin", H('a')));
  EXPECT_TRUE(db_->NoBase("r", "bin", H('a')));
  EXPECT_FALSE(db_->NoBase("r", "bin", H('b')));
  EXPECT_FALSE(db_->NoBase("other", "bin", H('a')));
  EXPECT_FALSE(db_->NoBase("r", "bin2", H('a')));

  // Set again for the path's newer content, the mark no longer answers for the old one.
  ASSERT_FALSE(db_->SetNoBase("r", "bin", H('b')));
  EXPECT_TRUE(db_->NoBase("r", "bin", H('b')));
  EXPECT_FALSE(db_->NoBase("r", "bin", H('a')));

  Entry kept = FileEntry("r", "kept", H('k'));
  ASSERT_FALSE(db_->PutEntry(&kept));
  ASSERT_FALSE(db_->SetNoBase("r", "kept", H('k')));
  db_.reset();
  db_ = OpenOrDie(path_);
  EXPECT_TRUE(db_->NoBase("r", "kept", H('k')));

  ASSERT_FALSE(db_->DeleteEntry("r", "bin"));
  EXPECT_FALSE(db_->NoBase("r", "bin", H('b')));
  // A new entry at the path starts without one.
  ASSERT_FALSE(db_->PutEntry(&e));
  EXPECT_FALSE(db_->NoBase("r", "bin", H('b')));
  EXPECT_TRUE(db_->NoBase("r", "kept", H('k')));
}

TEST_F(IndexEntriesTest, AppliedFromLastsWhileTheContentDoes) {
  struct Case {
    const char* name;
    std::function<void(Entry&)> change;  // of the entry after the record; null: none
    bool kept;
  };
  const Case cases[] = {
      {"untouched", nullptr, true},
      {"ancestor and placement", [](Entry& e) { e.Ancestor = H('x'), e.Placement = "stub"; }, true},
      {"content", [](Entry& e) { e.Hash = H('c'); }, false},
      {"mode", [](Entry& e) { e.Executable = true; }, false},
      {"kind", [](Entry& e) { e.Kind = Kind::kSymlink; }, false},
      {"deleted", [this](Entry& e) { ASSERT_FALSE(db_->DeleteEntry(e.Root, e.Path)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = FileEntry("r", c.name, H('a'));
    ASSERT_FALSE(db_->PutEntry(&e));
    ASSERT_FALSE(db_->SetAppliedFrom("r", c.name, "edge1", H('a')));
    EXPECT_EQ(db_->AppliedFrom("r", c.name, H('a')), "edge1");
    EXPECT_EQ(db_->AppliedFrom("r", c.name, H('b')), "");
    EXPECT_EQ(db_->AppliedFrom("other", c.name, H('a')), "");
    if (c.change) {
      c.change(e);
      if (db_->GetEntry("r", c.name)->has_value()) {
        ASSERT_FALSE(db_->PutEntry(&e));
      }
    }
    EXPECT_EQ(db_->AppliedFrom("r", c.name, H('a')), c.kept ? "edge1" : "");
  }
  // It is stored state: a restart keeps it.
  db_.reset();
  db_ = OpenOrDie(path_);
  EXPECT_EQ(db_->AppliedFrom("r", "untouched", H('a')), "edge1");
  EXPECT_EQ(db_->AppliedFrom("r", "content", H('a')), "");
}

// A write of the daemon's leaves its receipt, its entry and whose content it is at once.
TEST_F(IndexEntriesTest, PutAppliedStoresReceiptEntryAndSenderTogether) {
  struct Case {
    const char* name;
    const char* from;
    Kind kind;
    const char* want;  // the peer recorded afterwards
  };
  const Case cases[] = {
      {"from a peer", "edge2", Kind::kFile, "edge2"},
      {"a link from a peer", "edge2", Kind::kSymlink, "edge2"},
      {"no peer", "", Kind::kFile, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the path held before: another peer's content.
    Entry old = FileEntry("r", c.name, H('a'));
    ASSERT_FALSE(db_->PutEntry(&old));
    ASSERT_FALSE(db_->SetAppliedFrom("r", c.name, "edge1", H('a')));

    Entry e = FileEntry("r", c.name, H('b'));
    e.Kind = c.kind;
    e.Placement = "";
    const Receipt rc{"r", c.name, H('b'), 5, 7, 9, false};
    ASSERT_FALSE(db_->PutApplied(rc, &e, c.from));
    EXPECT_EQ(e.Placement, "present");
    EXPECT_EQ(db_->GetEntry("r", c.name)->value(), e);
    EXPECT_EQ(db_->GetReceipt("r", c.name)->value(), rc);
    EXPECT_EQ(db_->AppliedFrom("r", c.name, H('b')), c.want);
    EXPECT_EQ(db_->AppliedFrom("r", c.name, H('a')), "");
  }
}

// A held row counts while its path is still a stub (or hydrating) of the held hash.
TEST_F(IndexEntriesTest, HeldForSpace) {
  struct Case {
    const char* path;
    const char* placement;  // "" for no entry
    char hash;              // of the entry; the row holds 'h'
    bool counts;
  };
  const Case cases[] = {
      {"stub", "stub", 'h', true},        {"hydrating", "hydrating", 'h', true},
      {"written", "present", 'h', false}, {"newer", "stub", 'n', false},
      {"gone", "", 'h', false},
  };
  for (const Case& c : cases) {
    if (*c.placement) {
      Entry e = FileEntry("r", c.path, H(c.hash));
      e.Placement = c.placement;
      ASSERT_FALSE(db_->PutEntry(&e)) << c.path;
    }
    ASSERT_FALSE(db_->HoldForSpace({"r", c.path, H('h'), 10, "edge"})) << c.path;
  }
  Entry elsewhere = FileEntry("r2", "stub", H('h'));
  elsewhere.Placement = "stub";
  ASSERT_FALSE(db_->PutEntry(&elsewhere));
  ASSERT_FALSE(db_->HoldForSpace({"r2", "stub", H('h'), 10, "edge"}));
  // A newer change held back replaces the row.
  ASSERT_FALSE(db_->HoldForSpace({"r", "stub", H('h'), 20, "edge2"}));

  EXPECT_EQ(db_->ReadCountHeld("r").value(), 2);
  auto held = db_->HeldForSpace("r");
  ASSERT_TRUE(held.ok());
  std::vector<Held> want = {{"r", "hydrating", H('h'), 10, "edge"},
                            {"r", "stub", H('h'), 20, "edge2"}};
  EXPECT_EQ(*held, want);
  EXPECT_EQ(db_->ReadCountHeld("r2").value(), 1);
  // The rows that no longer count are gone: a path held again later starts afresh.
  Entry again = FileEntry("r", "written", H('h'));
  again.Placement = "stub";
  ASSERT_FALSE(db_->PutEntry(&again));
  EXPECT_EQ(db_->ReadCountHeld("r").value(), 2);
}

TEST_F(IndexEntriesTest, Conflicts) {
  auto add = [&](const char* root, const char* path, int64_t created) {
    Conflict c;
    c.Root = root;
    c.Path = path;
    c.Kind = "content";
    c.CreatedNS = created;
    auto id = db_->AddConflict(&c);
    EXPECT_TRUE(id.ok()) << id.error();
    return id.value_or(-1);
  };
  Conflict filled;
  filled.Root = "r";
  filled.Path = "f";
  filled.Kind = "type";
  filled.AHash = H('a');
  filled.ADevice = "me";
  filled.BDevice = "peer";
  auto first = db_->AddConflict(&filled);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(filled.CreatedNS, now_);
  EXPECT_EQ(filled.Status, "open");
  int64_t late = add("r2", "g", 5000);
  int64_t early = add("r3", "h", 10);
  int64_t newer_f = add("r", "f", 2000);

  auto open = db_->OpenConflicts("");
  ASSERT_TRUE(open.ok());
  std::vector<int64_t> ids;
  for (const Conflict& c : *open) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{early, *first, newer_f, late}));
  filled.ID = *first;
  EXPECT_EQ(open->at(1), filled);
  EXPECT_EQ(db_->OpenConflicts("r")->size(), 2u);

  EXPECT_EQ(db_->OpenConflictFor("r", "f")->value().ID, newer_f);
  ASSERT_FALSE(db_->ResolveConflict(newer_f, "converged"));
  ASSERT_FALSE(db_->LabelConflict(*first, "both edited"));
  auto f = db_->OpenConflictFor("r", "f");
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ((*f)->ID, *first);
  EXPECT_EQ((*f)->Label, "both edited");
  EXPECT_FALSE(db_->ResolveConflict(9999, "x"));
  ASSERT_FALSE(db_->ResolveConflict(*first, "mine"));
  EXPECT_FALSE(db_->OpenConflictFor("r", "f")->has_value());
  EXPECT_EQ(db_->OpenConflicts("r")->size(), 0u);

  // Ids are never reused, even once the highest row is gone.
  RawDB raw(path_);
  raw.Exec("DELETE FROM conflicts WHERE id = " + std::to_string(newer_f));
  EXPECT_GT(add("r", "z", 1), newer_f);
}

TEST_F(IndexEntriesTest, VersionsAndHashUse) {
  now_ = 100;
  ASSERT_FALSE(db_->AddVersion("r", "a", H('1'), 10, "overwritten"));
  ASSERT_FALSE(db_->AddVersion("r", "b", H('1'), 10, "deleted"));
  ASSERT_FALSE(db_->AddVersion("r2", "c", H('2'), 10, "merge-input"));
  now_ = 200;
  ASSERT_FALSE(db_->AddVersion("r", "a", H('3'), 10, "local"));

  auto pruned = db_->PruneVersions(200);
  ASSERT_TRUE(pruned.ok());
  EXPECT_EQ(Sorted(*pruned), (std::vector<std::string>{H('1'), H('1'), H('2')}));
  EXPECT_FALSE(db_->VersionReferenced(H('1')).value_or(true));
  EXPECT_TRUE(db_->VersionReferenced(H('3')).value_or(false));
  EXPECT_TRUE(db_->PruneVersions(200)->empty());

  Entry e = FileEntry("r", "f", H('x'));
  e.Ancestor = H('y');
  ASSERT_FALSE(db_->PutEntry(&e));
  EXPECT_TRUE(db_->HashInUse(H('x')));
  EXPECT_TRUE(db_->HashInUse(H('y')));
  EXPECT_FALSE(db_->HashInUse(H('z')));

  // An entry agreed on its content is found through its hash; once edited, through its
  // ancestor as well, until it is agreed on the edit.
  Entry agreed = FileEntry("r", "g", H('a'));
  agreed.Ancestor = H('a');
  ASSERT_FALSE(db_->PutEntry(&agreed));
  EXPECT_TRUE(db_->HashInUse(H('a')));
  agreed.Hash = H('b');
  ASSERT_FALSE(db_->PutEntry(&agreed));
  EXPECT_TRUE(db_->HashInUse(H('a')));
  EXPECT_TRUE(db_->HashInUse(H('b')));
  ASSERT_FALSE(db_->SetAncestor("r", "g", H('b')));
  EXPECT_FALSE(db_->HashInUse(H('a')));
  EXPECT_TRUE(db_->HashInUse(H('b')));
}

// Each method that names its index fails (or answers safely) without it, and never
// falls back to a scan.
TEST(IndexExplicitIndexes, DroppedIndexFails) {
  struct Case {
    const char* index;
    std::function<void(DB&)> before;  // normal answer, which also caches the statement
    std::function<void(DB&)> after;
  };
  const Case cases[] = {
      {"entries_parent", [](DB& db) { EXPECT_EQ(db.ChildrenOf("r", "")->size(), 1u); },
       [](DB& db) { EXPECT_FALSE(db.ChildrenOf("r", "").ok()); }},
      {"journal_path",
       [](DB& db) {
         EXPECT_TRUE(db.LatestLocalRecord("r", "f"));
         EXPECT_EQ(db.ReadSendRecordsAfter("r", 0, 10).value().size(), 2u);
         EXPECT_EQ(db.CompactJournalRange("r", 0, 1).value_or(-1), 0);
       },
       [](DB& db) {
         EXPECT_FALSE(db.LatestLocalRecord("r", "f"));
         EXPECT_FALSE(db.ReadSendRecordsAfter("r", 0, 10).ok());
         EXPECT_FALSE(db.CompactJournalRange("r", 1, 2).ok());
         EXPECT_EQ(db.RecordsAfter("r", 0, 10)->size(), 2u);  // nothing was deleted
       }},
      {"entries_hash", [](DB& db) { EXPECT_FALSE(db.HashInUse(H('u'))); },
       [](DB& db) { EXPECT_TRUE(db.HashInUse(H('u'))); }},
      {"entries_ancestor_apart", [](DB& db) { EXPECT_FALSE(db.HashInUse(H('u'))); },
       [](DB& db) { EXPECT_TRUE(db.HashInUse(H('u'))); }},
      {"versions_hash", [](DB& db) { EXPECT_TRUE(db.VersionReferenced(H('v')).value_or(false)); },
       [](DB& db) { EXPECT_FALSE(db.VersionReferenced(H('v')).ok()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    TempDir dir;
    auto db = OpenOrDie(dir.File("state.db"));
    ASSERT_TRUE(db);
    Entry e = FileEntry("r", "f", H('h'));
    for (int i = 0; i < 2; ++i) {
      Record rec = Rec("r", Op::kPut, "f");
      ASSERT_FALSE(db->AppendRecord(&rec, &e));
    }
    ASSERT_FALSE(db->AddVersion("r", "f", H('v'), 1, "overwritten"));
    c.before(*db);
    RawDB raw(dir.File("state.db"));
    raw.Exec(std::string("DROP INDEX ") + c.index);
    c.after(*db);
  }
}

}  // namespace
}  // namespace velbrook::index
