#include "sync/internal/gitrepl/gitrepl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/process.h"

namespace velbrook::gitrepl {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / "vb-gitrepl-XXXXXX";
    ASSERT_NE(mkdtemp(root_.data()), nullptr);
    // Commits need an identity; nothing of the user's configuration may leak in.
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("GIT_AUTHOR_NAME", "T", 1);
    setenv("GIT_AUTHOR_EMAIL", "t@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "T", 1);
    setenv("GIT_COMMITTER_EMAIL", "t@example.com", 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs git in dir and returns its trimmed output; fails the test on error.
  std::string Git(const std::string& dir, std::vector<std::string> args, std::string input = "") {
    base::Command cmd;
    cmd.program = "git";
    cmd.args = std::move(args);
    cmd.dir = dir;
    base::RunOptions opts;
    opts.input = std::move(input);
    auto r = base::Run(base::Context::Background(), cmd, opts);
    EXPECT_TRUE(r.ok() && r->status.success())
        << "git " << cmd.args[0] << ": " << (r.ok() ? r->err : r.error().message());
    if (!r.ok()) return "";
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // A repository with one commit on main; "format" picks the object format.
  Repo NewRepo(const std::string& name, const std::string& format = "sha1") {
    std::string dir = root_ + "/" + name;
    fs::create_directories(dir);
    Git(dir, {"init", "-q", "-b", "main", "--object-format=" + format});
    WriteFile(dir + "/a.txt", "one\n");
    Git(dir, {"add", "a.txt"});
    Git(dir, {"commit", "-q", "-m", "first"});
    auto repo = Open(dir);
    EXPECT_TRUE(repo.ok()) << repo.error().message();
    return repo.ok() ? *repo : Repo{};
  }

  // Writes file, commits it and returns the new commit id.
  std::string Commit(const Repo& repo, const std::string& file, const std::string& content) {
    WriteFile(repo.Dir + "/" + file, content);
    Git(repo.Dir, {"add", file});
    Git(repo.Dir, {"commit", "-q", "-m", "change " + file});
    return Git(repo.Dir, {"rev-parse", "HEAD"});
  }

  std::string root_;
};

void SetAge(const std::string& path, std::chrono::system_clock::time_point now, int age_s) {
  WriteFile(path, "");
  auto t = now - seconds(age_s);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(GitTest, OpenInitAndDiscoveryStopsAtTheFolder) {
  Repo repo = NewRepo("r");
  EXPECT_EQ(repo.Dir, root_ + "/r");
  EXPECT_EQ(repo.GitDir, root_ + "/r/.git");
  EXPECT_TRUE(fs::path(repo.GitDir).is_absolute());

  // A folder inside the work tree has no repository of its own.
  fs::create_directories(root_ + "/r/sub");
  auto inner = Open(root_ + "/r/sub");
  ASSERT_FALSE(inner.ok());
  EXPECT_NE(inner.error().message().find("git rev-parse --git-dir: exit status 128: "),
            std::string::npos)
      << inner.error().message();

  fs::create_directories(root_ + "/fresh");
  auto fresh = Init(root_ + "/fresh");
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(fresh->GitDir, root_ + "/fresh/.git");
}

TEST_F(GitTest, ErrorTextCarriesArgsStatusAndGitMessage) {
  Repo repo = NewRepo("r");
  RunResult r = run(repo.Dir, {}, {"rev-parse", "--verify", "nope"});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(r.err, base::kProcessFailed));
  EXPECT_EQ(r.err.message(),
            "git rev-parse --verify nope: exit status 128: fatal: Needed a single revision");

  // Extra environment entries come last and win.
  RunResult env = run(repo.Dir, {"GIT_OPTIONAL_LOCKS=1"}, {"var", "GIT_AUTHOR_IDENT"});
  EXPECT_FALSE(env.err);
  EXPECT_EQ(env.out.back(), '\n');  // untrimmed
}

TEST_F(GitTest, LocksAndOperationMarkers) {
  Repo repo = NewRepo("r");
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string file;
    int age;
    bool locked;
    bool stale;
  } cases[] = {
      {"index.lock", 599, true, false},
      {"index.lock", 600, false, true},
      {"HEAD.lock", 10, true, false},
      {"shallow.lock", 3600, false, true},
      {"refs/heads/x.lock", 599, true, false},
      {"refs/heads/x.lock", 600, false, true},
      {"refs/tags/deep/y.lock", 1, true, false},
      {"refs/heads/not-a-lock", 1, false, false},
      {"other.lock", 1, false, false},  // not one of the fixed names
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.age));
    std::string path = repo.GitDir + "/" + c.file;
    SetAge(path, now, c.age);
    LockState s = repo.locks(now);
    EXPECT_EQ(s.locked, c.locked);
    EXPECT_EQ(s.stale, c.stale ? std::vector<std::string>{path} : std::vector<std::string>{});
    fs::remove(path);
  }
  EXPECT_FALSE(repo.Locked());
  EXPECT_TRUE(repo.StaleLocks().empty());

  EXPECT_EQ(repo.InProgress(), "");
  struct Marker {
    std::string name;
    std::string op;
  } markers[] = {
      {"BISECT_LOG", "bisect"},   {"REVERT_HEAD", "revert"},  {"CHERRY_PICK_HEAD", "cherry-pick"},
      {"rebase-apply", "rebase"}, {"rebase-merge", "rebase"}, {"MERGE_HEAD", "merge"}};
  // Added from last to first: each new one takes precedence over those before it.
  for (const Marker& m : markers) {
    if (m.name.rfind("rebase", 0) == 0) {
      fs::create_directories(repo.GitDir + "/" + m.name);
    } else {
      WriteFile(repo.GitDir + "/" + m.name, "");
    }
    EXPECT_EQ(repo.InProgress(), m.op) << m.name;
  }
}

TEST_F(GitTest, HeadFileCases) {
  Repo repo = NewRepo("r");
  const std::string id40(40, 'a'), id64(64, 'b');
  RefMap refs = {{"refs/heads/main", id40}};
  struct Case {
    std::string content;  // "<missing>" removes the file
    std::optional<HeadRef> want;
  } cases[] = {
      {"ref: refs/heads/main\n", HeadRef{"refs/heads/main", id40}},
      {"ref: refs/heads/new\n", HeadRef{"refs/heads/new", ""}},
      {"ref:   refs/heads/main  \n", HeadRef{"refs/heads/main", id40}},
      {"ref: refs/remotes/x\n", std::nullopt},
      {id64 + "\n", HeadRef{"", id64}},
      {id40, HeadRef{"", id40}},
      {std::string(41, 'c'), std::nullopt},
      {"abcd", std::nullopt},
      {"", std::nullopt},
      {"<missing>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    if (c.content == "<missing>") {
      fs::remove(repo.GitDir + "/HEAD");
    } else {
      WriteFile(repo.GitDir + "/HEAD", c.content);
    }
    std::optional<HeadRef> got = repo.HeadFromRefs(refs);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->ref, c.want->ref);
      EXPECT_EQ(got->id, c.want->id);
    }
  }
}

TEST_F(GitTest, RefsHeadTreeOfAndAncestry) {
  Repo repo = NewRepo("r");
  std::string first = Git(repo.Dir, {"rev-parse", "HEAD"});
  std::string second = Commit(repo, "b.txt", "two\n");
  Git(repo.Dir, {"tag", "v1", first});
  Git(repo.Dir, {"branch", "side", first});

  auto refs = repo.Refs();
  ASSERT_TRUE(refs.ok()) << refs.error().message();
  EXPECT_EQ(
      *refs,
      (RefMap{{"refs/heads/main", second}, {"refs/heads/side", first}, {"refs/tags/v1", first}}));

  HeadRef head = repo.Head();
  EXPECT_EQ(head.ref, "refs/heads/main");
  EXPECT_EQ(head.id, second);
  Git(repo.Dir, {"checkout", "-q", "--detach", first});
  head = repo.Head();
  EXPECT_EQ(head.ref, "");
  EXPECT_EQ(head.id, first);

  EXPECT_EQ(repo.TreeOf(second), Git(repo.Dir, {"rev-parse", second + "^{tree}"}));
  EXPECT_EQ(repo.TreeOf("no-such-rev"), "");

  EXPECT_TRUE(repo.IsAncestor(first, second));
  EXPECT_FALSE(repo.IsAncestor(second, first));
  EXPECT_FALSE(repo.IsAncestor("", second));
  EXPECT_FALSE(repo.IsAncestor(std::string(40, '1'), second));

  // A repository without commits: an unborn branch and no ids.
  fs::create_directories(root_ + "/empty");
  auto empty = Init(root_ + "/empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Head().id, "");
  EXPECT_TRUE(empty->Refs()->empty());
}

TEST_F(GitTest, StagedTreeLeavesTheIndexAloneAndNoTempFile) {
  Repo repo = NewRepo("r");
  std::string tmp = root_ + "/tmp";
  fs::create_directories(tmp);
  const char* old_tmp = getenv("TMPDIR");
  std::string saved = old_tmp ? old_tmp : "";
  setenv("TMPDIR", tmp.c_str(), 1);

  EXPECT_EQ(repo.StagedTree(), repo.TreeOf("HEAD"));
  WriteFile(repo.Dir + "/new.txt", "staged\n");
  Git(repo.Dir, {"add", "new.txt"});
  std::string index_before = ReadAll(repo.GitDir + "/index");
  std::string sig_before = repo.IndexSig();

  std::string tree = repo.StagedTree();
  ASSERT_EQ(tree.size(), 40u);
  EXPECT_NE(tree, repo.TreeOf("HEAD"));
  EXPECT_EQ(Git(repo.Dir, {"ls-tree", "--name-only", tree}), "a.txt\nnew.txt");
  EXPECT_EQ(ReadAll(repo.GitDir + "/index"), index_before);
  EXPECT_EQ(repo.IndexSig(), sig_before);
  EXPECT_FALSE(fs::exists(repo.GitDir + "/index.lock"));
  EXPECT_TRUE(fs::is_empty(tmp));

  fs::remove(repo.GitDir + "/index");
  EXPECT_EQ(repo.StagedTree(), "");
  EXPECT_EQ(repo.IndexSig(), "none");
  EXPECT_TRUE(fs::is_empty(tmp));
  if (old_tmp) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(GitTest, MissingWithThousandsOfIds) {
  Repo repo = NewRepo("r");
  // Several thousand real objects: blobs written straight into the store.
  std::string blobs;
  for (int i = 0; i < 3000; ++i) blobs += "blob " + std::to_string(i) + "\n";
  std::string dir = root_ + "/blobs";
  fs::create_directories(dir);
  std::string paths;
  for (int i = 0; i < 3000; ++i) {
    std::string p = dir + "/" + std::to_string(i);
    WriteFile(p, "content " + std::to_string(i));
    paths += p + "\n";
  }
  std::string out = Git(repo.Dir, {"hash-object", "-w", "--stdin-paths"}, paths);
  std::vector<std::string> present;
  for (size_t at = 0; at < out.size(); at += 41) present.push_back(out.substr(at, 40));
  ASSERT_EQ(present.size(), 3000u);
  EXPECT_TRUE(repo.Missing(present).empty());

  std::vector<std::string> mixed;
  std::set<std::string> absent;
  for (int i = 0; i < 3000; ++i) {
    mixed.push_back(present[i]);
    std::string fake = fmt::format("{:040x}", i + 1);
    mixed.push_back(fake);
    absent.insert(fake);
  }
  std::vector<std::string> missing = repo.Missing(mixed);
  EXPECT_EQ(std::set<std::string>(missing.begin(), missing.end()), absent);
  EXPECT_EQ(missing.size(), absent.size());
  EXPECT_TRUE(repo.Missing({}).empty());

  Repo broken{root_ + "/no-such-dir", root_ + "/no-such-dir/.git"};
  EXPECT_EQ(broken.Missing(present), present);
}

TEST_F(GitTest, UpdateAndDeleteRefCheckOldIds) {
  for (std::string format : {"sha1", "sha256"}) {
    SCOPED_TRACE(format);
    Repo repo = NewRepo("r-" + format, format);
    std::string c1 = Git(repo.Dir, {"rev-parse", "HEAD"});
    std::string c2 = Commit(repo, "a.txt", "changed\n");

    const std::string ref = "refs/heads/feature";
    EXPECT_FALSE(repo.UpdateRef(ref, c1, ""));  // created: must not exist yet
    EXPECT_TRUE(repo.UpdateRef(ref, c2, ""));   // exists now
    EXPECT_TRUE(repo.UpdateRef(ref, c2, c2));   // wrong old id
    EXPECT_FALSE(repo.UpdateRef(ref, c2, c1));
    EXPECT_FALSE(repo.UpdateRef(ref, c1, "*"));  // unconditional
    EXPECT_EQ((*repo.Refs())[ref], c1);

    EXPECT_TRUE(repo.DeleteRef(ref, c2));
    EXPECT_EQ(repo.Refs()->count(ref), 1u);
    EXPECT_FALSE(repo.DeleteRef(ref, c1));
    EXPECT_EQ(repo.Refs()->count(ref), 0u);

    EXPECT_FALSE(repo.DetachHead(c1));
    EXPECT_EQ(repo.Head().ref, "");
    EXPECT_FALSE(repo.SetSymbolicHead("refs/heads/main"));
    EXPECT_EQ(repo.Head().ref, "refs/heads/main");
    EXPECT_EQ(repo.Head().id, c2);
  }
}

TEST_F(GitTest, SetIndexToTreeAndReadTreeMerge) {
  Repo repo = NewRepo("r");
  std::string c1 = Git(repo.Dir, {"rev-parse", "HEAD"});
  std::string c2 = Commit(repo, "b.txt", "two\n");
  const std::string side = repo.GitDir + "/" + kSideIndex;

  // Failures leave neither the side file nor a changed index.
  std::string before = ReadAll(repo.GitDir + "/index");
  base::Error err = repo.SetIndexToTree(std::string(40, '9'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("git read-tree " + std::string(40, '9') + ": exit status 128: ", 0),
            0u)
      << err.message();
  EXPECT_FALSE(fs::exists(side));
  EXPECT_EQ(ReadAll(repo.GitDir + "/index"), before);

  // Another writer holding the index lock makes it fail rather than be overwritten.
  WriteFile(repo.GitDir + "/index.lock", "");
  EXPECT_TRUE(repo.SetIndexToTree(repo.TreeOf(c1)));
  EXPECT_FALSE(fs::exists(side));
  EXPECT_EQ(ReadAll(repo.GitDir + "/index"), before);
  fs::remove(repo.GitDir + "/index.lock");

  ASSERT_FALSE(repo.SetIndexToTree(repo.TreeOf(c1)));
  EXPECT_FALSE(fs::exists(side));
  EXPECT_FALSE(fs::exists(repo.GitDir + "/index.lock"));
  EXPECT_EQ(repo.StagedTree(), repo.TreeOf(c1));

  // Back to c2's index, then a two-tree merge moves index and work tree to c1.
  ASSERT_FALSE(repo.SetIndexToTree(repo.TreeOf(c2)));
  EXPECT_FALSE(repo.ReadTreeMerge(c2, c1));
  EXPECT_FALSE(fs::exists(repo.Dir + "/b.txt"));
  EXPECT_EQ(repo.StagedTree(), repo.TreeOf(c1));
}

TEST_F(GitTest, MissingTrackedCheckoutMissingAndWorktrees) {
  Repo repo = NewRepo("r");
  const std::vector<std::string> odd = {"with space.txt", "new\nline.txt", "dir/in dir.txt"};
  for (const std::string& name : odd) WriteFile(repo.Dir + "/" + name, name);
  Git(repo.Dir, {"add", "."});
  Git(repo.Dir, {"commit", "-q", "-m", "odd names"});
  EXPECT_TRUE(repo.MissingTracked().empty());

  for (const std::string& name : odd) fs::remove(repo.Dir + "/" + name);
  std::vector<std::string> missing = repo.MissingTracked();
  EXPECT_EQ(std::set<std::string>(missing.begin(), missing.end()),
            std::set<std::string>(odd.begin(), odd.end()));
  EXPECT_FALSE(repo.CheckoutMissing());
  EXPECT_TRUE(repo.MissingTracked().empty());
  EXPECT_EQ(ReadAll(repo.Dir + "/new\nline.txt"), "new\nline.txt");

  EXPECT_TRUE(repo.Worktrees().empty());
  Git(repo.Dir, {"worktree", "add", "-q", root_ + "/wt-b"});
  Git(repo.Dir, {"worktree", "add", "-q", root_ + "/wt-a"});
  EXPECT_EQ(repo.Worktrees(), (std::vector<std::string>{root_ + "/wt-a", root_ + "/wt-b"}));
}

TEST_F(GitTest, FetchWithoutRefspecsRunsNothing) {
  // Any git command in a folder that does not exist would fail.
  Repo nowhere{root_ + "/absent", root_ + "/absent/.git"};
  EXPECT_FALSE(nowhere.Fetch({}, {}));
  EXPECT_TRUE(nowhere.Fetch({}, {"refs/heads/main:refs/heads/main"}));
}

}  // namespace
}  // namespace velbrook::gitrepl
