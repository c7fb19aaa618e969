// Git replication records of a root: the per-repository capture state kept on the
// root's actor, the result a background capture hands back, the canonical digest by
// which states are compared, and the timing constants of capture and application.
//
// The free functions are safe on any thread; gitRepo and gitLatest belong to their
// root's actor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timer.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::engine {

class peer;

// Debounce of state-file events and the retry of a locked synchronous capture.
inline constexpr base::Duration kGitCaptureDelay = std::chrono::milliseconds(100);
// The lock backoff doubles while below this.
inline constexpr base::Duration kGitLockBackoffCap = std::chrono::seconds(30);
// Re-application delays and limits.
inline constexpr base::Duration kGitRetryDelay = std::chrono::milliseconds(100);
inline constexpr base::Duration kGitStubDelay = std::chrono::milliseconds(200);
inline constexpr base::Duration kGitFetchRetryDelay = std::chrono::milliseconds(500);
inline constexpr int kGitStubWaits = 50;
inline constexpr int kGitApplyRetryLimit = 49;
// Ref names a state may carry and an application may move.
inline constexpr const char* kBackupRefPrefix = "refs/velbrook-sync/backups/";

// One known repository of a root.
struct gitRepo {
  std::string rel;
  uint64_t timer = 0;  // armed capture timer, 0 for none
  bool capturing = false;
  bool dirty = false;
  uint64_t applied = 0;  // applications so far; a capture started before one is stale
  std::string indexSig;
  std::string stagedTree;  // hex
  base::Duration lockBackoff{0};
  std::vector<std::string> staleLocks;

  bool pending() const { return timer != 0 || capturing || dirty; }
};

// What a background capture hands back to the actor.
struct gitCapture {
  bool gone = false;
  bool locked = false;
  std::optional<wire::GitState> st;
  base::Error err;
  std::string indexSig;
  std::string stagedTree;  // hex, empty when not computed
  std::vector<std::string> staleLocks;
};

// The newest state received for a repository and its sender.
struct gitLatest {
  wire::GitState st;
  std::weak_ptr<peer> p;
};

// Whether a path below ".git" ("/"-separated, "" for the directory itself) is one of
// the files that make up a repository's state.
bool gitStatePath(std::string_view below);
// The repository a path with a ".git" component belongs to ("." at the top) when the
// part below the first ".git" is a state file; nothing otherwise.
std::optional<std::string> gitEventRepo(std::string_view rel);
// The canonical text of a state and its SHA-256 digest in lowercase hex.
std::string canonicalText(const wire::GitState& st);
std::string canonicalState(const wire::GitState& st);
// The next lock backoff after d: 100 ms from 0, doubling while below 30 s.
base::Duration nextLockBackoff(base::Duration d);
// Ref names a peer may set here: branches, tags and the stash; head refs only
// branches. Names with components that git refuses are refused as well.
bool gitRefAllowed(std::string_view name);
bool gitHeadRefAllowed(std::string_view name);
// The capture of the repository at abs through the git wrapper, off the actor.
gitCapture readGitState(const std::string& rootID, const std::string& abs, const std::string& rel,
                        const std::string& prevSig, const std::string& prevTree);

}  // namespace velbrook::engine
