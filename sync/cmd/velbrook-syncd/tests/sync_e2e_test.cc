// Real velbrook-syncd processes on 127.0.0.1 syncing ~/code: changes of every kind in
// both directions, relaying through a hub, kill -9 during an initial sync, and the
// data-safety cases (unsent local edits, edits while an edge is down, deferred
// acknowledgements, conflicts at the hub, renames missed by an offline edge).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>

#include "base/net.h"
#include "sync/cmd/velbrook-syncd/tests/fixture.h"

namespace velbrook::syncd::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kTempMark[] = ".velbrook-sync.tmp.";

// "line 1\n" .. "line n\n" with line `at` (1-based) replaced by `with` when at > 0.
std::string Lines(int n, int at = 0, const std::string& with = "") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i == at ? with : fmt::format("line {}", i)) + "\n";
  return out;
}

size_t CountFiles(const std::string& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file(ec)) ++n;
  }
  return n;
}

bool Contains(const std::vector<std::pair<std::string, std::string>>& rows, const std::string& path,
              const std::string& kind) {
  return std::count(rows.begin(), rows.end(), std::make_pair(path, kind)) > 0;
}

class SyncE2E : public ClusterTest {
 protected:
  // Every running node's tree equals want. Sizes and modes are compared first, hashes
  // only once those agree.
  void ExpectTrees(const Tree& want, std::chrono::milliseconds limit = 120s) {
    Tree shape = WithoutHashes(want);
    bool same = WaitFor(
        [&] {
          for (Node* n : c_->nodes()) {
            if (n->running() && ReadTree(n->root(), false) != shape) return false;
          }
          for (Node* n : c_->nodes()) {
            if (n->running() && ReadTree(n->root()) != want) return false;
          }
          return true;
        },
        limit);
    if (same) return;
    for (Node* n : c_->nodes()) {
      if (n->running()) {
        ADD_FAILURE() << n->name() << " differs:\n" << TreeDiff(want, ReadTree(n->root()));
      }
    }
  }

  // Every session has acknowledged everything each side has journaled.
  bool SettledNow() {
    Node& h = hub();
    auto hs = h.Seq();
    if (!hs) return false;
    for (Node* e : c_->nodes()) {
      if (e == &h || !e->running()) continue;
      auto es = e->Seq();
      auto hp = h.PeerState(e->name());
      auto ep = e->PeerState(h.name());
      if (!es || !hp || !ep || hp->acked < *hs || ep->acked < *es) return false;
    }
    return true;
  }
  void ExpectSettled() {
    EXPECT_TRUE(WaitFor([&] { return SettledNow(); })) << "acks lag";
  }

  // Journal sequences and acknowledged sequences of every running node.
  std::vector<uint64_t> Sequences() {
    std::vector<uint64_t> out;
    for (Node* n : c_->nodes()) {
      if (!n->running()) continue;
      out.push_back(n->Seq().value_or(~0ull));
      for (Node* p : c_->nodes()) {
        if (p == n || !p->running()) continue;
        auto st = n->PeerState(p->name());
        out.push_back(st ? st->sent : ~0ull);
        out.push_back(st ? st->acked : ~0ull);
        out.push_back(st ? st->applied_peer : ~0ull);
      }
    }
    return out;
  }

  // The origin of the newest journal row of path in node's journal; empty when none.
  std::string LatestOrigin(const Node& n, const std::string& path) {
    return One(n, fmt::format("SELECT origin FROM journal WHERE root = '{}' AND path = '{}' "
                              "ORDER BY seq DESC LIMIT 1",
                              kRootID, path));
  }
};

TEST_F(SyncE2E, EveryKindOfChangeTravelsBothWays) {
  Up(1);
  if (HasFatalFailure()) return;
  Node& h = hub();
  Node& e = edge(1);
  struct Step {
    const char* what;
    Node* actor;
    std::function<void(Node&)> act;
  };
  const Step steps[] = {
      {"files, directories, a symlink and an executable made on the edge", &e,
       [](Node& n) {
         WriteFile(n.Path("a.txt"), "alpha\n");
         WriteFile(n.Path("d/nested/f.txt"), "nested\n");
         WriteFile(n.Path("run.sh"), "#!/bin/sh\necho hi\n", 0755);
         fs::create_directories(n.Path("empty"));
         fs::create_symlink("a.txt", n.Path("link"));
       }},
      {"edit, exec bit off, file rename, directory rename and deletes on the hub", &h,
       [](Node& n) {
         WriteFile(n.Path("a.txt"), "alpha, edited on the hub\n");
         ::chmod(n.Path("run.sh").c_str(), 0644);
         fs::rename(n.Path("d/nested/f.txt"), n.Path("d/g.txt"));
         fs::rename(n.Path("d"), n.Path("e"));
         fs::remove(n.Path("link"));
         fs::remove(n.Path("empty"));
       }},
      {"directory rename, file rename, exec bit on and a new symlink on the edge", &e,
       [](Node& n) {
         fs::rename(n.Path("e"), n.Path("d2"));
         fs::rename(n.Path("a.txt"), n.Path("b.txt"));
         ::chmod(n.Path("run.sh").c_str(), 0755);
         fs::create_symlink("d2/g.txt", n.Path("to-g"));
       }},
      {"file moved into a new directory and a directory removed with its files on the hub", &h,
       [](Node& n) {
         WriteFile(n.Path("new/inner.txt"), "inner\n");
         fs::rename(n.Path("b.txt"), n.Path("new/b.txt"));
         fs::remove_all(n.Path("d2"));
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(*s.actor);
    Tree want = ReadTree(s.actor->root());
    ExpectTrees(want);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(h.ConflictRows().empty());
  EXPECT_TRUE(e.ConflictRows().empty());
}

TEST_F(SyncE2E, HubRelaysAnEditBetweenEdgesAndNeverEchoesIt) {
  Up(2);
  if (HasFatalFailure()) return;
  Node& h = hub();
  Node& e1 = edge(1);
  Node& e2 = edge(2);
  WriteFile(e1.Path("shared.txt"), Lines(5));
  ExpectTrees(ReadTree(e1.root()));
  ExpectSettled();
  int64_t e1_applied = e1.Metric("remote_applied");
  int64_t e2_applied = e2.Metric("remote_applied");

  WriteFile(e1.Path("shared.txt"), Lines(5, 3, "edited on e1"));
  EXPECT_TRUE(
      WaitFor([&] { return ReadFile(e2.Path("shared.txt")) == Lines(5, 3, "edited on e1"); }));
  EXPECT_EQ(LatestOrigin(h, "shared.txt"), "relay:e1");
  ExpectSettled();
  std::vector<uint64_t> settled = Sequences();
  std::this_thread::sleep_for(3s);  // room for an echo to show; nothing is timed
  EXPECT_EQ(Sequences(), settled);
  EXPECT_EQ(e1.Metric("remote_applied"), e1_applied);
  EXPECT_GT(e2.Metric("remote_applied"), e2_applied);
  EXPECT_EQ(ReadFile(e1.Path("shared.txt")), Lines(5, 3, "edited on e1"));
}

// The sending edge holds 5,000 files; the hub starts empty. One side is killed while
// files are arriving and started again.
TEST_F(SyncE2E, KillNineDuringInitialSyncThenTreesAgree) {
  for (const std::string victim : {"hub", "e1"}) {
    SCOPED_TRACE("killed: " + victim);
    StopAndCheck();
    c_ = std::make_unique<Cluster>();
    c_->AddHub("hub");
    Node& e = c_->AddEdge("e1");
    std::mt19937_64 rng(42);
    for (int i = 0; i < 5000; ++i) {
      std::string content = i % 2 ? Lines(1 + i % 40) : Random(64 + i % 2000, rng);
      WriteFile(e.Path(fmt::format("dir{:02}/file{:04}.dat", i % 50, i)), content);
    }
    Tree want = ReadTree(e.root());
    base::Error err = c_->StartAll();
    ASSERT_FALSE(err) << err.message();
    Node& victim_node = victim == "hub" ? c_->hub() : e;
    ASSERT_TRUE(WaitFor([&] { return CountFiles(c_->hub().root()) >= 300; }, 180s))
        << "no files arrived";
    size_t at_kill = CountFiles(c_->hub().root());
    victim_node.Kill();
    if (at_kill >= 5000) fmt::print(stderr, "note: the sync finished before the kill\n");
    ASSERT_FALSE(victim_node.Start());
    ExpectTrees(want, 240s);
    for (Node* n : c_->nodes()) {
      EXPECT_EQ(NamesContaining(ReadTree(n->root()), kTempMark), std::vector<std::string>{})
          << n->name();
      EXPECT_TRUE(n->ConflictRows().empty()) << n->name();
      EXPECT_EQ(One(*n, "SELECT count(*) FROM conflicts"), "0") << n->name();
    }
    if (HasFailure()) return;
  }
}

// The hub's watcher holds its own edit for a minute, so only the disk knows of it when
// the edge's edit of the same file arrives.
TEST_F(SyncE2E, AnEditTheWatcherHasNotDeliveredIsNeverOverwritten) {
  NodeOptions slow_watcher;
  slow_watcher.debounce_ms = 60000;
  Up(1, slow_watcher);
  if (HasFatalFailure()) return;
  Node& h = hub();
  Node& e = edge(1);
  WriteFile(e.Path("f.txt"), Lines(20));
  ExpectTrees(ReadTree(e.root()));
  ExpectSettled();
  uint64_t before = e.Seq().value_or(0);

  WriteFile(h.Path("f.txt"), Lines(20, 2, "edited on the hub"));
  WriteFile(e.Path("f.txt"), Lines(20, 18, "edited on the edge"));
  uint64_t target = 0;
  ASSERT_TRUE(WaitFor([&] {
    target = e.Seq().value_or(0);
    return target > before;
  }));
  ASSERT_TRUE(WaitFor([&] {
    auto p = e.PeerState(h.name());
    return p && p->acked >= target;
  })) << "the edge's edit was not acknowledged";

  std::string got = ReadFile(h.Path("f.txt"));
  EXPECT_NE(got.find("edited on the hub"), std::string::npos) << got;
  bool merged = got.find("edited on the edge") != std::string::npos && h.Metric("merges") >= 1;
  bool conflicted = Contains(h.ConflictRows(), "f.txt", "content");
  EXPECT_TRUE(merged || conflicted) << got;
}

TEST_F(SyncE2E, EditsWhileTheEdgeIsDownMergeOrConflict) {
  Up(1);
  if (HasFatalFailure()) return;
  Node& h = hub();
  Node& e = edge(1);
  WriteFile(h.Path("disjoint.txt"), Lines(12));
  WriteFile(h.Path("overlap.txt"), Lines(12));
  WriteFile(h.Path("deleted.txt"), Lines(12));
  ExpectTrees(ReadTree(h.root()));
  ExpectSettled();
  ASSERT_EQ(e.Stop(), 0);

  uint64_t before = h.Seq().value_or(0);
  WriteFile(h.Path("disjoint.txt"), Lines(12, 1, "hub"));
  WriteFile(h.Path("overlap.txt"), Lines(12, 6, "hub"));
  fs::remove(h.Path("deleted.txt"));
  WriteFile(e.Path("disjoint.txt"), Lines(12, 11, "edge"));
  WriteFile(e.Path("overlap.txt"), Lines(12, 6, "edge"));
  WriteFile(e.Path("deleted.txt"), Lines(12, 3, "edge"));
  ASSERT_TRUE(WaitFor([&] { return h.Seq().value_or(0) >= before + 3; }));
  ASSERT_FALSE(e.Start());

  std::string both = Lines(12, 1, "hub");
  both.replace(both.find("line 11"), 7, "edge");
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(h.Path("disjoint.txt")) == both && ReadFile(e.Path("disjoint.txt")) == both;
  })) << ReadFile(h.Path("disjoint.txt"))
      << "--\n"
      << ReadFile(e.Path("disjoint.txt"));
  for (Node* n : {&h, &e}) {
    SCOPED_TRACE(n->name());
    EXPECT_TRUE(WaitFor([&] {
      auto rows = n->ConflictRows();
      return Contains(rows, "overlap.txt", "content") &&
             Contains(rows, "deleted.txt", "delete-edit");
    }));
  }
  ExpectSettled();
  EXPECT_GE(h.Metric("merges") + e.Metric("merges"), 1);
  for (Node* n : {&h, &e}) {
    SCOPED_TRACE(n->name());
    auto rows = n->ConflictRows();
    EXPECT_EQ(std::count(rows.begin(), rows.end(),
                         std::make_pair(std::string("overlap.txt"), std::string("content"))),
              1);
    for (const auto& r : rows) EXPECT_NE(r.first, "disjoint.txt");
  }
  EXPECT_EQ(ReadFile(h.Path("overlap.txt")), Lines(12, 6, "hub"));
  EXPECT_EQ(ReadFile(e.Path("overlap.txt")), Lines(12, 6, "edge"));
  EXPECT_EQ(ReadFile(e.Path("deleted.txt")), Lines(12, 3, "edge"));
  // No conflict copies: the trees hold only the three files (deleted.txt may be gone on
  // the hub, which deleted it).
  for (Node* n : {&h, &e}) {
    for (const auto& [path, item] : ReadTree(n->root())) {
      EXPECT_TRUE(path == "disjoint.txt" || path == "overlap.txt" || path == "deleted.txt")
          << n->name() << ": " << path;
    }
  }
}

// Whenever the origin reports an acknowledged sequence at or past the big file's, the
// receiver already holds the big file: a deferred fetch holds the acknowledgement back
// even though the small files after it arrive first.
TEST_F(SyncE2E, AcknowledgementsNeverPassAFileStillBeingFetched) {
  Up(1);
  if (HasFatalFailure()) return;
  Node& h = hub();
  Node& e = edge(1);
  std::mt19937_64 rng(7);
  std::string big = Random(24 << 20, rng);
  // Moved in whole, so that no record of a half-written file comes first.
  WriteFile(c_->dir() + "/big.bin", big);
  fs::rename(c_->dir() + "/big.bin", e.Path("big.bin"));
  const std::string hex = HexOf(big);
  uint64_t big_seq = 0;
  ASSERT_TRUE(WaitFor([&] {
    auto rows = e.Query(
        fmt::format("SELECT max(seq) FROM journal WHERE root = '{}' AND path = 'big.bin' AND "
                    "lower(hex(hash)) = '{}'",
                    kRootID, hex));
    if (!rows.empty() && !rows[0][0].empty()) big_seq = std::stoull(rows[0][0]);
    return big_seq > 0;
  }));
  for (int i = 0; i < 40; ++i) WriteFile(e.Path(fmt::format("small/{:02}.txt", i)), Lines(i + 1));
  ASSERT_TRUE(WaitFor([&] { return CountFiles(e.root()) == 41; }));
  int violations = 0, checks = 0;
  bool done = WaitFor([&] {
    auto p = e.PeerState(h.name());
    if (!p) return false;
    if (p->acked >= big_seq) {
      ++checks;
      if (HashOf(ReadFile(h.Path("big.bin"))) != HashOf(big)) ++violations;
    }
    auto seq = e.Seq();
    return seq && p->acked >= *seq && CountFiles(h.root()) == 41;
  });
  EXPECT_TRUE(done) << "the sync did not finish";
  EXPECT_EQ(violations, 0) << "of " << checks << " polls past the big file's sequence";
  ExpectTrees(ReadTree(e.root()));
}

// e1 deletes, while offline, a version that e2 has meanwhile replaced: the hub's file is
// clean, yet the delete names other content, so the hub records a conflict and keeps it.
TEST_F(SyncE2E, AStaleDeleteAtTheHubIsADeleteEditConflict) {
  Up(2);
  if (HasFatalFailure()) return;
  Node& h = hub();
  Node& e1 = edge(1);
  Node& e2 = edge(2);
  WriteFile(e2.Path("f.txt"), Lines(4));
  ExpectTrees(ReadTree(e2.root()));
  ExpectSettled();
  ASSERT_EQ(e1.Stop(), 0);
  WriteFile(e2.Path("f.txt"), Lines(4, 2, "e2"));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(h.Path("f.txt")) == Lines(4, 2, "e2"); }));
  ExpectSettled();
  fs::remove(e1.Path("f.txt"));
  ASSERT_FALSE(e1.Start());
  ASSERT_TRUE(c_->WaitConnected());
  EXPECT_TRUE(WaitFor([&] { return Contains(h.ConflictRows(), "f.txt", "delete-edit"); }));
  EXPECT_TRUE(WaitFor([&] { return Contains(e1.ConflictRows(), "f.txt", "delete-edit"); }));
  ExpectSettled();
  EXPECT_EQ(ReadFile(h.Path("f.txt")), Lines(4, 2, "e2"));
  EXPECT_EQ(ReadFile(e2.Path("f.txt")), Lines(4, 2, "e2"));
}

TEST_F(SyncE2E, AChangeConflictedAtTheHubIsNotRelayed) {
  Up(2);
  if (HasFatalFailure()) return;
  Node& h = hub();
  Node& e1 = edge(1);
  Node& e2 = edge(2);
  WriteFile(h.Path("x.txt"), Lines(8));
  ExpectTrees(ReadTree(h.root()));
  ExpectSettled();
  ASSERT_EQ(e1.Stop(), 0);
  WriteFile(h.Path("x.txt"), Lines(8, 4, "hub"));
  WriteFile(e1.Path("x.txt"), Lines(8, 4, "e1"));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(e2.Path("x.txt")) == Lines(8, 4, "hub"); }));
  ASSERT_FALSE(e1.Start());
  ASSERT_TRUE(c_->WaitConnected());
  EXPECT_TRUE(WaitFor([&] { return Contains(h.ConflictRows(), "x.txt", "content"); }));
  ExpectSettled();
  std::this_thread::sleep_for(2s);  // room for a wrong relay to show; nothing is timed
  EXPECT_EQ(ReadFile(e2.Path("x.txt")), Lines(8, 4, "hub"));
  EXPECT_EQ(ReadFile(h.Path("x.txt")), Lines(8, 4, "hub"));
  EXPECT_EQ(ReadFile(e1.Path("x.txt")), Lines(8, 4, "e1"));
  EXPECT_TRUE(h.Query(fmt::format("SELECT seq FROM journal WHERE root = '{}' AND path = 'x.txt' "
                                  "AND origin = 'relay:e1'",
                                  kRootID))
                  .empty());
  EXPECT_TRUE(e2.ConflictRows().empty());
}

// A program that creates a file and writes it a moment later, as editors, compilers
// and downloaders do. The hub is stopped meanwhile, so the written file is journaled
// before the hub's acknowledgement of the empty one can come back: the hub then takes
// the empty file and, after it, the written one from the same edge.
TEST_F(SyncE2E, AFileCreatedThenWrittenArrivesWithoutAConflict) {
  Up(1);
  if (HasFatalFailure()) return;
  Node& h = hub();
  Node& e = edge(1);
  const uint64_t before = e.Seq().value_or(0);
  h.Pause();
  const std::string script =
      "import time; f=open('made.bin','wb'); time.sleep(0.3); f.write(b'a'*60000); f.close()";
  Ran ran = RunIn(e.root(), "python3", {"-c", script}, {});
  EXPECT_EQ(ran.code, 0) << ran.err;
  // Both versions are journaled: the empty file and the written one.
  EXPECT_TRUE(WaitFor([&] { return e.Seq().value_or(0) >= before + 2; }));
  h.Resume();
  ASSERT_EQ(fs::file_size(e.Path("made.bin")), 60000u);
  ExpectTrees(ReadTree(e.root()));
  ExpectSettled();
  EXPECT_TRUE(h.ConflictRows().empty());
  EXPECT_TRUE(e.ConflictRows().empty());
}

// A file renamed and then rewritten in place before the hub's acknowledgement of the
// rename is back (the hub is stopped meanwhile): the rewrite carries no base, and the hub
// takes it after the move as the same edge's next change.
TEST_F(SyncE2E, AFileRenamedThenRewrittenArrivesWithoutAConflict) {
  Up(1);
  if (HasFatalFailure()) return;
  Node& h = hub();
  Node& e = edge(1);
  WriteFile(e.Path("old.txt"), Lines(6));
  ExpectTrees(ReadTree(e.root()));
  ExpectSettled();
  const uint64_t before = e.Seq().value_or(0);
  h.Pause();
  fs::rename(e.Path("old.txt"), e.Path("new.txt"));
  EXPECT_TRUE(WaitFor([&] { return e.Seq().value_or(0) >= before + 1; }));
  WriteFile(e.Path("new.txt"), Lines(6, 3, "rewritten after the rename"));
  EXPECT_TRUE(WaitFor([&] { return e.Seq().value_or(0) >= before + 2; }));
  // The edge journaled a move, not a delete and a new file (read before the hub's
  // acknowledgement lets compaction drop it).
  EXPECT_EQ(One(e, fmt::format("SELECT count(*) FROM journal WHERE root = '{}' AND op = 2 AND "
                               "path = 'new.txt' AND from_path = 'old.txt'",
                               kRootID)),
            "1");
  h.Resume();
  ExpectTrees(ReadTree(e.root()));
  ExpectSettled();
  EXPECT_TRUE(h.ConflictRows().empty());
  EXPECT_TRUE(e.ConflictRows().empty());
}

TEST_F(SyncE2E, AnOfflineEdgeCatchesUpWithARenameAndEditAfterCompaction) {
  Up(2);
  if (HasFatalFailure()) return;
  Node& h = hub();
  Node& e1 = edge(1);
  Node& e2 = edge(2);
  WriteFile(e1.Path("old.txt"), Lines(6));
  ExpectTrees(ReadTree(e1.root()));
  ExpectSettled();
  ASSERT_EQ(e2.Stop(), 0);

  fs::rename(e1.Path("old.txt"), e1.Path("new.txt"));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(h.Path("new.txt")); }));
  WriteFile(e1.Path("new.txt"), Lines(6, 2, "edited after the rename"));
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(h.Path("new.txt")) == Lines(6, 2, "edited after the rename"); }));
  // A file made and edited twice meanwhile: its superseded rows show that compaction
  // has run on the hub.
  for (const char* v : {"v1\n", "v2\n", "v3\n"}) {
    WriteFile(e1.Path("fresh.txt"), v);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(h.Path("fresh.txt")) == v; }));
  }
  ExpectSettled();
  EXPECT_TRUE(WaitFor([&] {
    auto rows = h.Query(fmt::format(
        "SELECT count(*) FROM journal WHERE root = '{}' AND path = 'fresh.txt'", kRootID));
    return !rows.empty() && rows[0][0] == "1";
  })) << "the hub's journal was not compacted";

  ASSERT_FALSE(e2.Start());
  ASSERT_TRUE(c_->WaitConnected());
  ExpectTrees(ReadTree(e1.root()));
  EXPECT_FALSE(fs::exists(e2.Path("old.txt")));
  EXPECT_EQ(ReadFile(e2.Path("new.txt")), Lines(6, 2, "edited after the rename"));
  EXPECT_TRUE(e2.ConflictRows().empty());
}

// Two daemons with one device id (a copied configuration with its own state folder) end
// each other's session at the hub over and over: each warns once, naming the device, and
// waits with the dial loop's doubling back-off instead of redialing at once.
TEST_F(SyncE2E, TwoDaemonsWithOneDeviceIdBackOff) {
  c_->AddHub("hub");
  Node& a = c_->AddEdge("e1");
  Node& b = c_->AddEdge("e1-copy");
  std::string cfg = ReadFile(b.config());
  const std::string own = "device_id = \"e1-copy\"";
  ASSERT_NE(cfg.find(own), std::string::npos);
  cfg.replace(cfg.find(own), own.size(), "device_id = \"e1\"");
  WriteFile(b.config(), cfg, 0600);
  ASSERT_FALSE(c_->StartAll());

  const std::string warning = "another daemon may be using this device id";
  // The log lines of n that hold text.
  auto lines = [](const Node& n, const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(n.Log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  };
  // The back-off of each redial after a short session, in order.
  auto waits = [&](const Node& n) {
    std::vector<std::string> out;
    for (const std::string& line : lines(n, "redial after a short session")) {
      size_t at = line.find("backoff=");
      if (at != std::string::npos) out.push_back(line.substr(at + 8, line.find(' ', at) - at - 8));
    }
    return out;
  };
  for (Node* n : {&a, &b}) {
    ASSERT_TRUE(WaitFor([&] { return waits(*n).size() >= 3; }, 60s)) << n->name();
    std::vector<std::string> warned = lines(*n, warning);
    ASSERT_EQ(warned.size(), 1u) << n->name();
    EXPECT_NE(warned[0].find("level=WARN"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("device=e1 "), std::string::npos) << warned[0];
    std::vector<std::string> first = waits(*n);
    first.resize(3);
    EXPECT_EQ(first, (std::vector<std::string>{"100ms", "200ms", "400ms"})) << n->name();
  }
}

// The ports picked for the hub are free only when picked: one that another socket takes
// before the hub's first start gives the cluster other ports, which the edges dial. The
// rest of a configuration a test has edited stays as it is.
TEST_F(SyncE2E, AHubPortTakenBeforeTheFirstStartIsPickedAgain) {
  c_->AddHub("hub");
  c_->AddEdge("e1");
  WriteFile(hub().config(), ReadFile(hub().config()) + "# edited by the test\n", 0600);
  const std::string cfg = ReadFile(hub().config());
  const std::string key = "listen_hot = \"";
  const size_t at = cfg.find(key);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + key.size();
  auto taken = base::ListenTCP(cfg.substr(from, cfg.find('"', from) - from));
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  Start();
  const std::string now = ReadFile(hub().config());
  EXPECT_NE(now, cfg);
  EXPECT_NE(now.find("# edited by the test"), std::string::npos) << now;
  (*taken)->Close();
}

}  // namespace
}  // namespace velbrook::syncd::e2e
