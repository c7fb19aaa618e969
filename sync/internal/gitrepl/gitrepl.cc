#include "sync/internal/gitrepl/gitrepl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/fs.h"
#include "base/process.h"

namespace velbrook::gitrepl {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string Trimmed(const RunResult& r) { return std::string(base::TrimASCIISpace(r.out)); }

// A file in the system's temporary folder, removed when this goes away.
class TempFile {
 public:
  explicit TempFile(std::string_view prefix) {
    std::string templ = (fs::temp_directory_path() / prefix).string() + "XXXXXX";
    fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
    if (fd_ >= 0) path_ = std::move(templ);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  bool WriteAndClose(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Close();
  }

 private:
  bool Close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }
  int fd_ = -1;
  std::string path_;
};

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Locked when modified after now - kStaleLockAge; stale otherwise.
void CheckLock(const std::string& path, std::chrono::system_clock::time_point now,
               LockState& state) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (now - mtime >= kStaleLockAge) {
    state.stale.push_back(path);
  } else {
    state.locked = true;
  }
}

}  // namespace

RunResult run(const std::string& dir, const std::vector<std::string>& extra_env,
              const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.program = "git";
  cmd.args = args;
  cmd.dir = dir;
  cmd.env = {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0"};
  cmd.env.insert(cmd.env.end(), extra_env.begin(), extra_env.end());
  auto r = base::Run(base::Context::Background(), std::move(cmd));
  RunResult result;
  base::Error cause;
  std::string stderr_text;
  if (!r.ok()) {
    cause = r.error();
  } else {
    result.out = std::move(r->out);
    stderr_text = std::string(base::TrimASCIISpace(r->err));
    cause = r->status.AsError();
  }
  if (cause) {
    result.err = base::WrapMessage(
        cause, fmt::format("git {}: {}: {}", Join(args), cause.message(), stderr_text));
  }
  return result;
}

base::Result<Repo> Open(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return base::Errorf("open {}: {}", dir, ec.message());
  std::vector<std::string> env;
  // Discovery may not climb out of dir: a folder whose own .git is gone must not
  // open the repository around it.
  fs::path parent = abs.lexically_normal().parent_path();
  if (parent != abs.lexically_normal() && !parent.empty()) {
    fs::path real = fs::weakly_canonical(parent, ec);
    env.push_back("GIT_CEILING_DIRECTORIES=" + (ec ? parent : real).string());
  }
  RunResult r = run(dir, env, {"rev-parse", "--git-dir"});
  if (r.err) return r.err;
  fs::path git_dir(Trimmed(r));
  if (git_dir.is_relative()) git_dir = abs / git_dir;
  return Repo{dir, git_dir.lexically_normal().string()};
}

base::Result<Repo> Init(const std::string& dir) {
  RunResult r = run(dir, {}, {"init", "-q"});
  if (r.err) return r.err;
  return Open(dir);
}

LockState Repo::locks(std::chrono::system_clock::time_point now) const {
  LockState state;
  for (const char* name : kLockFiles) CheckLock(GitDir + "/" + name, now, state);
  std::error_code ec;
  fs::recursive_directory_iterator it(GitDir + "/refs",
                                      fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".lock") == 0) {
      CheckLock(it->path().string(), now, state);
    }
  }
  return state;
}

std::string Repo::InProgress() const {
  static constexpr std::pair<const char*, const char*> kMarkers[] = {
      {"MERGE_HEAD", "merge"},    {"rebase-merge", "rebase"},
      {"rebase-apply", "rebase"}, {"CHERRY_PICK_HEAD", "cherry-pick"},
      {"REVERT_HEAD", "revert"},  {"BISECT_LOG", "bisect"},
  };
  for (const auto& [marker, op] : kMarkers) {
    if (Exists(GitDir + "/" + marker)) return op;
  }
  return "";
}

base::Result<RefMap> Repo::Refs() const {
  RunResult r = run(Dir, {},
                    {"for-each-ref", "--format=%(refname) %(objectname)", "refs/heads", "refs/tags",
                     "refs/stash"});
  if (r.err) return r.err;
  RefMap refs;
  for (std::string_view line : Split(base::TrimASCIISpace(r.out), '\n')) {
    size_t sp = line.find(' ');
    if (line.empty() || sp == std::string_view::npos) continue;
    refs[std::string(line.substr(0, sp))] = std::string(line.substr(sp + 1));
  }
  return refs;
}

HeadRef Repo::Head() const {
  HeadRef head;
  RunResult ref = run(Dir, {}, {"symbolic-ref", "-q", "HEAD"});
  if (!ref.err) head.ref = Trimmed(ref);
  RunResult id = run(Dir, {}, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
  if (!id.err) head.id = Trimmed(id);
  return head;
}

std::string Repo::IndexSig() const {
  struct stat st;
  if (::stat((GitDir + "/index").c_str(), &st) != 0) return "none";
  int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}:{}:{}", static_cast<int64_t>(st.st_size), mtime_ns,
                     static_cast<uint64_t>(st.st_ino));
}

std::optional<HeadRef> Repo::HeadFromRefs(const RefMap& refs) const {
  base::Result<std::string> raw = base::ReadFile(GitDir + "/HEAD");
  if (!raw.ok()) return std::nullopt;
  std::string_view content = base::TrimASCIISpace(*raw);
  if (content.size() <= 4) return std::nullopt;
  if (content.substr(0, 5) == "ref: ") {
    std::string ref(base::TrimASCIISpace(content.substr(5)));
    if (auto it = refs.find(ref); it != refs.end()) return HeadRef{ref, it->second};
    if (ref.rfind("refs/heads/", 0) == 0) return HeadRef{ref, ""};
    return std::nullopt;
  }
  if (content.size() == 40 || content.size() == 64) return HeadRef{"", std::string(content)};
  return std::nullopt;
}

std::string Repo::StagedTree() const {
  base::Result<std::string> index = base::ReadFile(GitDir + "/index");
  if (!index.ok()) return "";
  TempFile tmp(kTempIndexPrefix);
  if (!tmp.ok() || !tmp.WriteAndClose(*index)) return "";
  RunResult r = run(Dir, {"GIT_INDEX_FILE=" + tmp.path()}, {"write-tree", "--missing-ok"});
  return r.err ? "" : Trimmed(r);
}

std::string Repo::TreeOf(const std::string& rev) const {
  RunResult r = run(Dir, {}, {"rev-parse", "-q", "--verify", rev + "^{tree}"});
  return r.err ? "" : Trimmed(r);
}

std::vector<std::string> Repo::Missing(const std::vector<std::string>& ids) const {
  if (ids.empty()) return {};
  std::string input;
  for (const std::string& id : ids) input += id + "\n";
  base::Command cmd;
  cmd.program = "git";
  cmd.args = {"cat-file", "--batch-check"};
  cmd.dir = Dir;
  base::RunOptions opts;
  opts.input = std::move(input);
  auto r = base::Run(base::Context::Background(), std::move(cmd), opts);
  if (!r.ok() || !r->status.success()) return ids;
  std::vector<std::string> missing;
  for (std::string_view line : Split(base::TrimASCIISpace(r->out), '\n')) {
    constexpr std::string_view kSuffix = " missing";
    if (line.size() < kSuffix.size() || line.substr(line.size() - kSuffix.size()) != kSuffix) {
      continue;
    }
    std::string_view first = base::TrimASCIISpace(line);
    missing.emplace_back(first.substr(0, first.find_first_of(kSpace)));
  }
  return missing;
}

bool Repo::IsAncestor(const std::string& a, const std::string& b) const {
  if (a.empty() || b.empty()) return false;
  return !run(Dir, {}, {"merge-base", "--is-ancestor", a, b}).err;
}

base::Error Repo::UpdateRef(const std::string& ref, const std::string& new_id,
                            const std::string& old_id) const {
  if (old_id == "*") return run(Dir, {}, {"update-ref", ref, new_id}).err;
  // An empty old value means "must not exist" for every object format; a zero id of
  // the wrong length is refused by a repository with 64-digit ids.
  return run(Dir, {}, {"update-ref", ref, new_id, old_id}).err;
}

base::Error Repo::DeleteRef(const std::string& ref, const std::string& old_id) const {
  return run(Dir, {}, {"update-ref", "-d", ref, old_id}).err;
}

base::Error Repo::SetSymbolicHead(const std::string& ref) const {
  return run(Dir, {}, {"symbolic-ref", "HEAD", ref}).err;
}

base::Error Repo::DetachHead(const std::string& id) const {
  return run(Dir, {}, {"update-ref", "--no-deref", "HEAD", id}).err;
}

base::Error Repo::ReadTreeMerge(const std::string& from, const std::string& to) const {
  return run(Dir, {}, {"read-tree", "-m", "-u", from, to}).err;
}

base::Error Repo::SetIndexToTree(const std::string& tree) const {
  const std::string side = GitDir + "/" + kSideIndex;
  const std::string index = GitDir + "/index";
  const std::string lock = GitDir + "/index.lock";
  RunResult r = run(Dir, {"GIT_INDEX_FILE=" + side}, {"read-tree", tree});
  if (r.err) {
    ::unlink(side.c_str());
    return r.err;
  }
  // Holding index.lock across the rename makes a concurrent index writer fail
  // instead of having its update silently replaced.
  int lock_fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (lock_fd < 0) {
    base::Error err = base::ErrnoError("set index: lock " + lock, errno);
    ::unlink(side.c_str());
    return err;
  }
  ::close(lock_fd);
  base::Error err;
  if (::rename(side.c_str(), index.c_str()) != 0) {
    err = base::ErrnoError("set index: rename " + side, errno);
    ::unlink(side.c_str());
  }
  ::unlink(lock.c_str());
  if (err) return err;
  [[maybe_unused]] RunResult refresh = run(Dir, {}, {"update-index", "-q", "--refresh"});
  return {};
}

base::Error Repo::CheckoutMissing() const {
  return run(Dir, {}, {"checkout-index", "-a", "-q"}).err;
}

std::vector<std::string> Repo::MissingTracked() const {
  RunResult r = run(Dir, {}, {"ls-files", "-z"});
  if (r.err) return {};
  std::vector<std::string> missing;
  for (std::string_view path : Split(r.out, '\0')) {
    if (path.empty()) continue;
    struct stat st;
    std::string full = Dir + "/" + std::string(path);
    if (::lstat(full.c_str(), &st) != 0 && errno == ENOENT) missing.emplace_back(path);
  }
  return missing;
}

std::vector<std::string> Repo::Worktrees() const {
  RunResult r = run(Dir, {}, {"worktree", "list", "--porcelain"});
  if (r.err) return {};
  std::vector<std::string> trees;
  bool main_seen = false;
  for (std::string_view line : Split(r.out, '\n')) {
    constexpr std::string_view kPrefix = "worktree ";
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    if (!main_seen) {
      main_seen = true;
      continue;
    }
    trees.emplace_back(line.substr(kPrefix.size()));
  }
  std::sort(trees.begin(), trees.end());
  return trees;
}

base::Error Repo::Fetch(const std::vector<std::string>& extra_env,
                        const std::vector<std::string>& refspecs) const {
  if (refspecs.empty()) return {};
  std::vector<std::string> args = {"-c",
                                   "fetch.writeCommitGraph=false",
                                   "fetch",
                                   "--no-tags",
                                   "--no-write-fetch-head",
                                   "--quiet",
                                   "velbrook-peer:repo"};
  args.insert(args.end(), refspecs.begin(), refspecs.end());
  return run(Dir, extra_env, args).err;
}

}  // namespace velbrook::gitrepl
