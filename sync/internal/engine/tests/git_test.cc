// Git replication of a root: state-file events, captures and GIT records, the agreed
// state, and the application of peer states, on a real engine with a real state.db
// and real git repositories in temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/process.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/git.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/engine/tests/gitutil.h"
#include "sync/internal/engine/tests/remote_fixture.h"
#include "sync/internal/engine/tests/testpeer.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remotetest::Device;

using namespace gittest;

std::vector<wire::GitState> GitStates(Device& d) {
  std::vector<wire::GitState> out;
  for (const index::Record& rec : d.journal()) {
    if (rec.Op != index::Op::kGit) continue;
    wire::GitState st;
    EXPECT_TRUE(st.ParseFromString(rec.Payload));
    out.push_back(st);
  }
  return out;
}

// A peer's GIT change carrying st.
wire::Change GitChange(uint64_t seq, const wire::GitState& st) {
  wire::Change ch;
  ch.set_root_id("r");
  ch.set_seq(seq);
  ch.set_op(wire::GIT);
  ch.set_path(st.repo_path());
  ch.set_origin("local");
  EXPECT_TRUE(st.SerializeToString(ch.mutable_inline_content()));
  return ch;
}

// A peer's removal of the repository rel.
wire::GitState Removal(const std::string& rel) {
  wire::GitState st;
  st.set_root_id("r");
  st.set_repo_path(rel);
  st.set_removed(true);
  return st;
}

void Settle(Device& d) {
  ASSERT_TRUE(WaitUntil([&] { return !d.onActor([&] { return d.r().gitCapturePending(); }); }));
}

std::optional<std::string> Meta(Device& d, const std::string& key) {
  return d.onActor([&] { return d.db().GetMeta(key); });
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Pure rules.

TEST(GitRules, StateFileEventsPickTheRepository) {
  struct Case {
    std::string rel;
    std::optional<std::string> repo;
  };
  const Case cases[] = {
      {".git", "."},
      {".git/HEAD", "."},
      {".git/index", "."},
      {".git/packed-refs", "."},
      {".git/refs/heads/x", "."},
      {".git/refs", "."},
      {".git/MERGE_HEAD", "."},
      {".git/rebase-merge/done", "."},
      {".git/worktrees/w/HEAD", "."},
      {".git/index.lock", std::nullopt},
      {".git/refs/heads/x.lock", std::nullopt},
      {".git/objects/ab/cdef", std::nullopt},
      {".git/logs/HEAD", std::nullopt},
      {".git/config", std::nullopt},
      {".git/ORIG_HEAD", std::nullopt},
      {".git/FETCH_HEAD", std::nullopt},
      {"a/b/.git/refs/heads/x", "a/b"},
      {"x/.git/y/.git/HEAD", std::nullopt},
      {"x/.git/refs/y/.git/HEAD", "x"},
      {"a/.gitignore", std::nullopt},
      {"src/main.c", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(gitEventRepo(c.rel), c.repo) << c.rel;
}

TEST(GitRules, CanonicalTextAndDigest) {
  wire::GitState st;
  st.set_root_id("r");
  st.set_repo_path("a");
  st.set_seq(7);
  st.set_head_ref("refs/heads/main");
  st.set_head_sha(std::string("\x01\xab", 2));
  (*st.mutable_refs())["refs/tags/v1"] = std::string("\xff", 1);
  (*st.mutable_refs())["refs/heads/main"] = std::string("\x01\xab", 2);
  st.set_staged_tree(std::string("\x10", 1));
  st.set_in_progress("merge");
  st.add_worktrees("/w");
  const std::string want =
      "head=refs/heads/main@01ab\nrefs/heads/main=01ab\nrefs/tags/v1=ff\nstaged=10\n"
      "progress=merge\nremoved=false\n";
  EXPECT_EQ(canonicalText(st), want);
  EXPECT_EQ(canonicalState(st), base::HexEncode(base::Sha256Sum(want)));

  wire::GitState other = st;
  other.set_root_id("q");
  other.set_repo_path("b");
  other.clear_worktrees();
  other.set_seq(0);
  EXPECT_EQ(canonicalState(other), canonicalState(st));
  other.set_removed(true);
  EXPECT_NE(canonicalState(other), canonicalState(st));
}

TEST(GitRules, LockBackoffDoublesToItsCap) {
  std::vector<int64_t> seen;
  base::Duration d{0};
  for (int i = 0; i < 12; ++i) {
    d = nextLockBackoff(d);
    seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200,
                                        51200, 51200}));
}

TEST(GitRules, PeerRefNames) {
  for (const char* ok : {"refs/heads/main", "refs/heads/a/b", "refs/tags/v1.0", "refs/stash"}) {
    EXPECT_TRUE(gitRefAllowed(ok)) << ok;
  }
  for (const char* bad : {"HEAD", "-d", "refs/remotes/x", "refs/heads/", "refs/heads/../x",
                          "refs/heads/-x", "refs/heads/.x", "refs/heads/a b", "refs/heads/x.lock",
                          "refs/velbrook-sync/backups/1-a", "refs/stash/x", "refs/heads/a//b"}) {
    EXPECT_FALSE(gitRefAllowed(bad)) << bad;
  }
  EXPECT_TRUE(gitHeadRefAllowed("refs/heads/main"));
  EXPECT_FALSE(gitHeadRefAllowed("refs/tags/v1"));
  EXPECT_FALSE(gitHeadRefAllowed("refs/remotes/origin/main"));
}

// Capture.

TEST(GitCapture, StateChangesJournalOnceEach) {
  Device d("hub");
  NewRepo(d.tree() / "a/b");
  d.onActor([&] { d.r().noteRepo("a/b"); });
  ASSERT_TRUE(WaitUntil([&] { return GitStates(d).size() == 1; }));
  Settle(d);
  wire::GitState st = GitStates(d)[0];
  EXPECT_EQ(st.root_id(), "r");
  EXPECT_EQ(st.repo_path(), "a/b");
  EXPECT_EQ(st.head_ref(), "refs/heads/main");
  const std::string head = Git(d.tree() / "a/b", {"rev-parse", "HEAD"});
  EXPECT_EQ(base::HexEncode(st.head_sha()), head);
  ASSERT_EQ(st.refs().count("refs/heads/main"), 1u);
  EXPECT_EQ(base::HexEncode(st.refs().at("refs/heads/main")), head);
  EXPECT_EQ(base::HexEncode(st.staged_tree()), Git(d.tree() / "a/b", {"rev-parse", "HEAD^{tree}"}));
  EXPECT_EQ(Meta(d, "gitstate:r:a/b"), canonicalState(st));

  // Objects and lock files start nothing; an unchanged state journals nothing.
  d.onActor([&] {
    d.r().onGitDirEvent("a/b/.git/objects/ab/cd");
    d.r().onGitDirEvent("a/b/.git/index.lock");
  });
  EXPECT_FALSE(d.onActor([&] { return d.r().gitCapturePending(); }));
  d.onActor([&] { d.r().onGitDirEvent("a/b/.git/HEAD"); });
  EXPECT_TRUE(d.onActor([&] { return d.r().gitCapturePending(); }));
  Settle(d);
  EXPECT_EQ(GitStates(d).size(), 1u);

  // A new worktree alone changes nothing that is compared.
  Git(d.tree() / "a/b", {"worktree", "add", "-q", "--detach", (d.dir() / "wt").string()});
  d.onActor([&] { d.r().onGitDirEvent("a/b/.git/worktrees"); });
  Settle(d);
  EXPECT_EQ(GitStates(d).size(), 1u);

  // A burst of events for a new branch: one more record.
  Git(d.tree() / "a/b", {"branch", "feat"});
  d.onActor([&] {
    for (int i = 0; i < 20; ++i) d.r().onGitDirEvent("a/b/.git/refs/heads/feat");
  });
  ASSERT_TRUE(WaitUntil([&] { return GitStates(d).size() == 2; }));
  Settle(d);
  EXPECT_EQ(GitStates(d).size(), 2u);
  EXPECT_EQ(GitStates(d)[1].refs().count("refs/heads/feat"), 1u);
  EXPECT_EQ(GitStates(d)[1].worktrees_size(), 1);
}

TEST(GitCapture, RemovalIsJournaledOnceAndOnlyForKnownStates) {
  Device d("hub");
  NewRepo(d.tree() / "gone");
  fs::create_directories(d.tree() / "never/.git");
  d.onActor([&] { d.r().noteRepo("gone"); });
  ASSERT_TRUE(WaitUntil([&] { return GitStates(d).size() == 1; }));
  Settle(d);

  fs::remove_all(d.tree() / "gone");
  fs::remove_all(d.tree() / "never");
  d.onActor([&] {
    d.r().captureGitState("gone");
    d.r().captureGitState("never");
  });
  auto states = GitStates(d);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(states[1].removed());
  EXPECT_EQ(states[1].repo_path(), "gone");
  EXPECT_EQ(states[1].refs_size(), 0);
  EXPECT_TRUE(states[1].head_ref().empty());
  EXPECT_FALSE(d.onActor([&] { return d.r().repos().count("gone") > 0; }));

  // Events from the vanished folder do not send the removal again.
  d.onActor([&] {
    d.r().noteRepo("gone");
    d.r().captureGitState("gone");
  });
  Settle(d);
  EXPECT_EQ(GitStates(d).size(), 2u);
}

TEST(GitCapture, AgreedStateFollowsAcknowledgedRecords) {
  Device d("hub");
  wire::GitState st;
  st.set_repo_path("x");
  st.set_head_ref("refs/heads/main");
  st.set_head_sha(std::string("\xaa", 1));
  (*st.mutable_refs())["refs/heads/main"] = std::string("\xaa", 1);
  (*st.mutable_refs())["refs/heads/old"] = std::string("\xbb", 1);
  st.set_staged_tree(std::string("\xcc", 1));
  index::Record rec{.Root = "r", .Op = index::Op::kGit, .Path = "x", .Origin = "local"};
  ASSERT_TRUE(st.SerializeToString(&rec.Payload));
  d.onActor([&] { d.r().markGitAgreed(rec); });
  EXPECT_EQ(
      Meta(d, "gitagreed:r:x"),
      R"({"HEAD":"refs/heads/main","STAGED":"cc","refs/heads/main":"aa","refs/heads/old":"bb"})");

  // A detached HEAD and a deleted ref: HEAD is the id, the deleted ref stays.
  st.clear_head_ref();
  st.mutable_refs()->erase("refs/heads/old");
  st.clear_staged_tree();
  ASSERT_TRUE(st.SerializeToString(&rec.Payload));
  d.onActor([&] { d.r().markGitAgreed(rec); });
  auto agreed = d.onActor([&] { return d.r().loadAgreed("x"); });
  EXPECT_EQ(
      agreed,
      (std::map<std::string, std::string>{
          {"HEAD", "aa"}, {"STAGED", "cc"}, {"refs/heads/main", "aa"}, {"refs/heads/old", "bb"}}));

  rec.Payload = "\xff\xff not a message";
  d.onActor([&] { d.r().markGitAgreed(rec); });
  EXPECT_EQ(d.onActor([&] { return d.r().loadAgreed("x"); }), agreed);
}

TEST(GitCapture, FreshLockBacksOffAndStaleLockIsReportedOnce) {
  Device d("hub");
  NewRepo(d.tree() / "repo");
  const fs::path lock = d.tree() / "repo/.git/index.lock";
  Write(lock, "");
  d.onActor([&] { d.r().noteRepo("repo"); });
  ASSERT_TRUE(WaitUntil(
      [&] { return d.onActor([&] { return d.r().gitRepos().at("repo").lockBackoff; }) >= 400ms; }));
  EXPECT_TRUE(GitStates(d).empty());

  // Made old, the lock no longer blocks; the capture resets the backoff.
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - 700;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), ts, 0), 0);
  ASSERT_TRUE(WaitUntil([&] { return GitStates(d).size() == 1; }));
  Settle(d);
  auto g = d.onActor([&] { return d.r().gitRepos().at("repo"); });
  EXPECT_EQ(g.lockBackoff, base::Duration::zero());
  ASSERT_EQ(g.staleLocks.size(), 1u);
  EXPECT_EQ(fs::path(g.staleLocks[0]), lock);

  Git(d.tree() / "repo", {"branch", "x"});
  d.onActor([&] { d.r().onGitDirEvent("repo/.git/refs/heads/x"); });
  ASSERT_TRUE(WaitUntil([&] { return GitStates(d).size() == 2; }));
  Settle(d);
  EXPECT_EQ(Count(d.log(), "stale git lock left by a process that died"), 1u);
}

// Application.

class GitApply : public ::testing::Test {
 protected:
  void SetUp() override {
    peerDir_ = MakeTempDir("git-apply");
    NewRepo(peerDir_ / "repo");
    // The peer's objects are visible here without a transfer.
    ::setenv("GIT_ALTERNATE_OBJECT_DIRECTORIES", (peerDir_ / "repo/.git/objects").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("GIT_ALTERNATE_OBJECT_DIRECTORIES");
    std::error_code ec;
    fs::remove_all(peerDir_, ec);
  }

  fs::path peer() const { return peerDir_ / "repo"; }
  wire::GitState peerState(const std::string& rel = "repo") {
    gitCapture c = readGitState("r", peer().string(), rel, "", "");
    EXPECT_TRUE(c.st.has_value()) << c.err;
    return c.st.value_or(wire::GitState());
  }
  void apply(Device& d, const wire::GitState& st) {
    d.onActor([&] { d.r().applyGitState(nullptr, st); });
  }
  std::string rev(const fs::path& dir, const std::string& what) {
    return Git(dir, {"rev-parse", "-q", "--verify", what});
  }
  bool hasRef(const fs::path& dir, const std::string& ref) {
    base::Command cmd;
    cmd.program = "git";
    cmd.args = {"show-ref", "--verify", "-q", ref};
    cmd.dir = dir.string();
    auto out = base::Run(base::Context::Background(), std::move(cmd));
    return out.ok() && out->status.success();
  }

  fs::path peerDir_;
};

TEST_F(GitApply, AdoptsAMissingRepository) {
  Device d("hub");
  Write(peer() / "staged.txt", "staged\n");
  Git(peer(), {"add", "staged.txt"});
  apply(d, peerState());
  const fs::path here = d.tree() / "repo";
  ASSERT_TRUE(fs::exists(here / ".git"));
  EXPECT_EQ(rev(here, "refs/heads/main"), rev(peer(), "refs/heads/main"));
  EXPECT_EQ(Git(here, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(Git(here, {"write-tree"}), Git(peer(), {"write-tree"}));
  std::string got = Read(here / "f.txt");
  EXPECT_EQ(got, "one\n");
  auto receipt = d.onActor([&] { return d.db().GetReceipt("r", "repo/f.txt"); });
  ASSERT_TRUE(receipt.ok());
  EXPECT_TRUE(receipt->has_value());
  EXPECT_EQ(Meta(d, "gitstate:r:repo"), canonicalState(peerState()));
  EXPECT_NE(d.log().find("adopting repository from peer"), std::string::npos);
  auto agreed = d.onActor([&] { return d.r().loadAgreed("repo"); });
  EXPECT_EQ(agreed["HEAD"], "refs/heads/main");
  EXPECT_EQ(agreed["refs/heads/main"], rev(peer(), "refs/heads/main"));
  EXPECT_EQ(agreed["STAGED"], Git(peer(), {"write-tree"}));
  // The applied state is not sent back by the next capture.
  d.onActor([&] { d.r().noteRepo("repo"); });
  Settle(d);
  EXPECT_TRUE(GitStates(d).empty());
}

TEST_F(GitApply, RefsFollowTheThreeWayRules) {
  Device d("hub");
  apply(d, peerState());
  const fs::path here = d.tree() / "repo";
  ASSERT_TRUE(fs::exists(here / ".git"));

  // A new branch is created.
  Git(peer(), {"branch", "feat"});
  apply(d, peerState());
  EXPECT_EQ(rev(here, "refs/heads/feat"), rev(peer(), "refs/heads/feat"));

  // The peer is ahead on the current branch: fast-forward with the work tree.
  Write(peer() / "f.txt", "two\n");
  Git(peer(), {"commit", "-q", "-am", "c2"});
  apply(d, peerState());
  EXPECT_EQ(rev(here, "refs/heads/main"), rev(peer(), "refs/heads/main"));
  std::string got = Read(here / "f.txt");
  EXPECT_EQ(got, "two\n");

  // The peer rewrote the branch: a backup keeps the old id.
  const std::string old = rev(here, "refs/heads/main");
  Git(peer(), {"commit", "-q", "--amend", "-m", "c2 again"});
  apply(d, peerState());
  EXPECT_EQ(rev(here, "refs/heads/main"), rev(peer(), "refs/heads/main"));
  std::string backups = Git(
      here, {"for-each-ref", "--format=%(refname) %(objectname)", "refs/velbrook-sync/backups/"});
  EXPECT_NE(backups.find("-" + old.substr(0, 12) + " " + old), std::string::npos) << backups;

  // A branch deleted on the peer and unchanged here goes.
  Git(peer(), {"branch", "-D", "feat"});
  apply(d, peerState());
  EXPECT_FALSE(hasRef(here, "refs/heads/feat"));

  // The peer is behind: nothing changes.
  Write(here / "f.txt", "three\n");
  Git(here, {"commit", "-q", "-am", "c3"});
  const std::string mine = rev(here, "refs/heads/main");
  apply(d, peerState());
  EXPECT_EQ(rev(here, "refs/heads/main"), mine);
}

TEST_F(GitApply, DivergedBranchIsOneConflictUntilConverged) {
  Device d("hub");
  apply(d, peerState());
  const fs::path here = d.tree() / "repo";
  Write(here / "f.txt", "mine\n");
  Git(here, {"commit", "-q", "-am", "mine"});
  const std::string mine = rev(here, "refs/heads/main");
  Write(peer() / "f.txt", "theirs\n");
  Git(peer(), {"commit", "-q", "-am", "theirs"});
  apply(d, peerState());
  apply(d, peerState());
  EXPECT_EQ(rev(here, "refs/heads/main"), mine);
  auto c = d.openConflict("repo:refs/heads/main");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Kind, "git-branch");
  EXPECT_EQ(base::HexEncode(c->AHash), mine);
  EXPECT_EQ(base::HexEncode(c->BHash), rev(peer(), "refs/heads/main"));
  EXPECT_EQ(Count(d.log(), "branch divergence"), 1u);

  Git(here, {"reset", "-q", "--hard", rev(peer(), "refs/heads/main")});
  apply(d, peerState());
  EXPECT_FALSE(d.openConflict("repo:refs/heads/main").has_value());
  EXPECT_NE(d.log().find("branch conflict converged"), std::string::npos);
}

TEST_F(GitApply, StagedWorkHereSurvives) {
  Device d("hub");
  apply(d, peerState());
  const fs::path here = d.tree() / "repo";
  Write(here / "mine.txt", "mine\n");
  Git(here, {"add", "mine.txt"});
  const std::string staged = Git(here, {"write-tree"});
  Write(peer() / "theirs.txt", "theirs\n");
  Git(peer(), {"add", "theirs.txt"});
  apply(d, peerState());
  EXPECT_EQ(Git(here, {"write-tree"}), staged);
}

TEST_F(GitApply, RemovalBundlesAndDeletes) {
  Device d("hub");
  apply(d, peerState());
  ASSERT_TRUE(fs::exists(d.tree() / "repo/.git"));
  apply(d, Removal("repo"));
  EXPECT_FALSE(fs::exists(d.tree() / "repo"));
  EXPECT_EQ(Meta(d, "gitstate:r:repo"), "removed");
  int bundles = 0;
  for (const auto& e : fs::directory_iterator(d.dir() / "state/versions/bundles")) {
    EXPECT_EQ(e.path().filename().string().rfind("repo-", 0), 0u);
    EXPECT_EQ(e.path().extension(), ".bundle");
    ++bundles;
  }
  EXPECT_EQ(bundles, 1);
  // The removal is not echoed back.
  d.onActor([&] {
    d.r().noteRepo("repo");
    d.r().captureGitState("repo");
  });
  Settle(d);
  EXPECT_TRUE(GitStates(d).empty());
}

TEST_F(GitApply, ForgedPathsAndRefsAreRefused) {
  Device d("hub");
  const fs::path outside = peerDir_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, d.tree() / "link");
  for (std::string rel : {std::string("../x"), (peerDir_ / "abs").string(), std::string("link"),
                          std::string("link/sub")}) {
    apply(d, peerState(rel));
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(peerDir_ / "abs"));
  EXPECT_FALSE(fs::exists(d.tree().parent_path() / "x"));

  wire::GitState st = peerState();
  const std::string id = st.refs().at("refs/heads/main");
  (*st.mutable_refs())["HEAD"] = id;
  (*st.mutable_refs())["refs/remotes/x"] = id;
  (*st.mutable_refs())["-d"] = id;
  apply(d, st);
  const fs::path here = d.tree() / "repo";
  EXPECT_EQ(rev(here, "refs/heads/main"), base::HexEncode(id));
  EXPECT_FALSE(hasRef(here, "refs/remotes/x"));
  std::string refs = Git(here, {"for-each-ref", "--format=%(refname)"});
  EXPECT_EQ(refs, "refs/heads/main");
}

TEST_F(GitApply, HeadFollowsThePeerUnlessMovedHere) {
  Device d("hub");
  Git(peer(), {"branch", "feat"});
  apply(d, peerState());
  const fs::path here = d.tree() / "repo";
  Git(peer(), {"checkout", "-q", "feat"});
  Write(peer() / "f.txt", "feat\n");
  Git(peer(), {"commit", "-q", "-am", "on feat"});
  apply(d, peerState());
  EXPECT_EQ(Git(here, {"symbolic-ref", "HEAD"}), "refs/heads/feat");
  std::string got = Read(here / "f.txt");
  EXPECT_EQ(got, "feat\n");

  // Switched here since the agreement: HEAD stays.
  Git(here, {"checkout", "-q", "main"});
  Git(peer(), {"checkout", "-q", "--detach", "main"});
  apply(d, peerState());
  EXPECT_EQ(Git(here, {"symbolic-ref", "HEAD"}), "refs/heads/main");
}

TEST_F(GitApply, LockedRepositoryIsRetriedThenGivenUp) {
  Device d("hub");
  apply(d, peerState());
  remotetest::FarEnd far;
  auto p = d.connect("edge", "zuri", &far);
  Write(d.tree() / "repo/.git/refs/heads/held.lock", "");
  Git(peer(), {"branch", "held"});
  d.onActor([&] { d.r().applyGitState(p, peerState()); });
  ASSERT_TRUE(WaitUntil(
      [&] { return d.log().find("giving up re-applying git state") != std::string::npos; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Count(d.log(), "giving up re-applying git state"), 1u);
  EXPECT_FALSE(hasRef(d.tree() / "repo", "refs/heads/held"));

  // A later state from the peer is applied from scratch once the lock is gone.
  fs::remove(d.tree() / "repo/.git/refs/heads/held.lock");
  d.onActor([&] { d.r().applyGitState(p, peerState()); });
  EXPECT_TRUE(hasRef(d.tree() / "repo", "refs/heads/held"));
}

TEST_F(GitApply, MissingObjectsAreFetchedFromThePeer) {
  Device d("hub", [](Config& c) { c.GitBridgeExe = "/bin/false"; });
  remotetest::FarEnd far;
  auto p = d.connect("edge", "zuri", &far);
  ::unsetenv("GIT_ALTERNATE_OBJECT_DIRECTORIES");
  d.onActor([&] { d.r().applyGitState(p, peerState()); });
  EXPECT_NE(d.log().find("git fetch from peer failed; will retry"), std::string::npos);
  EXPECT_FALSE(hasRef(d.tree() / "repo", "refs/heads/main"));
  EXPECT_FALSE(Meta(d, "gitstate:r:repo").has_value());
}

TEST_F(GitApply, StubsOfTrackedFilesDelayTheApplication) {
  Device d("hub");
  remotetest::FarEnd far;
  auto p = d.connect("edge", "zuri", &far);
  index::Entry e;
  e.Root = "r";
  e.Path = "repo/f.txt";
  e.Kind = index::Kind::kFile;
  e.Size = 4;
  e.MtimeNS = 1;
  e.Hash = hash::Sum("one\n");
  e.Ancestor = e.Hash;
  e.Placement = index::kPlacementStub;
  d.onActor([&] { EXPECT_FALSE(d.db().PutEntry(&e)); });
  d.onActor([&] { d.r().applyGitState(p, peerState()); });
  EXPECT_FALSE(hasRef(d.tree() / "repo", "refs/heads/main"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return d.log().find("tracked content still absent; applying git state anyway") !=
               std::string::npos;
      },
      40s));
  EXPECT_NE(d.log().find("missing=1"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return hasRef(d.tree() / "repo", "refs/heads/main"); }));
}

TEST_F(GitApply, RemovalKeepsUnagreedLocalWork) {
  Device d("hub");
  apply(d, peerState());
  Write(d.tree() / "repo/new.txt", "local work\n");
  d.indexFile("repo/new.txt", "");
  apply(d, Removal("repo"));
  EXPECT_TRUE(fs::exists(d.tree() / "repo/new.txt"));
  EXPECT_TRUE(fs::exists(d.tree() / "repo/.git"));
  EXPECT_NE(Meta(d, "gitstate:r:repo"), "removed");
}

// A repository "repo" in a hub's root, agreed with a scripted peer "edge", with no
// capture of it running.
class GitRemoval : public ::testing::Test {
 protected:
  // Starts over in a new folder.
  void start() {
    TearDown();
    dir_ = std::make_unique<testpeer::TempDir>();
    tree_ = dir_->mkdir("tree");
    NewRepo(tree_ / "repo");
    auto h = testpeer::TestHub::Start(testpeer::OneRootConfig(dir_->path("state"), tree_));
    ASSERT_TRUE(h.ok()) << h.error();
    hub_ = std::move(*h);
    auto joined = testpeer::TestPeer::Join(*hub_, "edge", "r", tree_.string());
    ASSERT_TRUE(joined.ok()) << joined.error();
    peer_ = std::move(*joined);
    r_ = hub_->engine().rootByID("r");
    // The peer has taken everything journaled.
    ASSERT_FALSE(
        peer_->send(transport::Kind::kAck, testpeer::TestPeer::ack("r", *db().CurrentSeq("r"))));
    ASSERT_TRUE(WaitUntil([&] {
      auto en = db().GetEntry("r", "repo/f.txt");
      return en.ok() && *en && (*en)->Ancestor == (*en)->Hash;
    }));
    ASSERT_TRUE(WaitUntil([&] {
      return !r_->mailbox().CallResult([&] { return r_->gitCapturePending(); }).value_or(true);
    }));
  }
  void TearDown() override {
    peer_.reset();
    r_.reset();
    hub_.reset();
    dir_.reset();
  }
  index::DB& db() { return hub_->engine().db(); }
  size_t gitRecords() {
    auto recs = db().RecordsAfter("r", 0, 1000);
    EXPECT_TRUE(recs.ok());
    size_t n = 0;
    for (const index::Record& rec : recs.ok() ? *recs : std::vector<index::Record>()) {
      n += rec.Op == index::Op::kGit;
    }
    return n;
  }

  std::unique_ptr<testpeer::TempDir> dir_;
  fs::path tree_;
  std::unique_ptr<testpeer::TestHub> hub_;
  std::unique_ptr<testpeer::TestPeer> peer_;
  std::shared_ptr<root> r_;
};

// A peer's removal of a repository over a session takes only what the peer has: files
// that are never synchronised stay with the folders holding them, and a file not yet
// indexed keeps the whole repository.
TEST_F(GitRemoval, KeepsWhatNeverReachedThePeer) {
  struct Case {
    const char* name;
    const char* path;  // written once the repository is agreed, not indexed yet
    bool repoGoes;
  };
  const Case cases[] = {
      {"secret key", "repo/id_ed25519", true},
      {"dependency folder", "repo/node_modules/x/i.js", true},
      {"new source file", "repo/notes.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start());
    Write(tree_ / c.path, "mine");
    ASSERT_FALSE(peer_->send(transport::Kind::kChange, GitChange(1, Removal("repo"))));
    auto ack = peer_->waitFor<wire::Ack>(transport::Kind::kAck);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->applied_seq(), 1u);

    EXPECT_EQ(Read(tree_ / c.path), "mine");
    EXPECT_EQ(fs::exists(tree_ / "repo/f.txt"), !c.repoGoes);
    EXPECT_EQ(fs::exists(tree_ / "repo/.git"), !c.repoGoes);
    EXPECT_EQ(db().GetMeta("gitstate:r:repo") == "removed", c.repoGoes);
    EXPECT_EQ(db().GetEntry("r", "repo/f.txt")->has_value(), !c.repoGoes);
    EXPECT_FALSE(fs::is_empty(dir_->path("state/versions/bundles")));
  }
}

// A capture that read the repository before a peer's removal was applied ends after
// it: it neither journals the old state nor takes back the "removed" mark.
TEST_F(GitRemoval, CaptureInFlightDoesNotUndoIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  const size_t before = gitRecords();
  Git(tree_ / "repo", {"branch", "feat"});
  r_->call([&] {
    r_->captureGitStateAsync("repo");
    // The capture's result waits behind this closure, which applies the removal.
    ASSERT_TRUE(WaitUntil([&] { return r_->mailboxDepth() > 0; }));
    r_->applyGitState(nullptr, Removal("repo"));
  });
  r_->call([] {});
  EXPECT_FALSE(fs::exists(tree_ / "repo/.git"));
  EXPECT_EQ(db().GetMeta("gitstate:r:repo"), "removed");
  EXPECT_EQ(gitRecords(), before);
}

TEST_F(GitApply, GitChangesFromAPeerAreApplied) {
  Device d("hub");
  remotetest::FarEnd far;
  auto p = d.connect("edge", "zuri", &far, true);
  wire::Change ch = GitChange(1, peerState());
  d.onActor([&] { d.r().applyRemote(p, ch); });
  EXPECT_EQ(rev(d.tree() / "repo", "refs/heads/main"), rev(peer(), "refs/heads/main"));
  auto ack = far.ack();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->applied_seq(), 1u);
}

TEST_F(GitApply, ObserveOnlyLogsOnceAndTouchesNothing) {
  Device d("hub", [](Config& c) { c.GitObserveOnly = true; });
  NewRepo(d.tree() / "repo", "local\n");
  const std::string mine = rev(d.tree() / "repo", "refs/heads/main");
  Git(peer(), {"branch", "feat"});
  apply(d, peerState());
  apply(d, peerState());
  EXPECT_EQ(Count(d.log(), "git observe: peer state differs; not applied (observe-only)"), 1u);
  EXPECT_NE(d.log().find("refs/heads/main(diverged)"), std::string::npos) << d.log();
  EXPECT_NE(d.log().find("refs/heads/feat(new)"), std::string::npos);
  EXPECT_EQ(rev(d.tree() / "repo", "refs/heads/main"), mine);
  EXPECT_FALSE(hasRef(d.tree() / "repo", "refs/heads/feat"));
  EXPECT_FALSE(Meta(d, "gitstate:r:repo").has_value());

  apply(d, peerState("other"));
  EXPECT_NE(d.log().find("git observe: would adopt repository from peer"), std::string::npos);
  EXPECT_FALSE(fs::exists(d.tree() / "other"));
}

}  // namespace
}  // namespace velbrook::engine
