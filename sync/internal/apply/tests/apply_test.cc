#include "sync/internal/apply/apply.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"

namespace velbrook::apply {
namespace {

namespace fs = std::filesystem;

// A tree as "path" -> "file <mode> <content>", "dir <mode>" or "link <target>".
using Tree = std::map<std::string, std::string>;

Tree Snapshot(const fs::path& top) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(top).string();
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    char mode[8];
    snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = std::string("dir ") + mode;
    } else {
      out[rel] = std::string("file ") + mode + " " + base::ReadFile(it->path()).value_or("");
    }
  }
  return out;
}

// Builds a tree in Snapshot's notation, parents listed before children.
void Build(const fs::path& top, const Tree& tree) {
  for (const auto& [rel, entry] : tree) {
    fs::path p = top / rel;
    std::string kind = entry.substr(0, entry.find(' '));
    std::string rest = entry.substr(entry.find(' ') + 1);
    if (kind == "link") {
      fs::create_symlink(rest, p);
    } else if (kind == "dir") {
      fs::create_directory(p);
      chmod(p.c_str(), static_cast<mode_t>(std::stoi(rest, nullptr, 8)));
    } else {
      std::string mode = rest.substr(0, rest.find(' '));
      std::string content =
          rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
      std::ofstream(p, std::ios::binary) << content;
      chmod(p.c_str(), static_cast<mode_t>(std::stoi(mode, nullptr, 8)));
    }
  }
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "apply_test.XXXXXX").string();
    top_ = mkdtemp(tmpl.data());
    root_ = top_ / "root";
    outside_ = top_ / "outside";
    fs::create_directory(root_);
    Build(top_, {{"outside", "dir 755"}, {"outside/secret", "file 600 outside data"}});
    // Modes must come out exact whatever the umask.
    old_umask_ = umask(0077);
  }
  void TearDown() override {
    umask(old_umask_);
    fs::remove_all(top_);
  }

  // A root of mode 0755 holding only setup.
  void ResetRoot(const Tree& setup) {
    fs::remove_all(root_);
    fs::create_directory(root_);
    chmod(root_.c_str(), 0755);
    Build(root_, setup);
  }

  fs::path top_, root_, outside_;
  mode_t old_umask_ = 0;
};

// Stands for "some error" where the cause is the operating system's.
const base::Error kAnyError = base::Error::New("any error");

base::Error Err(const base::Result<int64_t>& r) { return r.ok() ? base::Error() : r.error(); }

// The table's actions, one Writer call each.
using Action = std::function<base::Error(Writer&)>;

Action WriteOf(std::string rel, std::string content, bool executable = false) {
  return [=](Writer& w) { return Err(w.WriteFile(rel, content, executable, 0)); };
}
Action SymlinkOf(std::string rel, std::string target) {
  return [=](Writer& w) { return w.Symlink(rel, target); };
}
Action MkdirOf(std::string rel) {
  return [=](Writer& w) { return w.Mkdir(rel); };
}
Action RemoveOf(std::string rel) {
  return [=](Writer& w) { return w.Remove(rel); };
}
Action RenameOf(std::string from, std::string to, Replace replace = Replace::kNever) {
  return [=](Writer& w) { return w.Rename(from, to, replace); };
}
// Chmod reports nothing; its effect is judged by the tree alone.
Action ChmodOf(std::string rel, bool executable) {
  return [=](Writer& w) {
    w.Chmod(rel, executable);
    return base::Error();
  };
}

TEST_F(WriterTest, Table) {
  struct Case {
    const char* name;
    Tree setup;
    Action action;
    const base::Error* err;  // null: success
    Tree want;               // the root afterwards; on error, unchanged from setup
  };
  const std::string big(100000, 'b');
  const std::vector<Case> cases = {
      {"write new file", {}, WriteOf("f", "hi"), nullptr, {{"f", "file 644 hi"}}},
      {"write executable", {}, WriteOf("x", "#!", true), nullptr, {{"x", "file 755 #!"}}},
      {"write replaces file",
       {{"f", "file 600 old"}},
       WriteOf("f", "new", true),
       nullptr,
       {{"f", "file 755 new"}}},
      {"write large", {}, WriteOf("big", big), nullptr, {{"big", "file 644 " + big}}},
      {"write onto directory",
       {{"d", "dir 755"},
        {"d/e", "dir 700"},
        {"d/e/f", "file 644 x"},
        {"d/l", "link ../../outside"}},
       WriteOf("d", "file"),
       nullptr,
       {{"d", "file 644 file"}}},
      {"write onto link",
       {{"l", "link ../outside/secret"}},
       WriteOf("l", "mine"),
       nullptr,
       {{"l", "file 644 mine"}}},
      {"write creates parents",
       {},
       WriteOf("a/b/c/f", "x"),
       nullptr,
       {{"a", "dir 755"}, {"a/b", "dir 755"}, {"a/b/c", "dir 755"}, {"a/b/c/f", "file 644 x"}}},
      {"write cleans path",
       {},
       WriteOf("a/./b/../f", "x"),
       nullptr,
       {{"a", "dir 755"}, {"a/f", "file 644 x"}}},
      {"write through link",
       {{"l", "link ../outside"}},
       WriteOf("l/secret", "pwned"),
       &kThroughSymlink,
       {}},
      {"write through deeper link",
       {{"a", "dir 755"}, {"a/l", "link ../../outside"}},
       WriteOf("a/l/new/f", "pwned"),
       &kThroughSymlink,
       {}},
      {"write under file", {{"a", "file 644 x"}}, WriteOf("a/f", "p"), &kAnyError, {}},

      {"symlink onto file",
       {{"f", "file 644 x"}},
       SymlinkOf("f", "target"),
       nullptr,
       {{"f", "link target"}}},
      {"symlink onto directory",
       {{"d", "dir 755"}, {"d/x", "file 644 x"}},
       SymlinkOf("d", "t"),
       nullptr,
       {{"d", "link t"}}},
      {"symlink onto link",
       {{"l", "link old"}},
       SymlinkOf("l", "new"),
       nullptr,
       {{"l", "link new"}}},
      {"symlink creates parents",
       {},
       SymlinkOf("a/l", "../x"),
       nullptr,
       {{"a", "dir 755"}, {"a/l", "link ../x"}}},
      {"symlink through link",
       {{"l", "link ../outside"}},
       SymlinkOf("l/secret", "x"),
       &kThroughSymlink,
       {}},

      {"mkdir onto file", {{"f", "file 644 x"}}, MkdirOf("f"), nullptr, {{"f", "dir 755"}}},
      {"mkdir onto link", {{"l", "link ../outside"}}, MkdirOf("l"), nullptr, {{"l", "dir 755"}}},
      {"mkdir parents", {}, MkdirOf("a/b"), nullptr, {{"a", "dir 755"}, {"a/b", "dir 755"}}},
      {"mkdir existing",
       {{"d", "dir 700"}, {"d/f", "file 644 x"}},
       MkdirOf("d"),
       nullptr,
       {{"d", "dir 700"}, {"d/f", "file 644 x"}}},
      {"mkdir dot", {{"f", "file 644 x"}}, MkdirOf("."), nullptr, {{"f", "file 644 x"}}},
      {"mkdir empty", {}, MkdirOf(""), nullptr, {}},
      {"mkdir through link", {{"l", "link ../outside"}}, MkdirOf("l/d"), &kThroughSymlink, {}},

      {"remove file",
       {{"f", "file 644 x"}, {"g", "file 644 y"}},
       RemoveOf("f"),
       nullptr,
       {{"g", "file 644 y"}}},
      {"remove tree",
       {{"d", "dir 755"}, {"d/e", "dir 700"}, {"d/e/f", "file 400 x"}},
       RemoveOf("d"),
       nullptr,
       {}},
      {"remove missing", {}, RemoveOf("nothing"), nullptr, {}},
      {"remove missing parent", {}, RemoveOf("no/such/f"), nullptr, {}},
      {"remove under file", {{"f", "file 644 x"}}, RemoveOf("f/g"), nullptr, {{"f", "file 644 x"}}},
      {"remove link to directory", {{"l", "link ../outside"}}, RemoveOf("l"), nullptr, {}},
      {"remove tree holding link",
       {{"d", "dir 755"}, {"d/l", "link ../../outside"}},
       RemoveOf("d"),
       nullptr,
       {}},
      {"remove through link",
       {{"l", "link ../outside"}},
       RemoveOf("l/secret"),
       &kThroughSymlink,
       {}},

      {"rename file",
       {{"a", "file 644 x"}},
       RenameOf("a", "b/c"),
       nullptr,
       {{"b", "dir 755"}, {"b/c", "file 644 x"}}},
      {"rename link",
       {{"l", "link ../outside"}},
       RenameOf("l", "m"),
       nullptr,
       {{"m", "link ../outside"}}},
      {"rename onto a file",
       {{"a", "file 644 x"}, {"b", "file 644 y"}},
       RenameOf("a", "b"),
       &kDestinationExists,
       {}},
      {"rename over a checked file",
       {{"a", "file 644 x"}, {"b", "file 644 y"}},
       RenameOf("a", "b", Replace::kChecked),
       nullptr,
       {{"b", "file 644 x"}}},
      {"rename missing", {}, RenameOf("a", "b"), &kNotExist, {}},
      {"rename missing parent", {}, RenameOf("x/a", "b"), &kNotExist, {}},
      {"rename from through link",
       {{"l", "link ../outside"}},
       RenameOf("l/secret", "x"),
       &kThroughSymlink,
       {}},
      {"rename to through link",
       {{"f", "file 644 x"}, {"l", "link ../outside"}},
       RenameOf("f", "l/f"),
       &kThroughSymlink,
       {}},

      {"chmod executable",
       {{"f", "file 600 x"}},
       ChmodOf("f", true),
       nullptr,
       {{"f", "file 755 x"}}},
      {"chmod plain", {{"f", "file 755 x"}}, ChmodOf("f", false), nullptr, {{"f", "file 644 x"}}},
      {"chmod on link",
       {{"l", "link ../outside/secret"}},
       ChmodOf("l", true),
       nullptr,
       {{"l", "link ../outside/secret"}}},
      {"chmod through link",
       {{"l", "link ../outside"}},
       ChmodOf("l/secret", true),
       nullptr,
       {{"l", "link ../outside"}}},
      {"chmod root", {}, ChmodOf(".", false), nullptr, {}},
  };

  const Tree outside = Snapshot(outside_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRoot(c.setup);
    Writer w(root_.string());
    base::Error err = c.action(w);
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(Snapshot(root_), c.want);
    } else {
      ASSERT_TRUE(err);
      if (c.err != &kAnyError) {
        EXPECT_TRUE(base::Is(err, *c.err)) << err.message();
      }
      EXPECT_EQ(Snapshot(root_), c.setup);
    }
    EXPECT_EQ(Snapshot(outside_), outside);
    struct stat st;
    ASSERT_EQ(stat(root_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

// Every mutating call refuses a path that leaves the root, names the root or holds
// NUL, and touches nothing.
TEST_F(WriterTest, BadPathsChangeNothing) {
  Build(root_, {{"f", "file 644 x"}, {"d", "dir 755"}, {"l", "link ../outside"}});
  const Tree before = Snapshot(root_);
  const Tree outside = Snapshot(outside_);
  Writer w(root_.string());

  using Op = std::function<base::Error(Writer&, const std::string&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"WriteFile",
       [](Writer& w, const std::string& rel) { return Err(w.WriteFile(rel, "p", false, 0)); }},
      {"WriteFileFrom",
       [](Writer& w, const std::string& rel) {
         auto staged = w.StageTemp("d/x");
         if (!staged.ok()) return staged.error();
         return Err(w.WriteFileFrom(rel, staged->path(), false, 0));
       }},
      {"StageTemp",
       [](Writer& w, const std::string& rel) {
         auto r = w.StageTemp(rel);
         return r.ok() ? base::Error() : r.error();
       }},
      {"Symlink", [](Writer& w, const std::string& rel) { return w.Symlink(rel, "t"); }},
      {"Remove", [](Writer& w, const std::string& rel) { return w.Remove(rel); }},
      {"Rename from", [](Writer& w, const std::string& rel) { return w.Rename(rel, "g"); }},
      {"Rename to", [](Writer& w, const std::string& rel) { return w.Rename("f", rel); }},
      {"Mkdir", [](Writer& w, const std::string& rel) { return w.Mkdir(rel); }},
  };
  const std::vector<std::pair<std::string, const base::Error*>> paths = {
      {(outside_ / "secret").string(), &kOutsideRoot},
      {"../outside/secret", &kOutsideRoot},
      {"d/../../outside/secret", &kOutsideRoot},
      {"", &kRootPath},
      {".", &kRootPath},
      {"d/..", &kRootPath},
      {std::string("f\0x", 3), &kInvalidPath},
  };
  for (const auto& [op_name, op] : ops) {
    for (const auto& [rel, want] : paths) {
      SCOPED_TRACE(op_name + " " + rel);
      base::Error err = op(w, rel);
      if (op_name == "Mkdir" && want == &kRootPath) {
        EXPECT_FALSE(err) << err.message();  // the root exists already
      } else {
        ASSERT_TRUE(err);
        EXPECT_TRUE(base::Is(err, *want)) << err.message();
      }
      w.Chmod(rel, false);
      EXPECT_EQ(Snapshot(root_), before);
      EXPECT_EQ(Snapshot(outside_), outside);
    }
  }
}

int64_t LstatMtime(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

TEST_F(WriterTest, ModificationTimes) {
  Writer w(root_.string());
  const int64_t before = static_cast<int64_t>(time(nullptr) - 2) * 1000000000;
  auto now = w.WriteFile("now", "x", false, 0);
  ASSERT_TRUE(now.ok()) << now.error().message();
  EXPECT_EQ(*now, LstatMtime(root_ / "now"));
  EXPECT_GE(*now, before);

  const int64_t set = 1700000000123456789;
  auto given = w.WriteFile("given", "x", false, set);
  ASSERT_TRUE(given.ok()) << given.error().message();
  EXPECT_EQ(*given, set);
  EXPECT_EQ(LstatMtime(root_ / "given"), set);

  auto negative = w.WriteFile("negative", "x", false, -5);
  ASSERT_TRUE(negative.ok());
  EXPECT_GE(*negative, before);
}

TEST_F(WriterTest, StageTempAndWriteFileFrom) {
  Build(root_,
        {{"a", "dir 755"}, {"a/b", "dir 755"}, {"a/b/f", "dir 755"}, {"a/b/f/x", "file 644 x"}});
  Writer w(root_.string());
  auto staged = w.StageTemp("a/b/f");
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_EQ(fs::path(staged->path()).parent_path(), root_ / "a" / "b");
  EXPECT_TRUE(staged->name().starts_with(kTempPrefix));
  ASSERT_EQ(write(staged->fd(), "fetched", 7), 7);
  ASSERT_FALSE(staged->Close());

  const int64_t set = 1600000000000000001;
  auto mtime = w.WriteFileFrom("a/b/f", staged->path(), true, set);
  ASSERT_TRUE(mtime.ok()) << mtime.error().message();
  EXPECT_EQ(*mtime, set);
  EXPECT_EQ(Snapshot(root_),
            (Tree{{"a", "dir 755"}, {"a/b", "dir 755"}, {"a/b/f", "file 755 fetched"}}));

  // Parents are created; a failed move leaves the staged file to its owner, who
  // removes it by dropping it.
  Build(top_, {{"root/l", "link ../outside"}});
  {
    auto second = w.StageTemp("new/dir/g");
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(fs::path(second->path()).parent_path(), root_ / "new" / "dir");
    auto failed = w.WriteFileFrom("l/g", second->path(), false, 0);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(base::Is(failed.error(), kThroughSymlink)) << failed.error().message();
    EXPECT_TRUE(fs::exists(second->path()));
  }
  EXPECT_TRUE(fs::is_empty(root_ / "new" / "dir"));

  for (const char* bad : {"", ".", "../x", "l/x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(w.StageTemp(bad).ok());
  }
  EXPECT_EQ(Snapshot(outside_).size(), 1u);
}

// Files staged as a group share the folders they open. A folder removed after the group
// opened it is made again for the group's next file; one replaced by a link meanwhile
// is never followed, whether the group has it open or not.
TEST_F(WriterTest, StagedGroupSharesItsFolders) {
  Writer w(root_.string());
  Folders folders(w.resolver());
  auto stage = [&](const std::string& rel, const std::string& content) -> base::Error {
    auto tmp = w.StageFile(rel, content, false, 0, &folders);
    if (!tmp.ok()) return tmp.error();
    return Err(w.Place(rel, *tmp));
  };
  ASSERT_FALSE(stage("d/e/a", "a"));
  ASSERT_FALSE(stage("d/e/b", "b"));
  fs::remove_all(root_ / "d");
  ASSERT_FALSE(stage("d/e/c", "c"));
  EXPECT_EQ(Snapshot(root_), (Tree{{"d", "dir 755"}, {"d/e", "dir 755"}, {"d/e/c", "file 644 c"}}));

  fs::remove_all(root_ / "d");
  Build(root_, {{"d", "link ../outside"}});
  auto through = w.StageFile("d/e/x", "x", false, 0, &folders);
  ASSERT_FALSE(through.ok());
  EXPECT_TRUE(base::Is(through.error(), kThroughSymlink)) << through.error().message();
  EXPECT_EQ(Snapshot(outside_).size(), 1u);
}

TEST_F(WriterTest, RootGivenThroughLink) {
  fs::create_directory_symlink(root_, top_ / "rootlink");
  Writer w((top_ / "rootlink").string());
  ASSERT_TRUE(w.WriteFile("d/f", "x", false, 0).ok());
  EXPECT_EQ(Snapshot(root_), (Tree{{"d", "dir 755"}, {"d/f", "file 644 x"}}));
}

// Runs fn in a child process, as an unprivileged user when this process is root
// (root ignores directory permissions); returns fn's exit status.
int RunInChild(const fs::path& top, const std::function<int()>& fn, bool unprivileged) {
  const uid_t nobody = 65534;
  if (unprivileged && geteuid() == 0) {
    for (auto& e : fs::recursive_directory_iterator(top)) lchown(e.path().c_str(), nobody, nobody);
    lchown(top.c_str(), nobody, nobody);
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (unprivileged && geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(99);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(WriterTest, FailuresLeaveNoTempAndTargetUnchanged) {
  chmod(top_.c_str(), 0755);
  struct Case {
    const char* name;
    Tree setup;
    bool read_only_parent;  // else: file size limit below the content
    std::function<bool(Writer&)> fails;
  };
  const std::string big(64 * 1024, 'n');
  const std::vector<Case> cases = {
      {"write into read-only parent",
       {{"ro", "dir 755"}, {"ro/f", "file 644 old"}},
       true,
       [](Writer& w) { return !w.WriteFile("ro/f", "new", false, 0).ok(); }},
      {"symlink into read-only parent",
       {{"ro", "dir 755"}, {"ro/f", "file 644 old"}},
       true,
       [](Writer& w) { return static_cast<bool>(w.Symlink("ro/f", "x")); }},
      {"stage in read-only parent",
       {{"ro", "dir 755"}, {"ro/f", "file 644 old"}},
       true,
       [](Writer& w) { return !w.StageTemp("ro/f").ok(); }},
      {"write beyond file size limit",
       {{"f", "file 644 old"}},
       false,
       [&](Writer& w) { return !w.WriteFile("f", big, false, 0).ok(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetRoot(c.setup);
    if (c.read_only_parent) chmod((root_ / "ro").c_str(), 0555);
    int rc = RunInChild(
        top_,
        [&] {
          if (!c.read_only_parent) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &lim);
          }
          Writer w(root_.string());
          return c.fails(w) ? 0 : 1;
        },
        c.read_only_parent);
    EXPECT_EQ(rc, 0) << "the call did not fail";
    if (c.read_only_parent) chmod((root_ / "ro").c_str(), 0755);
    Tree want = c.setup;
    Tree got = Snapshot(root_);
    if (c.read_only_parent) got["ro"] = "dir 755";
    EXPECT_EQ(got, want);
  }
}

TEST_F(WriterTest, CleanTemps) {
  const std::string p(kTempPrefix);
  Build(root_, {
                   {p + "123", "file 644 x"},
                   {p, "file 644 kept: prefix only"},
                   {"a", "dir 755"},
                   {"a/" + p + "abc", "file 644 x"},
                   {"a/keep.txt", "file 644 x"},
                   {"node_modules", "dir 755"},
                   {"node_modules/" + p + "1", "file 644 skipped"},
                   {p + "dir", "dir 755"},
                   {p + "link", "link ../outside/secret"},
                   {"out", "link ../outside"},
               });
  Build(outside_, {{p + "9", "file 644 not ours"}});
  const Tree outside = Snapshot(outside_);
  Writer w(root_.string());
  std::vector<std::string> asked;
  int n = w.CleanTemps([&](const std::string& rel) {
    asked.push_back(rel);
    return rel == "node_modules";
  });
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Snapshot(root_), (Tree{
                                 {p, "file 644 kept: prefix only"},
                                 {p + "dir", "dir 755"},
                                 {"a", "dir 755"},
                                 {"a/keep.txt", "file 644 x"},
                                 {"node_modules", "dir 755"},
                                 {"node_modules/" + p + "1", "file 644 skipped"},
                                 {"out", "link ../outside"},
                             }));
  EXPECT_EQ(asked, (std::vector<std::string>{p + "dir", "a", "node_modules"}));
  EXPECT_EQ(Snapshot(outside_), outside);

  // Without a skip test every directory is visited.
  EXPECT_EQ(w.CleanTemps(), 1);
  EXPECT_FALSE(fs::exists(root_ / "node_modules" / (p + "1")));
}

}  // namespace
}  // namespace velbrook::apply
