// Records of the remote side of a root: the acknowledgement state kept per peer, the
// hub's relay items, the content fetches in flight and the neutral answers of the
// parts of the engine that are not in this build yet.
//
// All of them belong to one root's actor, except a fetch's tmp, n and err, which the
// peer's bulk-lane reader feeds until the last message arrives (see fetch).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "sync/internal/apply/apply.h"
#include "sync/internal/hash/hash.h"
#include "sync/internal/index/records.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::engine {

class peer;
class root;

// The outcome of a change whose acknowledgement waits for content: a zero byte and
// "deferred". No path can equal it.
inline const std::string kDeferred = std::string("\0deferred", 9);

// The advance marker's op: a Change with only root_id and seq.
inline constexpr int kOpAdvance = 4;

// Largest file on either side that a three-way merge is tried for.
inline constexpr int64_t kMergeMaxSize = 8388608;

// Whether content can take part in a three-way merge at all: at most kMergeMaxSize,
// and no zero byte within its first kBinaryProbeBytes.
bool mergeInput(std::string_view content);

// Files above this size are streamed into the version store before an overwrite.
inline constexpr int64_t kPreserveStreamSize = 67108864;
// Largest content a change may carry inline once decoded, whatever size it declares;
// larger content is fetched.
inline constexpr int64_t kInlineDecodedMax = 8388608;
// Chunk size of served content.
inline constexpr size_t kContentChunk = 1048576;
// Fetched content is handed to writeback in steps of this many bytes.
inline constexpr int64_t kWritebackStep = 8 << 20;
// Hash-mismatch retries of a fetch, one second apart.
inline constexpr int kFetchRetries = 3;
// Folders a dirScope keeps open at most (root::parentOf).
inline constexpr size_t kHeldDirs = 64;
// Age after which the reaper releases a deferred sequence nothing will settle.
inline constexpr int64_t kStuckDeferredNS = 120'000'000'000;

// The local state of a path before a peer's change was reconciled (hub only).
struct relayItem {
  // The change as relaying reads it: its root, sequence, operation, paths, kind, hash
  // and ancestor; a git state's content too (root::relayBefore).
  wire::Change ch;
  bool prevExists = false;
  std::string prevHash;
  index::Kind prevKind = index::Kind::kFile;
  bool prevExec = false;
  bool prevJournaled = false;  // the journal's latest record of the path holds that state
  // A RENAME: whether it took effect as a move and, when it did not, whether its
  // source was removed here, and the source's hash and kind then. Set by reconcile.
  bool moved = false;
  bool fromRemoved = false;
  std::string fromHash;
  index::Kind fromKind = index::Kind::kFile;
};

struct deferInfo {
  std::string path;
  int64_t at = 0;  // Unix ns when the sequence became deferred
};

// Acknowledgement state of one (root, peer), keyed by the peer's journal sequence.
struct peerAcks {
  std::set<uint64_t> deferred;
  std::map<uint64_t, std::string> conflicted;  // "" applied, else the conflicted path
  std::map<uint64_t, relayItem> relay;
  std::map<uint64_t, deferInfo> deferredAt;
};

// Content messages queued for one fetch's writer.
inline constexpr size_t kFetchQueuedChunks = 2;

// One content request in flight. Made and ended on the root's actor; between its
// request and its last message only the fetch's writer task touches tmp, n and err,
// under mu. The bulk-lane reader hands the peer's messages to that task through
// chunks, so that the files of several fetches are decoded, hashed and written at
// once. The actor sets closed (under mu) when it closes tmp, so a chunk that arrives
// after a cancellation is never written into a reused descriptor, and closes chunks,
// which ends the writer.
struct fetch {
  uint64_t id = 0;
  root* r = nullptr;
  wire::Change ch;
  std::optional<index::Entry> local;
  std::optional<apply::TempFile> tmp;
  int64_t n = 0;
  // What was written to tmp so far, hashed as it went; how much of it has been handed
  // to writeback; whether tmp has been flushed (off the actor, before finishFetch).
  hash::Hasher written;
  int64_t writtenBytes = 0;
  int64_t writebackFrom = 0;
  int64_t droppedTo = 0;
  bool flushed = false;
  // Made with the fetch; the writer starts with the first message (bulk-lane reader only).
  std::shared_ptr<base::Channel<wire::ContentData>> chunks =
      std::make_shared<base::Channel<wire::ContentData>>(kFetchQueuedChunks);
  bool writing = false;
  base::Error err;
  bool reconcile = false;
  std::shared_ptr<peer> p;
  bool force = false;
  bool hydrate = false;
  uint64_t ackSeq = 0;
  int retries = 0;
  bool canceled = false;
  std::mutex mu;
  bool closed = false;
};

// "content: <s>": a peer's answer to a content request that failed.
base::Error contentError(std::string_view s);

// Whether this device keeps a remote file's content, and why not.
struct wantAnswer {
  bool want = true;
  std::string reason;  // "low-water" and the like when not wanted
};

// The value of a directory in the reconcile decision and on the sides of a conflict.
inline const std::string kDirSide = "dir";

// An entry as the decision and conflicts see it: kDirSide for a directory, else its hash.
inline const std::string& sideOf(const index::Entry& e) {
  return e.Kind == index::Kind::kDir ? kDirSide : e.Hash;
}

// Longest path, and longest name in a path, that a peer may name.
inline constexpr size_t kMaxPeerPath = 4096;
inline constexpr size_t kMaxPeerName = 255;

// True when a peer's path may be used: relative and canonical (no empty, "." or ".."
// component, so no leading, doubled or trailing "/"), no NUL byte, no component that
// is one of the writer's temporary names, at most kMaxPeerPath bytes with components
// of at most kMaxPeerName bytes. GIT records may name the root itself ("" or ".").
bool safePeerPath(std::string_view path, bool git);

// The content a change carries: inline_content, Zstandard-decoded first when zstd is
// set (to at most its size and kInlineDecodedMax), when it hashes to the change's hash;
// nothing otherwise, and for a change of a positive size without inline content.
std::optional<std::string> inlineContent(const wire::Change& ch);

}  // namespace velbrook::engine
