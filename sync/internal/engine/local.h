// The local change pipeline's plain helpers and the per-root records it keeps: path
// and status tests, file hashing with cancellation, the process-wide growing-file
// sizes, the delete guard's state and the hooks through which the pipeline hands
// paths to git capture, SQLite replication and content fetching.
//
// The free functions are safe on any thread. growingSizes is shared by every root and
// guarded by its own mutex. deleteGuard and LocalHooks are fields of a root and belong
// to its actor.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/timer.h"
#include "sync/internal/index/records.h"

namespace wire {
class Change;
}

namespace velbrook::engine {

class peer;

// Files of at least this size that an event reports are re-checked until they stop growing.
inline constexpr int64_t kLargeFileSize = 4194304;
inline constexpr base::Duration kGrowthRecheck = std::chrono::milliseconds(500);
inline constexpr int kScanDirSlots = 64;
// Hashing jobs of one scan queued or running, per hashing worker.
inline constexpr int kScanJobsPerWorker = 16;
// Bytes of small-file content one scan holds before it hashes the rest as streams.
inline constexpr int64_t kScanHeldBytesCap = int64_t{64} << 20;
// Scanned items whose index writes share one transaction, and how long one such
// transaction may keep the index from other threads. Every commit writes the pages of
// the hash indexes that its items touched, nearly all of them in a large tree, so few
// large groups write much less than many small ones.
inline constexpr int kScanGroupItems = 2048;
inline constexpr base::Duration kScanGroupHold = std::chrono::milliseconds(50);
// Keep-as-base limits.
inline constexpr int64_t kBaseMaxSize = 1048576;
inline constexpr int64_t kBaseMaxStoreUsage = 10737418240;
inline constexpr size_t kBinaryProbeBytes = 8192;
// Hashes a root remembers as never kept as a base.
inline constexpr size_t kNoBaseHashes = 65536;
inline constexpr std::chrono::hours kRecentEdit{24 * 14};
// Remote batches' placed files awaiting the watcher's report, at most.
inline constexpr size_t kPlacedMax = 65536;
// Delete guard.
inline constexpr base::Duration kGuardWindow = std::chrono::seconds(60);
inline constexpr int64_t kGuardAbsolute = 10000;
inline constexpr double kGuardFraction = 0.2;
inline constexpr int64_t kGuardMinEntries = 50;

// Hashing slots of one scan: max(2, CPUs / 2).
int scanHashSlots();
// Whether content may be kept as a merge base: small enough, and text.
bool baseContent(std::string_view content);

// True when any "/"-separated segment of rel is ".git".
bool isUnderGitDir(std::string_view rel);
// Whether a regular file's status shows an execute bit.
bool execState(const struct stat& st);
int64_t mtimeNS(const struct stat& st);
// A file's identity, mode, size and times as one lstat saw them: two looks that compare
// equal saw the file unchanged in between.
struct fileLook {
  uint64_t dev = 0, ino = 0;
  uint32_t mode = 0;
  int64_t size = 0, mtimeNS = 0, ctimeNS = 0;
  static fileLook of(const struct stat& st);
  bool operator==(const fileLook&) const = default;
};
// The entry is a present FILE whose size, mtime (to the ns) and exec state equal st.
bool fileStatUnchanged(const index::Entry& e, const struct stat& st);
// The first 16 bytes can be read and begin with "SQLite format 3".
bool isSQLiteHeader(const std::string& abs);
// Less than 14 days before now; the future counts as recent.
bool recentlyEdited(int64_t mtimeNS);
// A pin with leading and trailing "/" removed is empty or ".", equals rel or is a
// directory prefix of it.
bool pinnedBy(const std::vector<std::string>& pins, std::string_view rel);
// The relative path of name inside dir ("." for the top).
std::string childRel(std::string_view dir, std::string_view name);
std::string parentRel(std::string_view rel);
// The wall clock in Unix nanoseconds.
int64_t nowNS();
// The entry names of an open directory stream, without "." and "..", sorted.
std::vector<std::string> sortedNames(DIR* d);

// A record of origin "local" with op and the entry's path, kind, exec state, size,
// time, hash and ancestor.
index::Record localRecord(const std::string& rootID, index::Op op, const index::Entry& e);

// The content hash of a regular file, and its bytes when they were read whole.
struct FileHash {
  std::string hash;
  std::optional<std::string> content;
};
// Returned (wrapped) by hashPath when the file held other than size bytes when read:
// it changed after the caller's stat, and a hash paired with that size would name
// content no peer can fetch. The change's own event hashes it again.
extern const base::Error kChangedWhileHashed;

// Reads the file whole when its size is at most wholeLimit, else hashes it as a stream,
// checking ctx between chunks. Refuses anything but a regular file, and a file whose
// length is no longer size.
base::Result<FileHash> hashPath(const std::string& abs, int64_t size, int64_t wholeLimit,
                                const base::Context& ctx);

// One walked path of a scan.
struct scanItem {
  std::string rel;
  struct stat fi {};
  std::optional<index::Entry> entry;
  std::string h;
  std::optional<std::string> content;
  bool hashed = false;
  bool skip = false;        // status unchanged or hashing failed
  bool baseStored = false;  // content is in the version store
  bool noBase = false;      // content can never be a base (too large, or binary)
  // The actor's count of tree turns (root::treeTurns_) just before the walker's look.
  uint64_t turns = 0;
};

// Last sizes of growing large files, keyed by root id, a zero byte and the path.
class GrowingSizes {
 public:
  // Stores size; true when a previous look saw the same size (the key is then removed).
  bool settled(std::string_view root, std::string_view rel, int64_t size);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> sizes_;
};
GrowingSizes& growingSizes();

// The delete guard of one root (actor only).
struct deleteGuard {
  base::Clock::time_point windowStart{};
  int64_t count = 0;
  bool held = false;
  std::vector<index::Entry> heldEntries;
  // The steady clock; tests move it by hand.
  std::function<base::Clock::time_point()> now = [] { return base::Clock::now(); };

  // Empties the guard and returns what it held.
  std::vector<index::Entry> take();
};

// Where the pipeline hands paths that belong to other parts of the engine. Empty
// hooks do nothing. Set before the root starts; called on the root's actor.
struct LocalHooks {
  // A path inside a ".git" directory changed or vanished.
  std::function<void(const std::string& rel)> gitDirEvent;
  // A repository's ".git" was found in directory rel.
  std::function<void(const std::string& rel)> noteRepo;
  // Capture a known repository's state now (before its subtree is deleted).
  std::function<void(const std::string& repo)> captureGit;
  // A file of class "sqlite" changed.
  std::function<void(const std::string& rel, const struct stat& st)> sqliteChange;
  // Fetch the content of change from p, writing it even when the entry names its hash.
  std::function<void(const std::shared_ptr<peer>& p, const wire::Change& change)> forcedFetch;
  // Wake the root's sender on p.
  std::function<void(const std::shared_ptr<peer>& p)> wakeSender;
};

}  // namespace velbrook::engine
