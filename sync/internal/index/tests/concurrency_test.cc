#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "sync/internal/index/db.h"
#include "sync/internal/index/tests/test_util.h"

namespace velbrook::index {
namespace {

using namespace testing_util;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;  // bound for things that should happen at once

class IndexConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("state.db");
    db_ = OpenOrDie(path_);
    ASSERT_TRUE(db_);
    for (const char* p : {"a", "b", "c"}) {
      Record rec = Rec("r", Op::kPut, p);
      Entry e = FileEntry("r", p, H('h'));
      ASSERT_FALSE(db_->AppendRecord(&rec, &e));
    }
    ASSERT_FALSE(db_->SetAckedSeq("dev", "r", 2));
  }

  TempDir dir_;
  std::string path_;
  std::unique_ptr<DB> db_;
};

struct Status {
  uint64_t seq = 0;
  int64_t count = 0;
  uint64_t acked = 0;
};

// The three status reads, on another thread, with a bounded wait.
std::optional<Status> ReadStatus(DB& db) {
  auto f = std::async(std::launch::async, [&db] {
    Status s;
    s.seq = db.ReadCurrentSeq("r").value_or(0);
    s.count = db.ReadCountEntries("r").value_or(-1);
    s.acked = db.ReadPeer("dev", "r").value_or(PeerState{}).AckedSeq;
    return s;
  });
  if (f.wait_for(kWait) != std::future_status::ready) return std::nullopt;
  return f.get();
}

TEST_F(IndexConcurrencyTest, StatusReadsDoNotWaitBehindWalk) {
  std::promise<void> in_walk, go;
  std::shared_future<void> go_f = go.get_future().share();
  std::thread walker([&] {
    bool first = true;
    base::Error err = db_->ForEachEntry(base::Context::Background(), "r", [&](const Entry&) {
      if (first) {
        first = false;
        in_walk.set_value();
        go_f.wait_for(kWait);
      }
      return base::Error();
    });
    EXPECT_FALSE(err) << err;
  });
  ASSERT_EQ(in_walk.get_future().wait_for(kWait), std::future_status::ready);

  auto s = ReadStatus(*db_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seq, 3u);
  EXPECT_EQ(s->count, 3);
  EXPECT_EQ(s->acked, 2u);

  // Another writer commits while the walk is open; new reads see its commit.
  {
    RawDB other(path_);
    other.Exec(
        "BEGIN; UPDATE seq SET next = 11 WHERE root = 'r'; "
        "UPDATE peers SET acked_seq = 9 WHERE peer = 'dev'; "
        "INSERT INTO entries(root, path, kind, exec, size, mtime_ns) "
        "VALUES('r', 'z', 0, 0, 0, 0); COMMIT");
  }
  s = ReadStatus(*db_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seq, 10u);
  EXPECT_EQ(s->count, 4);
  EXPECT_EQ(s->acked, 9u);

  go.set_value();
  walker.join();

  Record rec = Rec("r", Op::kPut, "d");
  ASSERT_FALSE(db_->AppendRecord(&rec, nullptr));
  ASSERT_FALSE(db_->SetAckedSeq("dev", "r", 11));
  s = ReadStatus(*db_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seq, 11u);
  EXPECT_EQ(s->acked, 11u);
}

TEST_F(IndexConcurrencyTest, ReentryFromWalkFailsInsteadOfDeadlocking) {
  std::vector<std::string> collected;
  base::Error err = db_->ForEachEntry(base::Context::Background(), "r", [&](const Entry& e) {
    EXPECT_TRUE(base::Is(db_->GetEntry("r", e.Path).error(), kConnectionInUse));
    EXPECT_TRUE(base::Is(db_->SetMeta("k", "v"), kConnectionInUse));
    Record rec = Rec("r", Op::kPut, "x");
    EXPECT_TRUE(base::Is(db_->AppendRecord(&rec, nullptr), kConnectionInUse));
    EXPECT_TRUE(db_->HashInUse(H('n')));  // fails safe
    EXPECT_TRUE(base::Is(db_->Close(), kConnectionInUse));
    EXPECT_EQ(db_->ReadCountEntries("r").value_or(-1), 3);
    collected.push_back(e.Path);
    return base::Error();
  });
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(collected, (std::vector<std::string>{"a", "b", "c"}));
  // Collected rows are written afterwards.
  for (const std::string& p : collected) EXPECT_FALSE(db_->SetAncestor("r", p, H('s')));
  EXPECT_EQ(db_->CurrentSeq("r").value_or(0), 3u);
}

TEST_F(IndexConcurrencyTest, WalkStopsOnCallbackErrorOrCancel) {
  const base::Error stop = base::Error::New("stop");
  int seen = 0;
  base::Error err = db_->ForEachEntry(base::Context::Background(), "r", [&](const Entry&) {
    return ++seen == 2 ? stop : base::Error();
  });
  EXPECT_TRUE(base::Is(err, stop));
  EXPECT_EQ(seen, 2);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  seen = 0;
  err = db_->ForEachEntry(ctx, "r", [&, cancel = cancel](const Entry&) {
    if (++seen == 2) cancel();
    return base::Error();
  });
  EXPECT_TRUE(base::Is(err, base::kCanceled)) << err;
  EXPECT_EQ(seen, 2);
  err = db_->ForEachEntry(ctx, "r", [&](const Entry&) { return base::Error(); });
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  EXPECT_EQ(db_->CountEntries("r").value_or(0), 3);  // the connection was released
}

TEST_F(IndexConcurrencyTest, ConcurrentAppendsGetDistinctSequences) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Record rec = Rec("r", Op::kPut, "t" + std::to_string(t));
        Entry e = FileEntry("r", rec.Path, H('h'));
        if (db_->AppendRecord(&rec, &e)) return;
        got[t].push_back(rec.Seq);
        (void)db_->ReadCurrentSeq("r");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 4u);
  EXPECT_EQ(*all.rbegin(), 3u + kThreads * kEach);
}

}  // namespace
}  // namespace velbrook::index
