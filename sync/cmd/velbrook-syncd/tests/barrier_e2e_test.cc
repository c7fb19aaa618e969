// Barriers, nudges, metrics and conflict resolution between real velbrook-syncd
// processes on 127.0.0.1, driven through the real velbrook-sync client as a coding
// agent's hook would run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "sync/cmd/velbrook-syncd/tests/fixture.h"

namespace velbrook::syncd::e2e {
namespace {

namespace fs = std::filesystem;

// velbrook-sync with args against node's control socket.
Ran Cli(const Node& node, std::vector<std::string> args) {
  return RunClient(node, VELBROOK_SYNC_BIN, std::move(args));
}

Ran Barrier(const Node& node, const std::string& kind, const std::string& timeout,
            const std::string& path = "") {
  std::vector<std::string> args = {"barrier", "--kind", kind, "--timeout", timeout};
  if (path.empty()) {
    args.insert(args.end(), {"--root", kRootID});
  } else {
    args.push_back(path);
  }
  return Cli(node, args);
}

bool InVersions(const Node& n, std::string_view content) {
  std::string hex = HexOf(content);
  return fs::exists(n.state() + "/versions/" + hex.substr(0, 2) + "/" + hex);
}

// Open conflicts of node as listed by `velbrook-sync conflicts`, by path.
std::map<std::string, base::Json> ConflictsByPath(const Node& n) {
  std::map<std::string, base::Json> out;
  Ran r = Cli(n, {"conflicts"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto list = base::Json::parse(r.out, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& c : list) out[c.value("path", "")] = c;
  return out;
}

class BarrierE2E : public ClusterTest {
 protected:
  // The barrier succeeded without a word.
  static void ExpectSilentOK(const Ran& r, const std::string& what) {
    EXPECT_EQ(r.code, 0) << what << ": " << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, "") << what;
  }
};

TEST_F(BarrierE2E, FlushOnOneEdgeThenSettleOnAnotherDeliversEveryFile) {
  NodeOptions writer;
  writer.debounce_ms = 50;
  Up(2, {}, writer);
  Node& e1 = edge(1);
  Node& e2 = edge(2);
  const int64_t local0 = e1.Metric("local_changes");
  const int64_t applied0 = e2.Metric("remote_applied");

  std::map<std::string, std::string> files;
  for (int i = 0; i < 50; ++i)
    files[fmt::format("small/f{:02}.txt", i)] = fmt::format("file {}\n", i);
  for (int i = 0; i < 3; ++i) files[fmt::format("big/b{}.bin", i)] = Random(300 * 1024, i + 1);
  for (const auto& [rel, content] : files) WriteFile(e1.Path(rel), content);

  ExpectSilentOK(Barrier(e1, "flush", "10s"), "flush on e1");
  ExpectSilentOK(Barrier(e2, "settle", "10s"), "settle on e2");
  // No polling: the files are there once the settle returned.
  for (const auto& [rel, content] : files) {
    EXPECT_TRUE(ReadFile(e2.Path(rel)) == content) << rel << " not yet on e2";
  }

  // The counters of the writer and of the receiving edge moved.
  EXPECT_GE(e1.Metric("local_changes"), local0 + static_cast<int64_t>(files.size()));
  EXPECT_GE(e2.Metric("remote_applied"), applied0 + static_cast<int64_t>(files.size()));
  EXPECT_GT(hub().Metric("remote_applied"), 0);
}

TEST_F(BarrierE2E, PathBarrierHydratesAStub) {
  c_->AddHub("hub");
  Node& e1 = c_->AddEdge("e1");
  // Pinned content stays on the hub; the edge keeps a stub.
  std::ofstream(e1.config(), std::ios::app) << "pins = [\"pinned\"]\n";
  ASSERT_FALSE(c_->StartAll());
  ASSERT_TRUE(c_->WaitConnected());

  const std::string content = Random(5000, 7);
  WriteFile(hub().Path("pinned/big.bin"), content);
  ExpectSilentOK(Barrier(hub(), "flush", "10s"), "flush on the hub");
  ExpectSilentOK(Barrier(e1, "settle", "10s"), "settle on e1");
  EXPECT_EQ(One(e1, "SELECT placement FROM entries WHERE path = 'pinned/big.bin'"), "stub");
  EXPECT_FALSE(fs::exists(e1.Path("pinned/big.bin")));

  ExpectSilentOK(Barrier(e1, "path", "10s", e1.Path("pinned/big.bin")), "path barrier");
  EXPECT_TRUE(ReadFile(e1.Path("pinned/big.bin")) == content);
  EXPECT_EQ(One(e1, "SELECT placement FROM entries WHERE path = 'pinned/big.bin'"), "present");

  // A path without an entry returns after the settle.
  ExpectSilentOK(Barrier(e1, "path", "10s", e1.Path("absent.txt")), "path without entry");
}

TEST_F(BarrierE2E, OfflineAndLaggingBarriersReportAndExitZero) {
  c_->AddHub("hub");
  Node& e1 = c_->AddEdge("e1");
  ASSERT_FALSE(hub().Start());
  for (const char* kind : {"flush", "settle"}) {
    Ran r = Barrier(hub(), kind, "2s");
    EXPECT_EQ(r.code, 0) << kind;
    EXPECT_EQ(r.err, "velbrook-sync: barrier offline (lag 0)\n") << kind;
  }
  ASSERT_FALSE(e1.Start());
  ASSERT_TRUE(c_->WaitConnected());
  WriteFile(e1.Path("before.txt"), "before\n");
  ExpectSilentOK(Barrier(e1, "flush", "10s"), "flush before the pause");

  // A stopped hub (well inside the keep-alive) neither acknowledges nor answers probes.
  hub().Pause();
  WriteFile(e1.Path("late1.txt"), "late\n");
  WriteFile(e1.Path("late2.txt"), "later\n");
  Ran flush = Barrier(e1, "flush", "2s");
  std::optional<uint64_t> seq = e1.Seq();
  std::optional<PeerSeqs> st = e1.PeerState("hub");
  Ran settle = Barrier(e1, "settle", "1s");
  hub().Resume();

  EXPECT_EQ(flush.code, 0);
  ASSERT_TRUE(seq && st);
  const uint64_t lag = *seq - st->acked;
  EXPECT_EQ(flush.err, fmt::format("velbrook-sync: barrier timeout (lag {})\n", lag));
  EXPECT_GE(lag, 2u);  // both late files
  EXPECT_EQ(settle.code, 0);
  EXPECT_EQ(settle.err, "velbrook-sync: barrier timeout (lag 0)\n");

  ExpectSilentOK(Barrier(e1, "flush", "10s"), "flush after the pause");
  EXPECT_EQ(ReadFile(hub().Path("late2.txt")), "later\n");
}

// A file written just before a flush is part of it, also a large one that the edge
// journals only once it has stopped growing: with the hub stopped the flush cannot succeed.
TEST_F(BarrierE2E, FlushWaitsForALargeFileWrittenJustBefore) {
  Up(1);
  Node& e1 = edge(1);
  hub().Pause();
  // Moved in whole, so that the edge never sees it half written.
  const std::string content = Random(5 << 20, 11);
  WriteFile(e1.home() + "/large.tmp", content);
  fs::rename(e1.home() + "/large.tmp", e1.Path("large.bin"));
  Ran flush = Barrier(e1, "flush", "2s");
  std::optional<uint64_t> seq = e1.Seq();
  std::optional<PeerSeqs> st = e1.PeerState("hub");
  hub().Resume();

  EXPECT_EQ(flush.code, 0);
  ASSERT_TRUE(seq && st);
  EXPECT_GT(*seq, st->acked);
  EXPECT_EQ(flush.err, fmt::format("velbrook-sync: barrier timeout (lag {})\n", *seq - st->acked));
  ExpectSilentOK(Barrier(e1, "flush", "10s"), "flush after the pause");
  EXPECT_TRUE(ReadFile(hub().Path("large.bin")) == content);
}

TEST_F(BarrierE2E, NudgeSendsAnEditBeforeTheDebounce) {
  NodeOptions slow;
  slow.debounce_ms = 60000;
  Up(1, {}, slow);
  Node& e1 = edge(1);
  WriteFile(e1.Path("nudged.txt"), "now\n");
  Ran r = Cli(e1, {"nudge", e1.Path("nudged.txt")});
  EXPECT_EQ(r.code, 0) << r.err;
  // Well before the writer's 60 s debounce would have let the watcher's batch through.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(hub().Path("nudged.txt")) == "now\n"; }, 30s));
}

TEST_F(BarrierE2E, ConflictsAreRecordedPerSideAndResolvedThroughTheClient) {
  Up(1);
  Node& e1 = edge(1);
  const std::vector<std::string> edited = {"keep.txt", "take.txt", "late.txt"};
  for (const auto& p : edited) WriteFile(hub().Path(p), "base\n");
  WriteFile(hub().Path("gone.txt"), "base\n");
  ExpectSilentOK(Barrier(hub(), "flush", "10s"), "initial flush");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(e1.Path("gone.txt")) == "base\n"; }));

  // Overlapping edits while the edge is down; the hub deletes what the edge edits.
  ASSERT_EQ(e1.Stop(), 0);
  for (const auto& p : edited) {
    WriteFile(hub().Path(p), "hub\n");
    WriteFile(e1.Path(p), "edge\n");
  }
  fs::remove(hub().Path("gone.txt"));
  WriteFile(e1.Path("gone.txt"), "edge edit\n");
  ASSERT_FALSE(e1.Start());
  ASSERT_TRUE(c_->WaitConnected());

  auto complete = [&](Node& n) { return WaitFor([&] { return ConflictsByPath(n).size() == 4; }); };
  ASSERT_TRUE(complete(hub()));
  ASSERT_TRUE(complete(e1));
  for (Node* n : {&hub(), &e1}) {
    Node* other = n == &hub() ? &e1 : &hub();
    auto rows = ConflictsByPath(*n);
    for (const auto& p : edited) {
      ASSERT_TRUE(rows.count(p)) << n->name() << " " << p;
      EXPECT_EQ(rows[p].value("kind", ""), "content") << n->name() << " " << p;
      EXPECT_EQ(rows[p].value("a_device", ""), n->name());
      EXPECT_EQ(rows[p].value("b_device", ""), other->name());
    }
    EXPECT_EQ(rows["gone.txt"].value("kind", ""), "delete-edit") << n->name();
    EXPECT_TRUE(InVersions(*n, "hub\n")) << n->name();
    EXPECT_TRUE(InVersions(*n, "edge\n")) << n->name();
  }
  // Each side kept its own files and wrote no copies beside them.
  auto names = [](const Tree& t) {
    std::vector<std::string> out;
    for (const auto& [p, item] : t) out.push_back(p);
    return out;
  };
  EXPECT_EQ(names(ReadTree(e1.root(), false)),
            (std::vector<std::string>{"gone.txt", "keep.txt", "late.txt", "take.txt"}));
  EXPECT_EQ(names(ReadTree(hub().root(), false)),
            (std::vector<std::string>{"keep.txt", "late.txt", "take.txt"}));
  EXPECT_EQ(ReadFile(e1.Path("take.txt")), "edge\n");
  EXPECT_EQ(ReadFile(hub().Path("take.txt")), "hub\n");

  auto resolve = [&](Node& n, const std::string& path, const std::string& choice) {
    auto rows = ConflictsByPath(n);
    ASSERT_TRUE(rows.count(path)) << path;
    Ran r = Cli(n, {"resolve", std::to_string(rows[path].value("id", int64_t{0})), choice});
    EXPECT_EQ(r.code, 0) << path << ": " << r.err;
    EXPECT_EQ(r.out, "resolved\n") << path;
  };

  // "b" takes the peer's text at once and the peer's own row converges.
  resolve(e1, "take.txt", "b");
  EXPECT_EQ(ReadFile(e1.Path("take.txt")), "hub\n");
  EXPECT_EQ(One(e1, "SELECT origin FROM journal WHERE path = 'take.txt' ORDER BY seq DESC LIMIT 1"),
            "resolve");
  EXPECT_TRUE(WaitFor([&] { return Outcome(hub(), "take.txt") == "resolved/converged"; }))
      << Outcome(hub(), "take.txt");

  // "a" sends the local side with no common base; the edge keeps its open row until it
  // takes that side with "b", and then both hold the hub's text.
  resolve(hub(), "keep.txt", "a");
  EXPECT_EQ(One(hub(),
                "SELECT origin || '/' || ifnull(hex(ancestor), '') FROM journal "
                "WHERE path = 'keep.txt' ORDER BY seq DESC LIMIT 1"),
            "local/");
  ExpectSilentOK(Barrier(hub(), "flush", "10s"), "flush of the kept side");
  EXPECT_EQ(Outcome(e1, "keep.txt"), "open/");
  resolve(e1, "keep.txt", "b");
  EXPECT_EQ(ReadFile(e1.Path("keep.txt")), "hub\n");
  ExpectSilentOK(Barrier(e1, "flush", "10s"), "flush of the taken side");
  EXPECT_EQ(ReadFile(hub().Path("keep.txt")), "hub\n");
  EXPECT_EQ(Outcome(hub(), "keep.txt"), "resolved/a");

  // A newer edit of a path that is already in conflict adds no row but keeps its content.
  WriteFile(hub().Path("late.txt"), "hub newer\n");
  ExpectSilentOK(Barrier(hub(), "flush", "10s"), "flush of a newer edit");
  EXPECT_TRUE(InVersions(e1, "hub newer\n"));
  EXPECT_EQ(One(e1, "SELECT count(*) FROM conflicts WHERE path = 'late.txt'"), "1");
  EXPECT_EQ(ReadFile(e1.Path("late.txt")), "edge\n");

  // "b" after a local edit is superseded and leaves the edit alone.
  WriteFile(e1.Path("late.txt"), "edge again\n");
  ASSERT_TRUE(WaitFor([&] {
    return One(e1, "SELECT lower(hex(hash)) FROM entries WHERE path = 'late.txt'") ==
           HexOf("edge again\n");
  }));
  resolve(e1, "late.txt", "b");
  EXPECT_EQ(Outcome(e1, "late.txt"), "resolved/superseded");
  EXPECT_EQ(ReadFile(e1.Path("late.txt")), "edge again\n");

  // "b" of the delete-edit takes the deletion, keeping the edit as a deleted version.
  resolve(e1, "gone.txt", "b");
  EXPECT_FALSE(fs::exists(e1.Path("gone.txt")));
  EXPECT_EQ(One(e1,
                "SELECT op || '/' || origin FROM journal WHERE path = 'gone.txt' "
                "ORDER BY seq DESC LIMIT 1"),
            "1/resolve");
  EXPECT_EQ(One(e1,
                "SELECT count(*) FROM versions WHERE path = 'gone.txt' AND reason = "
                "'deleted' AND lower(hex(hash)) = '" +
                    HexOf("edge edit\n") + "'"),
            "1");
  EXPECT_TRUE(ConflictsByPath(e1).empty());
}

}  // namespace
}  // namespace velbrook::syncd::e2e
