// Git replication between real velbrook-syncd processes on 127.0.0.1 whose roots hold
// real repositories, checked with the real git and velbrook-sync: captures and their
// journal records, applying peer states (adoption, fast-forward, rewritten branches,
// HEAD, divergence), observe-only mode, stale lock reports, repository removal, and
// the object transfer over the session.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sync/cmd/velbrook-syncd/tests/fixture.h"

namespace velbrook::syncd::e2e {
namespace {

namespace fs = std::filesystem;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// git in dir with a fixed identity and no user or system configuration.
Ran Git(const std::string& dir, std::vector<std::string> args,
        std::optional<std::string> input = {}) {
  std::vector<std::string> all = {"-c", "init.defaultBranch=main", "-c",
                                  "advice.detachedHead=false"};
  all.insert(all.end(), args.begin(), args.end());
  return RunIn(dir, "git", all,
               {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_AUTHOR_NAME=e2e",
                "GIT_AUTHOR_EMAIL=e2e@example.com", "GIT_COMMITTER_NAME=e2e",
                "GIT_COMMITTER_EMAIL=e2e@example.com", "GIT_TERMINAL_PROMPT=0"},
               std::move(input));
}

// The trimmed output of a git command that must succeed.
std::string G(const std::string& dir, std::vector<std::string> args,
              std::optional<std::string> input = {}) {
  Ran r = Git(dir, args, std::move(input));
  std::string line;
  for (const auto& a : args) line += " " + a;
  EXPECT_EQ(r.code, 0) << "git" << line << " in " << dir << ": " << r.err;
  return Trim(r.out);
}

// The id a ref names, "" when it does not resolve (or there is no repository).
std::string Rev(const std::string& dir, const std::string& ref) {
  Ran r = Git(dir, {"rev-parse", "-q", "--verify", ref});
  return r.code == 0 ? Trim(r.out) : "";
}

std::string Refs(const std::string& dir, const std::string& prefix = "refs") {
  Ran r = Git(dir, {"for-each-ref", "--format=%(refname) %(objectname)", prefix});
  return r.code == 0 ? r.out : "(no repository)";
}

// A repository in dir with files committed on main.
void MakeRepo(const std::string& dir, const std::map<std::string, std::string>& files) {
  fs::create_directories(dir);
  G(dir, {"init", "-q"});
  for (const auto& [rel, content] : files) WriteFile(dir + "/" + rel, content);
  G(dir, {"-c", "core.looseCompression=0", "add", "-A"});
  G(dir, {"commit", "-q", "-m", "first"});
}

// A commit with tree and parent, not on any branch.
std::string CommitTree(const std::string& dir, const std::string& tree, const std::string& parent,
                       const std::string& msg) {
  return G(dir, {"commit-tree", tree, "-p", parent, "-m", msg});
}

// GIT records of the node's own journal for the repository still in the journal:
// compaction keeps only the newest record of a path, so this tells whether there was
// one at all.
int GitRecords(const Node& n, const std::string& rel) {
  std::string v = One(
      n, "SELECT count(*) FROM journal WHERE op = 3 AND origin = 'local' AND path = '" + rel + "'");
  return v.empty() ? -1 : std::stoi(v);
}

// Records the node journaled itself. Around git commands that change nothing but the
// repository's state, each one is a GIT record.
int64_t Journaled(Node& n) { return n.Metric("local_changes"); }

std::string Meta(const Node& n, const std::string& key) {
  return One(n, "SELECT value FROM meta WHERE key = '" + key + "'");
}

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// velbrook-sync with args against node's control socket.
Ran Cli(const Node& node, std::vector<std::string> args) {
  return RunClient(node, VELBROOK_SYNC_BIN, std::move(args));
}

// Open rows of `velbrook-sync conflicts` as path -> kind.
std::map<std::string, std::string> CliConflicts(const Node& n) {
  std::map<std::string, std::string> out;
  Ran r = Cli(n, {"conflicts"});
  auto list = base::Json::parse(r.out, nullptr, false);
  if (r.code != 0 || !list.is_array()) return out;
  for (const auto& c : list) out[c.value("path", "")] = c.value("kind", "");
  return out;
}

// Processes running `git upload-pack` for the git directory.
std::vector<pid_t> UploadPacks(const std::string& gitdir) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string cmdline = ReadFile(fmt::format("/proc/{}/cmdline", pid));
    if (Exited(static_cast<pid_t>(pid))) continue;
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find("upload-pack") != std::string::npos &&
        cmdline.find(gitdir) != std::string::npos) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return out;
}

class GitE2E : public ClusterTest {
 protected:
  GitE2E() { log_lines_ = 120; }

  static NodeOptions Apply() {
    NodeOptions o;
    o.extra = "git_apply = \"apply\"\n";
    return o;
  }

  // The node's copy of the repository reached the hub's HEAD, with a clean status.
  static bool Follows(const Node& n, const std::string& rel, const std::string& head) {
    const std::string dir = n.Path(rel);
    if (Rev(dir, "HEAD") != head) return false;
    Ran st = Git(dir, {"status", "--porcelain"});
    return st.code == 0 && st.out.empty();
  }

  // HEAD and the status of a repository, for failure messages.
  static std::string Shown(const Node& n, const std::string& rel) {
    const std::string dir = n.Path(rel);
    return "HEAD " + Rev(dir, "HEAD") + ", status\n" + Git(dir, {"status", "--porcelain"}).out;
  }

  // Both journals stop growing: two readings 2 s apart agree.
  bool Settles() {
    return WaitFor(
        [&] {
          auto read = [&] {
            std::vector<std::optional<uint64_t>> seqs;
            for (Node* n : c_->nodes()) seqs.push_back(n->Seq());
            return seqs;
          };
          auto before = read();
          std::this_thread::sleep_for(2s);
          return read() == before;
        },
        90s);
  }
};

TEST_F(GitE2E, CapturesJournalStateChangesOnceAndThePeerAdoptsTheRepositories) {
  c_->AddHub("hub", Apply());
  Node& e1 = c_->AddEdge("e1", Apply());
  // One repository in a top-level folder, one inside a folder of its own.
  const std::vector<std::string> repos = {"proj", "vendor/lib"};
  for (const auto& rel : repos) {
    MakeRepo(hub().Path(rel), {{"README", "readme of " + rel + "\n"},
                               {"src/main.c", "int main(void) { return 0; }\n"}});
  }
  Start();

  for (const auto& rel : repos) {
    const std::string head = Rev(hub().Path(rel), "HEAD");
    ASSERT_TRUE(WaitFor([&] { return Follows(e1, rel, head); }))
        << rel << " was not adopted: " << Shown(e1, rel);
    const std::string dir = e1.Path(rel);
    EXPECT_EQ(G(dir, {"symbolic-ref", "HEAD"}), "refs/heads/main") << rel;
    EXPECT_EQ(Refs(dir, "refs/heads"), Refs(hub().Path(rel), "refs/heads")) << rel;
    // The objects were transferred, not borrowed from the peer's store.
    EXPECT_FALSE(fs::exists(dir + "/.git/objects/info/alternates")) << rel;
    EXPECT_EQ(Git(dir, {"fsck", "--no-dangling"}).code, 0) << rel;
    EXPECT_EQ(ReadFile(dir + "/README"), "readme of " + rel + "\n");
    // The adopted state is not journaled back.
    EXPECT_EQ(GitRecords(e1, rel), 0) << rel;
  }
  EXPECT_GE(Count(e1.Log(), "adopting repository from peer"), repos.size());
  EXPECT_GE(Count(hub().Log(), "serving upload-pack"), repos.size());

  const std::string hp = hub().Path("proj");
  const std::string ep = e1.Path("proj");
  // Objects, a lock file, the worktree list and a rewritten but unchanged HEAD are no
  // new state.
  ASSERT_TRUE(Settles());
  const int64_t quiet = Journaled(hub());
  G(hp, {"hash-object", "-w", "--stdin"}, "a loose object\n");
  WriteFile(hp + "/.git/index.lock", "");
  fs::remove(hp + "/.git/index.lock");
  G(hp, {"worktree", "add", "-q", "--detach", c_->dir() + "/outside-worktree"});
  G(hp, {"symbolic-ref", "HEAD", "refs/heads/main"});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Journaled(hub()), quiet);

  // One atomic ref write, one record, and the peer has the ref.
  struct RefCase {
    std::string what;
    std::vector<std::string> git;
    std::string ref;
  };
  const std::vector<RefCase> cases = {
      {"branch", {"branch", "feature"}, "refs/heads/feature"},
      {"lightweight tag", {"tag", "v1"}, "refs/tags/v1"},
      {"annotated tag", {"tag", "-a", "-m", "release", "v2"}, "refs/tags/v2"},
      {"ref in a new folder",
       {"update-ref", "refs/heads/topic/one", "HEAD"},
       "refs/heads/topic/one"},
      {"ref in that folder",
       {"update-ref", "refs/heads/topic/two", "HEAD~0"},
       "refs/heads/topic/two"},
  };
  for (const RefCase& c : cases) {
    const int64_t before = Journaled(hub());
    G(hp, c.git);
    const std::string id = Rev(hp, c.ref);
    ASSERT_FALSE(id.empty()) << c.what;
    ASSERT_TRUE(WaitFor([&] { return Rev(ep, c.ref) == id; })) << c.what << " did not arrive";
    EXPECT_EQ(Journaled(hub()), before + 1) << c.what;
  }
  EXPECT_EQ(Git(ep, {"cat-file", "-t", "refs/tags/v2"}).out, "tag\n");

  // A commit on the current branch moves the peer's branch and work tree.
  const int64_t beforeCommit = Journaled(hub());
  WriteFile(hp + "/README", "second version\n");
  G(hp, {"commit", "-q", "-am", "second"});
  const std::string second = Rev(hp, "HEAD");
  ASSERT_TRUE(WaitFor([&] { return Follows(e1, "proj", second); })) << "commit did not arrive";
  EXPECT_EQ(ReadFile(ep + "/README"), "second version\n");
  EXPECT_GE(Journaled(hub()), beforeCommit + 2) << "the file and the state";

  // A burst of ref writes, each its own git process: a handful of captures.
  const int64_t beforeBurst = Journaled(hub());
  std::string script =
      "for i in $(seq 10 49); do git update-ref refs/heads/burst/b$i HEAD || exit 1; done";
  ASSERT_EQ(RunIn(hp, "/bin/sh", {"-c", script}, {}).code, 0);
  ASSERT_TRUE(WaitFor([&] { return Count(Refs(ep, "refs/heads/burst"), "\n") == 40; }))
      << Refs(ep, "refs/heads/burst");
  ASSERT_TRUE(Settles());
  const int64_t burst = Journaled(hub()) - beforeBurst;
  EXPECT_GE(burst, 1);
  EXPECT_LE(burst, 10) << "about one capture per ref write";

  // The applied states never came back as records of the edge.
  EXPECT_EQ(GitRecords(e1, "proj"), 0);
  EXPECT_EQ(GitRecords(e1, "vendor/lib"), 0);
}

TEST_F(GitE2E, AppliesPeerStatesByTheThreeWayRules) {
  c_->AddHub("hub", Apply());
  Node& e1 = c_->AddEdge("e1", Apply());
  const std::string hp = hub().Path("proj");
  const std::string ep = e1.Path("proj");
  MakeRepo(hp, {{"a.txt", "a0\n"}});
  const auto t0 = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  Start();
  ASSERT_TRUE(WaitFor([&] { return Follows(e1, "proj", Rev(hp, "HEAD")); })) << Shown(e1, "proj");

  // Fast-forward of the current branch moves the work tree.
  WriteFile(hp + "/a.txt", "a1\n");
  G(hp, {"commit", "-q", "-am", "c1"});
  const std::string c1 = Rev(hp, "HEAD");
  ASSERT_TRUE(WaitFor([&] { return Follows(e1, "proj", c1); })) << "fast-forward";
  EXPECT_EQ(ReadFile(ep + "/a.txt"), "a1\n");

  // A rewritten current branch: the old id is kept in a backup ref, the branch and the
  // work tree follow.
  WriteFile(hp + "/a.txt", "amended\n");
  G(hp, {"commit", "-q", "-a", "--amend", "-m", "c1 amended"});
  const std::string amended = Rev(hp, "HEAD");
  ASSERT_TRUE(WaitFor([&] { return Follows(e1, "proj", amended); })) << "force-push";
  EXPECT_EQ(ReadFile(ep + "/a.txt"), "amended\n");
  const std::string backups = Refs(ep, "refs/velbrook-sync/backups");
  // One line: "refs/velbrook-sync/backups/<secs>-<12 hex> <old id>".
  const std::string prefix = "refs/velbrook-sync/backups/";
  ASSERT_TRUE(backups.starts_with(prefix) && Count(backups, "\n") == 1) << backups;
  const size_t dash = backups.find('-', prefix.size());
  const size_t space = backups.find(' ');
  ASSERT_TRUE(dash != std::string::npos && space != std::string::npos && dash < space) << backups;
  const std::string secs = backups.substr(prefix.size(), dash - prefix.size());
  ASSERT_TRUE(!secs.empty() && Digits(secs)) << backups;
  EXPECT_GE(std::stoll(secs), t0);
  EXPECT_EQ(backups.substr(dash + 1, space - dash - 1), c1.substr(0, 12));
  EXPECT_EQ(backups.substr(space + 1), c1 + "\n");
  EXPECT_EQ(Refs(hp, "refs/velbrook-sync"), "") << "the backup stays where it was made";

  // HEAD switched to a new branch with a new file: branch created, HEAD and work tree
  // follow.
  G(hp, {"switch", "-q", "-c", "side"});
  WriteFile(hp + "/b.txt", "on side\n");
  G(hp, {"add", "b.txt"});
  G(hp, {"commit", "-q", "-m", "side"});
  const std::string side = Rev(hp, "HEAD");
  ASSERT_TRUE(WaitFor([&] {
    return Follows(e1, "proj", side) &&
           Git(ep, {"symbolic-ref", "HEAD"}).out == "refs/heads/side\n";
  })) << "HEAD switch";
  EXPECT_EQ(ReadFile(ep + "/b.txt"), "on side\n");
  EXPECT_EQ(Rev(ep, "refs/heads/main"), amended);

  // Divergence: both sides agree on div, then each moves it to a commit of its own.
  G(hp, {"branch", "div"});
  const std::string agreedKey = "gitagreed:code:proj";
  ASSERT_TRUE(WaitFor([&] {
    return Rev(ep, "refs/heads/div") == side &&
           Meta(hub(), agreedKey).find("\"refs/heads/div\"") != std::string::npos;
  })) << "div was not agreed";
  const int64_t edgeRecords = Journaled(e1);
  hub().Pause();
  const std::string mine = CommitTree(ep, side + "^{tree}", side, "edge side");
  G(ep, {"update-ref", "refs/heads/div", mine});
  ASSERT_TRUE(WaitFor([&] { return Journaled(e1) > edgeRecords; }));
  const std::string theirs = CommitTree(hp, side + "^{tree}", side, "hub side");
  G(hp, {"update-ref", "refs/heads/div", theirs});
  hub().Resume();

  const std::string path = "proj:refs/heads/div";
  for (Node* n : {&hub(), &e1}) {
    ASSERT_TRUE(WaitFor([&] { return CliConflicts(*n).count(path) == 1; }, 60s))
        << n->name() << " shows no conflict on " << path;
    auto rows = CliConflicts(*n);
    EXPECT_EQ(rows[path], "git-branch") << n->name();
  }
  // Settling: no endless exchange of states.
  ASSERT_TRUE(Settles());
  EXPECT_EQ(Rev(hp, "refs/heads/div"), theirs) << "the hub's branch moved";
  EXPECT_EQ(Rev(ep, "refs/heads/div"), mine) << "the edge's branch moved";
  EXPECT_EQ(One(hub(), "SELECT count(*) FROM conflicts WHERE path = '" + path + "'"), "1");
  EXPECT_EQ(One(e1, "SELECT count(*) FROM conflicts WHERE path = '" + path + "'"), "1");

  // The edge takes the hub's commit: the hub sees equal ids and resolves; the next state
  // of the hub resolves the edge's row.
  G(ep, {"update-ref", "refs/heads/div", theirs});
  EXPECT_TRUE(WaitFor([&] { return Outcome(hub(), path) == "resolved/converged"; }, 60s))
      << Outcome(hub(), path);
  G(hp, {"tag", "after-divergence"});
  EXPECT_TRUE(WaitFor([&] { return Outcome(e1, path) == "resolved/converged"; }, 60s))
      << Outcome(e1, path);
  EXPECT_TRUE(CliConflicts(hub()).empty());
  EXPECT_TRUE(CliConflicts(e1).empty());
  EXPECT_TRUE(Settles());
}

TEST_F(GitE2E, ObserveOnlyLeavesRepositoriesAloneAndStaleLocksAreReported) {
  c_->AddHub("hub");
  NodeOptions other;
  other.extra = "git_apply = \"yes\"\n";
  Node& e1 = c_->AddEdge("e1");
  Node& e2 = c_->AddEdge("e2", other);
  const std::string hp = hub().Path("proj");
  MakeRepo(hp, {{"a.txt", "a\n"}});
  for (Node* e : {&e1, &e2}) {
    fs::create_directories(e->root());
    G(e->root(), {"clone", "-q", hp, e->Path("proj")});
  }
  // A repository with a lock file left 700 s ago by a process that died.
  const std::string sp = hub().Path("stuck");
  MakeRepo(sp, {{"s.txt", "s\n"}});
  const std::string stale = sp + "/.git/index.lock";
  WriteFile(stale, "");
  struct timeval old[2];
  ::gettimeofday(&old[0], nullptr);
  old[0].tv_sec -= 700;
  old[1] = old[0];
  ASSERT_EQ(::utimes(stale.c_str(), old), 0);
  Start();

  // Stale locks: absolute repository path to absolute lock paths.
  ASSERT_TRUE(
      WaitFor([&] { return Cli(hub(), {"stale-locks"}).out.find(stale) != std::string::npos; }));
  Ran r = Cli(hub(), {"stale-locks"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto report = base::Json::parse(r.out, nullptr, false);
  base::Json want = {{sp, {stale}}};
  EXPECT_EQ(report, want) << r.out;
  Ran none = Cli(e1, {"stale-locks"});
  EXPECT_EQ(base::Json::parse(none.out, nullptr, false), base::Json::object()) << none.out;

  // A fresh lock holds the next capture back until it goes.
  ASSERT_TRUE(Settles());
  const int64_t unlocked = Journaled(hub());
  const std::string fresh = sp + "/.git/HEAD.lock";
  WriteFile(fresh, "");
  G(sp, {"update-ref", "refs/heads/while-locked", "HEAD"});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Journaled(hub()), unlocked) << "captured while locked";
  fs::remove(fresh);
  EXPECT_TRUE(WaitFor([&] { return Journaled(hub()) == unlocked + 1; }, 90s));
  // The warning came with the first capture that found the lock, not with each one.
  EXPECT_EQ(Count(hub().Log(), "stale git lock left by a process that died"), 1u);

  // A new state of the hub: each observing edge logs it once and changes nothing.
  std::map<Node*, std::string> before;
  for (Node* e : {&e1, &e2})
    before[e] = Refs(e->Path("proj")) + G(e->Path("proj"), {"symbolic-ref", "HEAD"});
  const int64_t quiet = Journaled(hub());
  WriteFile(hp + "/a.txt", "b\n");
  G(hp, {"commit", "-q", "-am", "second"});
  G(hp, {"branch", "extra"});
  const std::string line = "git observe: peer state differs; not applied (observe-only)";
  for (Node* e : {&e1, &e2}) {
    EXPECT_TRUE(WaitFor([&] { return Count(e->Log(), line) >= 1; }, 60s)) << e->name();
  }
  ASSERT_TRUE(Settles());
  for (Node* e : {&e1, &e2}) {
    const std::string ep = e->Path("proj");
    EXPECT_EQ(Refs(ep) + G(ep, {"symbolic-ref", "HEAD"}), before[e]) << e->name();
    EXPECT_TRUE(Rev(ep, "refs/heads/extra").empty()) << e->name();
    EXPECT_FALSE(fs::exists(e->Path("stuck/.git"))) << e->name() << " adopted a repository";
  }
  // The commit and the branch may come as one state or two.
  EXPECT_GE(Count(e1.Log(), line), 1u);
  EXPECT_LE(Count(e1.Log(), line), static_cast<size_t>(Journaled(hub()) - quiet));
}

TEST_F(GitE2E, ARemovedRepositoryIsBundledAndDeletedOnThePeer) {
  c_->AddHub("hub", Apply());
  Node& e1 = c_->AddEdge("e1", Apply());
  MakeRepo(hub().Path("gone/repo"), {{"r.txt", "r\n"}});
  fs::create_directories(hub().Path("gone/empty"));
  G(hub().Path("gone/empty"), {"init", "-q"});
  Start();
  const std::string head = Rev(hub().Path("gone/repo"), "HEAD");
  ASSERT_TRUE(WaitFor([&] { return Follows(e1, "gone/repo", head); }));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(e1.Path("gone/empty/.git")); }));
  ASSERT_TRUE(Settles());

  fs::remove_all(hub().Path("gone"));
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(e1.Path("gone")); })) << "not deleted on the edge";
  EXPECT_TRUE(WaitFor([&] {
    return Meta(e1, "gitstate:code:gone/repo") == "removed" &&
           Meta(e1, "gitstate:code:gone/empty") == "removed";
  })) << Meta(e1, "gitstate:code:gone/repo")
      << " / " << Meta(e1, "gitstate:code:gone/empty");
  ASSERT_TRUE(Settles());
  // No removal echoes back from the edge.
  EXPECT_EQ(GitRecords(e1, "gone/repo"), 0);
  EXPECT_EQ(GitRecords(e1, "gone/empty"), 0);

  // The repository with refs left its history in a bundle; the empty one left none.
  std::vector<std::string> bundles;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(e1.state() + "/versions/bundles", ec)) {
    bundles.push_back(f.path().filename().string());
  }
  std::string listed;
  for (const auto& b : bundles) listed += b + " ";
  ASSERT_EQ(bundles.size(), 1u) << listed;
  const std::string& b = bundles[0];
  EXPECT_TRUE(b.starts_with("gone_repo-") && b.ends_with(".bundle") &&
              Digits(b.substr(10, b.size() - 17)) && b.size() - 17 >= 16)
      << b;
  Ran heads =
      Git(c_->dir(), {"bundle", "list-heads", e1.state() + "/versions/bundles/" + bundles[0]});
  EXPECT_NE(heads.out.find(head + " refs/heads/main"), std::string::npos) << heads.out << heads.err;
}

TEST_F(GitE2E, FetchesThroughAShortSocketPathAndAnOddlyNamedBinary) {
  c_->AddHub("hub", Apply());
  NodeOptions longState = Apply();
  longState.state_dir = c_->dir() + "/e1/" + std::string(90, 's');
  NodeOptions oddBinary = Apply();
  const std::string odd = c_->dir() + "/it's a dir";
  fs::create_directories(odd);
  oddBinary.program = odd + "/velbrook-syncd";
  fs::copy_file(VELBROOK_SYNCD, oddBinary.program);
  ::chmod(oddBinary.program.c_str(), 0755);
  Node& e1 = c_->AddEdge("e1", longState);
  Node& e2 = c_->AddEdge("e2", oddBinary);
  MakeRepo(hub().Path("proj"), {{"a.txt", "a\n"}});
  Start();

  const std::string wanted = longState.state_dir + "/git-bridge.sock";
  ASSERT_GE(wanted.size(), 97u);
  const std::string sock = fmt::format("/tmp/vlsync-git-{}.sock", HexOf(wanted).substr(0, 12));
  struct stat st;
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0) << sock;
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(wanted));

  const std::string head = Rev(hub().Path("proj"), "HEAD");
  for (Node* e : {&e1, &e2}) {
    EXPECT_TRUE(WaitFor([&] { return Follows(*e, "proj", head); }))
        << e->name() << " did not fetch";
    EXPECT_EQ(Count(e->Log(), "git fetch from peer failed"), 0u) << e->name();
  }
  for (const auto& [name, code] : c_->StopAll()) EXPECT_EQ(code, 0) << name;
  EXPECT_FALSE(fs::exists(sock)) << "the socket outlived its daemon";
}

TEST_F(GitE2E, KillingEitherSideDuringALargeFetchEndsTheUploadPack) {
  c_->AddHub("hub", Apply());
  Node& e1 = c_->AddEdge("e1", Apply());
  // Large history the edge must fetch; the work tree itself stays small, so the files
  // of the sync do not compete with the fetch.
  const std::string hp = hub().Path("big");
  std::map<std::string, std::string> blobs;
  for (int i = 0; i < 4; ++i) blobs[fmt::format("blob{}.bin", i)] = Random(12 << 20, i + 1);
  MakeRepo(hp, blobs);
  for (const auto& [name, content] : blobs) G(hp, {"rm", "-q", name});
  WriteFile(hp + "/small.txt", "small\n");
  G(hp, {"add", "small.txt"});
  G(hp, {"commit", "-q", "-m", "drop the blobs"});
  const std::string head = Rev(hp, "HEAD");
  const std::string gitdir = hp + "/.git";
  Start();

  // The fetching side goes: the serving daemon ends the upload-pack of that session.
  ASSERT_TRUE(WaitFor([&] { return !UploadPacks(gitdir).empty(); }, 60s))
      << "no upload-pack seen for the fetch";
  e1.Kill();
  EXPECT_TRUE(WaitFor([&] { return UploadPacks(gitdir).empty(); }, 30s))
      << "upload-pack outlived the session it served";
  EXPECT_TRUE(hub().Status().ok()) << "the serving daemon went down with the session";

  // The serving side goes: its upload-pack ends, the fetch fails and is retried.
  ASSERT_FALSE(e1.Start());
  ASSERT_TRUE(c_->WaitConnected());
  ASSERT_TRUE(WaitFor([&] { return !UploadPacks(gitdir).empty(); }, 60s))
      << "no upload-pack seen for the second fetch";
  hub().Kill();
  EXPECT_TRUE(WaitFor([&] { return UploadPacks(gitdir).empty(); }, 30s))
      << "upload-pack outlived its daemon";
  EXPECT_TRUE(
      WaitFor([&] { return Count(e1.Log(), "git fetch from peer failed; will retry") > 0; }, 60s));

  ASSERT_FALSE(hub().Start());
  ASSERT_TRUE(c_->WaitConnected());
  ASSERT_TRUE(WaitFor([&] { return Follows(e1, "big", head); }))
      << "the fetch did not complete: " << Shown(e1, "big");
  EXPECT_EQ(Git(e1.Path("big"), {"cat-file", "-e", "HEAD~1:blob3.bin"}).code, 0);
  EXPECT_EQ(Rev(hp, "HEAD"), head) << "the hub's repository changed";
  EXPECT_EQ(Refs(hp), "refs/heads/main " + head + "\n");
}

}  // namespace
}  // namespace velbrook::syncd::e2e
