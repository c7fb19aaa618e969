// The sync daemon's only way into a git repository.
//
// Every operation runs the `git` executable as a child process and parses its output;
// only lock files, HEAD, the index file and the markers of operations in progress are
// looked at on disk. A Repo is a plain value and the package keeps no other state: any
// number of operations may run at once from any task. The callers keep two operations
// on one repository apart (the repository's root actor).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace velbrook::gitrepl {

// Lock files directly in the git directory; any "*.lock" below refs/ counts as well.
inline constexpr const char* kLockFiles[] = {"index.lock", "HEAD.lock", "packed-refs.lock",
                                             "config.lock", "shallow.lock"};
// A lock file modified this long ago or earlier was left by a process that died.
inline constexpr std::chrono::seconds kStaleLockAge{600};
// Where SetIndexToTree builds the new index before it replaces the real one.
inline constexpr const char* kSideIndex = "index.velbrook-sync";
// Prefix of the temporary index copies in the system's temporary folder.
inline constexpr const char* kTempIndexPrefix = "vlsync-index-";

using RefMap = std::map<std::string, std::string>;

struct HeadRef {
  std::string ref;  // "refs/heads/..." or empty when detached
  std::string id;   // commit id, empty for a branch without commits
};

struct LockState {
  bool locked = false;
  std::vector<std::string> stale;  // absolute paths, in the order found
};

struct Repo {
  std::string Dir;     // the work tree; every command runs here
  std::string GitDir;  // absolute

  LockState locks(
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  bool Locked() const { return locks().locked; }
  std::vector<std::string> StaleLocks() const { return locks().stale; }
  // "merge", "rebase", "cherry-pick", "revert", "bisect" or empty.
  std::string InProgress() const;

  base::Result<RefMap> Refs() const;
  // Each part empty when its command fails.
  HeadRef Head() const;
  // "size:mtime_ns:inode" of the index file, "none" when it cannot be examined.
  std::string IndexSig() const;
  // HEAD read from disk and resolved through refs; none when the file does not tell.
  std::optional<HeadRef> HeadFromRefs(const RefMap& refs) const;
  // The tree of the index, written without touching the repository's own index;
  // empty on failure.
  std::string StagedTree() const;
  std::string TreeOf(const std::string& rev) const;
  // The ids whose objects are absent; all of them when git fails.
  std::vector<std::string> Missing(const std::vector<std::string>& ids) const;
  bool IsAncestor(const std::string& a, const std::string& b) const;

  // old "*": unconditional; old empty: the ref must not exist yet; otherwise the ref
  // must still hold old.
  base::Error UpdateRef(const std::string& ref, const std::string& new_id,
                        const std::string& old_id) const;
  base::Error DeleteRef(const std::string& ref, const std::string& old_id) const;
  base::Error SetSymbolicHead(const std::string& ref) const;
  base::Error DetachHead(const std::string& id) const;
  base::Error ReadTreeMerge(const std::string& from, const std::string& to) const;
  base::Error SetIndexToTree(const std::string& tree) const;
  base::Error CheckoutMissing() const;
  // Indexed paths that do not exist in the work tree.
  std::vector<std::string> MissingTracked() const;
  // Linked work trees, the main one left out, sorted.
  std::vector<std::string> Worktrees() const;
  // Fetches refspecs from the remote "velbrook-peer:repo"; runs nothing without any.
  base::Error Fetch(const std::vector<std::string>& extra_env,
                    const std::vector<std::string>& refspecs) const;
};

// The repository whose work tree is dir itself; a folder without its own repository
// does not open the one around it.
base::Result<Repo> Open(const std::string& dir);
// git init -q in dir, then Open.
base::Result<Repo> Init(const std::string& dir);

// Runs git in dir with the terminal prompt and optional locks off and extra_env on top.
// The error reads "git <args>: <cause>: <git's stderr>"; stdout is returned untrimmed.
struct RunResult {
  std::string out;
  base::Error err;
};
RunResult run(const std::string& dir, const std::vector<std::string>& extra_env,
              const std::vector<std::string>& args);

}  // namespace velbrook::gitrepl
