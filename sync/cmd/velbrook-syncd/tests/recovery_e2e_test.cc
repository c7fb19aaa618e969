// Real velbrook-syncd processes on 127.0.0.1 recovering from a full disk (a hub whose
// root lies on a small tmpfs that is grown later) and from SIGKILL under a writer.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "sync/cmd/velbrook-syncd/tests/fixture.h"

namespace velbrook::syncd::e2e {
namespace {

class RecoveryE2E : public ClusterTest {};

// A tmpfs mounted over a node's root before it starts; lazily unmounted at the end.
class Tmpfs {
 public:
  explicit Tmpfs(std::string at) : at_(std::move(at)) {}
  ~Tmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mount(int mib) {
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, fmt::format("size={}m", mib).c_str()) == 0;
    return mounted_;
  }
  bool Grow(int mib) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT,
                   fmt::format("size={}m", mib).c_str()) == 0;
  }

 private:
  std::string at_;
  bool mounted_ = false;
};

int64_t HeldForSpace(Node& n) {
  auto st = n.Status();
  if (!st.ok()) return -1;
  for (const auto& r : (*st)["roots"]) {
    if (r["id"] == kRootID) return r["held_for_space"].get<int64_t>();
  }
  return -1;
}

// Files of 1 MiB (fetched) and 100 KiB (inline) arrive at a hub whose 8 MiB root fills
// up; once it has 64 MiB they all arrive, after a rescan or on the next maintenance
// tick, with no command for the files themselves.
TEST_F(RecoveryE2E, ContentHeldBackForSpaceArrivesWhenSpaceIsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  for (const bool rescan : {true, false}) {
    SCOPED_TRACE(rescan ? "after a rescan" : "on the maintenance tick");
    StopAndCheck();
    c_ = std::make_unique<Cluster>();
    Node& h = c_->AddHub("hub");
    Node& e = c_->AddEdge("e1");
    // The tick itself, two seconds apart instead of a minute.
    if (!rescan) h.SetEnv({"VELBROOK_SYNC_TEST_MAINTENANCE_PERIOD=2s"});
    Tmpfs fsys(h.root());
    if (!fsys.Mount(8)) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::mt19937_64 rng(rescan ? 1 : 2);
    for (int i = 0; i < 8; ++i)
      WriteFile(e.Path(fmt::format("big/b{}.bin", i)), Random(1 << 20, rng));
    for (int i = 0; i < 20; ++i) {
      WriteFile(e.Path(fmt::format("small/s{:02}.bin", i)), Random(100 << 10, rng));
    }
    Tree want = ReadTree(e.root());
    Start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return HeldForSpace(h) > 0; })) << "nothing held back";
    ASSERT_TRUE(WaitFor([&] {
      auto ps = e.PeerState("hub");
      auto seq = e.Seq();
      return ps && seq && ps->acked == *seq;
    })) << "the hub never settled the edge's journal";
    EXPECT_NE(ReadTree(h.root()), want);
    EXPECT_NE(h.Log().find("low-water mark: not writing content"), std::string::npos);

    ASSERT_TRUE(fsys.Grow(64));
    if (rescan) {
      Ran r = RunClient(h, VELBROOK_SYNC_BIN, {"rescan", h.root()});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    EXPECT_TRUE(WaitFor([&] { return ReadTree(h.root()) == want; }, rescan ? 60s : 150s))
        << TreeDiff(want, ReadTree(h.root()));
    EXPECT_EQ(HeldForSpace(h), 0);
    StopAndCheck();
    if (HasFailure()) return;
  }
}

// Creates, edits (through a temporary name and a rename, and in place), renames and
// deletes files in the folders d00 to d09 below root, about 50 operations a second,
// until stopped.
class Writer {
 public:
  Writer(std::string root, uint64_t seed) : root_(std::move(root)), rng_(seed) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Writer() { Stop(); }
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return ops_;
  }

 private:
  std::string Folder() { return fmt::format("{}/d{:02}", root_, rng_() % 10); }
  std::string Text() {
    std::string t;
    for (int i = 0, n = 1 + rng_() % 40; i < n; ++i) t += fmt::format("w {} {}\n", ops_, rng_());
    return t;
  }
  void Run() {
    namespace fs = std::filesystem;
    std::vector<std::string> known;
    for (int d = 0; d < 10; ++d) {
      std::error_code ec;
      for (const auto& e :
           fs::recursive_directory_iterator(fmt::format("{}/d{:02}", root_, d), ec)) {
        if (e.is_regular_file()) known.push_back(e.path());
      }
    }
    while (!stop_) {
      ++ops_;
      const int op = rng_() % 100;
      std::error_code ec;
      if (op < 20 || known.empty()) {
        std::string p = fmt::format("{}/n{:05}.txt", Folder(), ops_);
        WriteFile(p, Text());
        known.push_back(p);
      } else {
        const size_t i = rng_() % known.size();
        const std::string p = known[i];
        if (op < 45) {  // a new version through a temporary name
          std::string tmp = fmt::format("{}.{}.wtmp", p, ops_);
          WriteFile(tmp, Text());
          fs::rename(tmp, p, ec);
        } else if (op < 70) {  // in place: truncated and rewritten
          WriteFile(p, Text());
        } else if (op < 85) {
          std::string q = fmt::format("{}/r{:05}.txt", Folder(), ops_);
          fs::rename(p, q, ec);
          known[i] = q;
        } else {
          fs::remove(p, ec);
          known.erase(known.begin() + static_cast<ptrdiff_t>(i));
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string root_;
  std::mt19937_64 rng_;
  std::atomic<bool> stop_{false};
  int ops_ = 0;
  std::thread thread_;
};

// A daemon killed after a peer's new version of a file was renamed into place and before
// its index recorded it, while the peer writes the file once more: after the restart both
// hold the peer's last version, with no conflict (the version on disk is the peer's own,
// not a local edit). Inline content and fetched content, on the hub and on an edge.
TEST_F(RecoveryE2E, AStopBetweenPlacingAndRecordingIsFinishedAtTheNextStart) {
  struct Case {
    const char* name;
    bool hubReceives;
    size_t size;
  };
  for (const Case& tc :
       {Case{"inline to the hub", true, 100}, Case{"fetched by the hub", true, 1 << 20},
        Case{"inline to the edge", false, 100}}) {
    SCOPED_TRACE(tc.name);
    StopAndCheck();
    c_ = std::make_unique<Cluster>();
    Node& h = c_->AddHub("hub");
    Node& e = c_->AddEdge("e1");
    Node& from = tc.hubReceives ? e : h;
    Node& to = tc.hubReceives ? h : e;
    std::mt19937_64 rng(tc.size);
    WriteFile(from.Path("d/f.bin"), Random(tc.size, rng));
    Start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return ReadTree(h.root()) == ReadTree(e.root()); }));

    ASSERT_EQ(to.Stop(), 0);
    to.SetEnv({"VELBROOK_KILL_AT=placed:d/f.bin"});
    ASSERT_FALSE(to.Start());
    ASSERT_TRUE(WaitFor([&] { return to.ConnectedTo(from.name()); }));
    const std::string second = Random(tc.size, rng);
    WriteFile(from.Path("d/f.bin"), second);
    const pid_t pid = to.pid();
    ASSERT_TRUE(WaitFor([&] { return Exited(pid); })) << "the kill point was not reached";
    EXPECT_EQ(to.Stop(), -SIGKILL);
    ASSERT_TRUE(ReadFile(to.Path("d/f.bin")) == second) << "killed before the rename";

    const std::string third = Random(tc.size, rng);
    WriteFile(from.Path("d/f.bin"), third);
    to.SetEnv({});
    ASSERT_FALSE(to.Start());
    EXPECT_TRUE(WaitFor([&] { return ReadTree(h.root()) == ReadTree(e.root()); }))
        << TreeDiff(ReadTree(from.root()), ReadTree(to.root()));
    EXPECT_TRUE(ReadFile(to.Path("d/f.bin")) == third) << "not the last version";
    for (Node* n : {&h, &e}) EXPECT_TRUE(n->ConflictRows().empty()) << n->name();
  }
}

// An edge killed inside the commit of a batch of the hub's files (after the batch's
// applying notes are stored, after some of its files are renamed into place, after all
// of them are) holds every file either not at all or complete; its next start records
// what was placed and the two trees become identical with no conflict.
TEST_F(RecoveryE2E, AKillInsideABatchCommitLeavesOldOrNewFiles) {
  for (const std::string& killAt :
       {std::string("batch-noted:") + kRootID, std::string("placed:d1/f050.txt"),
        std::string("batch-commit:") + kRootID}) {
    SCOPED_TRACE(killAt);
    StopAndCheck();
    c_ = std::make_unique<Cluster>();
    Node& h = c_->AddHub("hub");
    Node& e = c_->AddEdge("e1");
    std::mt19937_64 rng(11);
    for (int i = 0; i < 300; ++i) {
      WriteFile(h.Path(fmt::format("d{}/f{:03}.txt", i % 3, i / 3)),
                Random(100 + rng() % 4000, rng));
    }
    e.SetEnv({"VELBROOK_KILL_AT=" + killAt});
    // The edge comes up first, alone: the hub sends its journal as soon as the session
    // is up, so the edge may reach its kill point before it is seen up, or connected.
    base::Error err = e.Start();
    ASSERT_FALSE(err) << err.message();
    const pid_t pid = e.pid();
    err = h.Start();
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(WaitFor([&] { return Exited(pid); })) << "the kill point was not reached";
    EXPECT_EQ(e.Stop(), -SIGKILL);

    const Tree hub = ReadTree(h.root());
    for (const auto& [rel, item] : ReadTree(e.root())) {
      if (rel.find(".velbrook-sync.tmp.") != std::string::npos) continue;
      auto it = hub.find(rel);
      ASSERT_NE(it, hub.end()) << rel;
      EXPECT_EQ(it->second, item) << rel << " is neither absent nor the hub's";
    }

    e.SetEnv({});
    ASSERT_FALSE(e.Start());
    EXPECT_TRUE(WaitFor([&] { return ReadTree(h.root()) == ReadTree(e.root()); }))
        << TreeDiff(ReadTree(h.root()), ReadTree(e.root()));
    for (Node* n : {&h, &e}) EXPECT_TRUE(n->ConflictRows().empty()) << n->name();
  }
}

// A hub killed inside a scan, just before the index writes of a folder moved into its
// root commit, has recorded none of that folder; its next start journals it, and the
// edge receives all of it with no conflict.
TEST_F(RecoveryE2E, AKillBeforeAScannedFolderCommitsIsScannedAgain) {
  Node& h = c_->AddHub("hub");
  Node& e = c_->AddEdge("e1");
  std::mt19937_64 rng(5);
  const std::string staging = h.root() + ".staging";
  for (int i = 0; i < 200; ++i) {
    const std::string rel = fmt::format("d{:02}/f{:03}.txt", i % 20, i);
    const std::string at = i % 20 == 7 ? staging + "/" + rel : h.Path(rel);
    WriteFile(at, Random(64 + rng() % 2048, rng));
  }
  h.SetEnv({"VELBROOK_KILL_AT=scan-commit:d07"});
  Start();
  if (HasFatalFailure()) return;
  const pid_t pid = h.pid();
  std::filesystem::rename(staging + "/d07", h.Path("d07"));
  ASSERT_TRUE(WaitFor([&] { return Exited(pid); })) << "the kill point was not reached";
  EXPECT_EQ(h.Stop(), -SIGKILL);

  h.SetEnv({});
  ASSERT_FALSE(h.Start());
  EXPECT_TRUE(WaitFor([&] { return ReadTree(h.root()) == ReadTree(e.root()); }))
      << TreeDiff(ReadTree(h.root()), ReadTree(e.root()));
  EXPECT_EQ(ReadTree(e.root()).count("d07/f007.txt"), 1u);
  for (Node* n : {&h, &e}) EXPECT_TRUE(n->ConflictRows().empty()) << n->name();
}

// Each daemon is killed with SIGKILL three times at random moments and restarted at
// once while a writer changes the edge's tree; once the writer stops the two trees
// become identical, with no conflict and sound state databases. (scripts/killtest.sh
// does the same at scale and prints figures.)
TEST_F(RecoveryE2E, ConvergesAfterKillsUnderAWriter) {
  Node& h = c_->AddHub("hub");
  Node& e = c_->AddEdge("e1");
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    WriteFile(e.Path(fmt::format("d{:02}/f{:03}.txt", i % 10, i)), Random(64 + rng() % 4096, rng));
  }
  // Files the writer leaves alone. Deletions that a restart's scan finds count as a
  // burst, and with slow restarts (sanitizers, a loaded machine) the writer's would pass
  // the fifth of the root at which the delete guard holds them for confirmation.
  for (int i = 0; i < 600; ++i) {
    WriteFile(e.Path(fmt::format("still/s{:03}.txt", i)), Random(64, i));
  }
  Start();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return ReadTree(h.root()) == ReadTree(e.root()); }))
      << TreeDiff(ReadTree(e.root()), ReadTree(h.root()));

  Writer writer(e.root(), 8);
  std::vector<Node*> order = {&h, &h, &h, &e, &e, &e};
  std::shuffle(order.begin(), order.end(), rng);
  for (Node* n : order) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 1200));
    n->Kill();
    ASSERT_FALSE(n->Start()) << n->name() << " did not restart";
  }
  const int ops = writer.Stop();
  EXPECT_TRUE(WaitFor([&] { return ReadTree(h.root()) == ReadTree(e.root()); }))
      << "after " << ops << " writes:\n"
      << TreeDiff(ReadTree(e.root()), ReadTree(h.root()));
  for (Node* n : {&h, &e}) {
    EXPECT_TRUE(n->ConflictRows().empty()) << n->name() << " has open conflicts";
    EXPECT_EQ(One(*n, "PRAGMA integrity_check"), "ok") << n->name();
  }
}

}  // namespace
}  // namespace velbrook::syncd::e2e
