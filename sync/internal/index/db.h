// DB: the sync daemon's index database, one SQLite file ("state.db") holding entries,
// the per-root journal and sequence counters, peer progress, receipts, conflicts, kept
// versions, agreed hashes and meta keys.
//
// One DB is shared by every task of the daemon and is safe for concurrent use. It has
// one read-write connection, through which every method but the Read* status
// reads goes; callers take turns on it, and a transaction or row walk holds it until it
// ends. Using it again from the thread that holds it (from a ForEachEntry callback)
// fails with kConnectionInUse instead of deadlocking. The Read* methods use two
// read-only connections and never wait behind the writer.
//
// A group makes many calls of one thread one transaction: from BeginGroup to EndGroup
// that thread keeps the read-write connection (other threads wait for it), each call's
// own transaction becomes a savepoint (or, in a group that fails whole, nothing of its
// own), and nothing of the group is committed, or seen by other threads, before
// EndGroup.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "sync/internal/index/records.h"

namespace velbrook::index {

class Conn;

// The cause of SQLite's busy error: another connection held a lock past the busy
// timeout (5000 ms on the read-write connection, 2000 ms on the read-only ones).
extern const base::Error kBusy;
// The read-write connection was used from the thread whose row walk holds it.
extern const base::Error kConnectionInUse;
// A method was called after Close.
extern const base::Error kClosed;

// Settings of the connections.
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr int kReadOnlyBusyTimeoutMs = 2000;
inline constexpr int kReadOnlyConns = 2;
// RememberAgreed keeps this many newest hashes per path.
inline constexpr int kAgreedPerPath = 32;

// What a failed call of a group takes back.
enum class GroupFailure {
  // Only its own statements; the group goes on.
  kCall,
  // The whole group: its calls take no savepoint of their own (a savepoint copies every
  // page its call changes). The calls after the failed one commit one by one, as in a
  // group whose transaction ended early, and EndGroup reports the loss. For many small
  // calls whose caller can make the whole group again.
  kGroup,
};

struct Options {
  // The current time in Unix ns; the system clock when empty.
  std::function<int64_t()> Now;
};

class DB {
 public:
  // Opens (creating when missing) the database at path and brings its schema up.
  static base::Result<std::unique_ptr<DB>> Open(const std::string& path, Options opts = {});
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Closes the read-only connections, then the read-write one, and returns the result
  // of the latter. Every use of the DB must have ended.
  base::Error Close();

  // Opens a group on the calling thread; an error when it holds one already or the
  // transaction cannot begin (no group is open then).
  base::Error BeginGroup(GroupFailure failure = GroupFailure::kCall);
  // Commits the calling thread's group and lets the connection go. When the commit
  // fails, or a failed statement ended the transaction early, what the group had
  // stored until then is lost and the error says so. Without a group: nothing to do.
  base::Error EndGroup();
  bool InGroup() const { return group_thread_.load() == std::this_thread::get_id(); }
  // Whether the calling thread's group has lost its transaction (a failed call of a group
  // that fails whole took it back, or SQLite ended it on an error): its later calls
  // commit one by one, and EndGroup reports the loss.
  bool GroupLost() const;
  // Runs fn once the calling thread's group has ended and let the connection go, or at
  // once outside a group: for what must follow the commit, such as waking a thread that
  // reads on a read-only connection.
  void AfterGroup(std::function<void()> fn);

  // Meta. GetMeta folds a failed read into "not found"; LookupMeta reports it, for
  // callers that must tell a missing key from a failed read.
  std::optional<std::string> GetMeta(std::string_view key);
  base::Result<std::optional<std::string>> LookupMeta(std::string_view key);
  base::Error SetMeta(std::string_view key, std::string_view value);

  // Entries.
  base::Result<std::optional<Entry>> GetEntry(std::string_view root, std::string_view path);
  // An empty Placement is set to "present" in *e first.
  base::Error PutEntry(Entry* e);
  base::Error DeleteEntry(std::string_view root, std::string_view path);
  // Sets the row's ancestor (no row: nothing), then RememberAgreed(root, path, hash).
  base::Error SetAncestor(std::string_view root, std::string_view path, std::string_view hash);
  // Calls fn with every entry of root in ascending path order while holding the
  // read-write connection: fn must not call read-write methods (they fail with
  // kConnectionInUse). fn's first error, or ctx's once it ends, stops the walk.
  base::Error ForEachEntry(const base::Context& ctx, std::string_view root,
                           const std::function<base::Error(const Entry&)>& fn);
  base::Result<int64_t> CountEntries(std::string_view root);
  // Direct children of dir ("" or "." for the top of the root), in no defined order.
  base::Result<std::vector<Entry>> ChildrenOf(std::string_view root, std::string_view dir);
  // Every entry whose path begins with prefix, ascending by path.
  base::Result<std::vector<Entry>> EntriesUnder(std::string_view root, std::string_view prefix);
  // True when an entry of any root has hash as its hash or ancestor. A failed read
  // answers true: the version collector must never drop a blob it cannot vouch for.
  bool HashInUse(std::string_view hash);
  // True when an entry of root has hash as its hash; a failed read answers true.
  bool HashNamedIn(std::string_view root, std::string_view hash);

  // Journal and sequences.
  base::Result<uint64_t> CurrentSeq(std::string_view root);
  // In one transaction: gives rec the root's next sequence number (and CreatedNS now
  // when 0), stores it and applies it to entries (entry may be null). On failure nothing
  // is stored, though *rec and *entry may already be changed.
  base::Error AppendRecord(Record* rec, Entry* entry);
  // The same, leaving entries as they are: for a record made from the entry that the
  // index holds for its path already (a change passed on as it was applied).
  base::Error AppendRecordOf(Record* rec);
  base::Result<std::vector<Record>> RecordsAfter(std::string_view root, uint64_t after,
                                                 int64_t limit);
  // The records after `after`, at most limit, as AckedRecord holds them.
  base::Result<std::vector<AckedRecord>> AckedRecordsAfter(std::string_view root, uint64_t after,
                                                           int64_t limit);
  // Deletes the records made obsolete by records in (from, to]; returns how many.
  base::Result<int64_t> CompactJournalRange(std::string_view root, uint64_t from, uint64_t to);
  // The path's record with the highest seq, whatever its origin, without Payload; none
  // also when the read fails.
  std::optional<Record> LatestLocalRecord(std::string_view root, std::string_view path);
  // The path's entry, with whether that record holds its state already; none without
  // an entry.
  base::Result<std::optional<JournaledEntry>> GetEntryJournaled(std::string_view root,
                                                                std::string_view path);

  // Peers. A missing row reads as all sequences 0; a setter creates the row.
  base::Result<PeerState> GetPeer(std::string_view peer, std::string_view root);
  base::Error SetSentSeq(std::string_view peer, std::string_view root, uint64_t seq);
  // Sets sent_seq to seq only while it still holds expected (a missing row holds 0), in
  // one statement; false when another writer moved it first.
  base::Result<bool> CompareAndSetSentSeq(std::string_view peer, std::string_view root,
                                          uint64_t expected, uint64_t seq);
  base::Error SetAckedSeq(std::string_view peer, std::string_view root, uint64_t seq);
  base::Error SetAppliedPeerSeq(std::string_view peer, std::string_view root, uint64_t seq);

  // Agreed hashes. An empty hash is never recorded and never agreed; WasAgreed folds a
  // failed read into false.
  base::Error RememberAgreed(std::string_view root, std::string_view path, std::string_view hash);
  bool WasAgreed(std::string_view root, std::string_view path, std::string_view hash);

  // The peer whose change was written here as the path's current content, with that
  // content's hash. The row goes when the entry is deleted or its content, kind or mode
  // changes, so it tells that the path holds that peer's content unchanged since.
  base::Error SetAppliedFrom(std::string_view root, std::string_view path, std::string_view peer,
                             std::string_view hash);
  // The peer recorded for the path when the recorded hash is hash; empty otherwise and
  // when the read fails.
  std::string AppliedFrom(std::string_view root, std::string_view path, std::string_view hash);

  // Content that is never a merge base (binary, or too large): SetNoBase records it for
  // the path's content of hash, replacing what the path had; NoBase tells whether it is
  // recorded for exactly that hash, and folds a failed read into false. The row goes
  // when the entry is deleted.
  base::Error SetNoBase(std::string_view root, std::string_view path, std::string_view hash);
  bool NoBase(std::string_view root, std::string_view path, std::string_view hash);

  // Receipts.
  base::Error PutReceipt(const Receipt& r);
  // A write of the daemon's in one transaction: its receipt, the entry it leaves (an
  // empty Placement is set to "present" first) and, when from is not empty, that the
  // entry holds from's content (as SetAppliedFrom; never for a directory or an empty
  // hash). A stop at any moment leaves all of them or none.
  // It also drops the path's applying row.
  base::Error PutApplied(const Receipt& r, Entry* e, std::string_view from);
  base::Result<std::optional<Receipt>> GetReceipt(std::string_view root, std::string_view path);
  base::Error DeleteReceipt(std::string_view root, std::string_view path);
  // Receipts of root applied after since, in no order; Executable is left false.
  base::Result<std::vector<Receipt>> RecentReceipts(std::string_view root, int64_t since);
  base::Error PruneReceipts(int64_t before);

  // A peer's content written before it is renamed into place: BeginApply records it,
  // PutApplied or EndApply drop it, and PendingApplies lists what a stop left between the two.
  base::Error BeginApply(const Applying& a);
  base::Error EndApply(std::string_view root, std::string_view path);
  base::Result<std::vector<Applying>> PendingApplies(std::string_view root);

  // Conflicts. AddConflict fills CreatedNS (when 0) and Status (when empty) in *c.
  base::Result<int64_t> AddConflict(Conflict* c);
  // Open conflicts of root (every root when empty), oldest first.
  base::Result<std::vector<Conflict>> OpenConflicts(std::string_view root);
  base::Result<std::optional<Conflict>> OpenConflictFor(std::string_view root,
                                                        std::string_view path);
  // Whether root has any open conflict.
  base::Result<bool> AnyOpenConflict(std::string_view root);
  base::Error ResolveConflict(int64_t id, std::string_view resolution);
  base::Error LabelConflict(int64_t id, std::string_view label);

  // Versions.
  base::Error AddVersion(std::string_view root, std::string_view path, std::string_view hash,
                         int64_t size, std::string_view reason);
  // Removes the version rows kept before before and returns their hashes, one per row.
  base::Result<std::vector<std::string>> PruneVersions(int64_t before);
  // A failed read is an error; the collector must then keep the blob.
  base::Result<bool> VersionReferenced(std::string_view hash);

  // Content held back for free space. A row counts while the path's entry is still a
  // stub or hydrating with the held hash; HeldForSpace first drops the rows that no
  // longer do and returns the others, ascending by path.
  base::Error HoldForSpace(const Held& h);
  base::Result<std::vector<Held>> HeldForSpace(std::string_view root);

  // ChildrenOf on a read-only connection: what was committed last, never waiting
  // behind the writer (a tree walk beside the writing actor).
  base::Result<std::vector<Entry>> ReadChildrenOf(std::string_view root, std::string_view dir);

  // Status reads on the read-only connections.
  base::Result<int64_t> ReadCountEntries(std::string_view root);
  base::Result<int64_t> ReadCountHeld(std::string_view root);
  base::Result<uint64_t> ReadCurrentSeq(std::string_view root);
  base::Result<PeerState> ReadPeer(std::string_view peer, std::string_view root);
  // RecordsAfter on a read-only connection, each with whether a later record supersedes
  // it: a sender's read, which a long write elsewhere (a scan's group) does not hold up.
  base::Result<std::vector<SendRecord>> ReadSendRecordsAfter(std::string_view root, uint64_t after,
                                                             int64_t limit);
  // Open conflicts of every root.
  base::Result<int64_t> ReadCountOpenConflicts();

 private:
  friend class DBTestPeer;
  class Writer;
  class Reader;

  explicit DB(Options opts);
  int64_t Now() const;
  base::Error RememberAgreedLocked(Conn* c, std::string_view root, std::string_view path,
                                   std::string_view hash);
  base::Error AppendRecordTo(Record* rec, Entry* entry, bool applyToEntries);
  base::Error SetPeerColumn(const char* sql, std::string_view peer, std::string_view root,
                            uint64_t seq);
  // Writes group_next_ into the seq table; the group's thread only.
  base::Error FlushGroupSeq();

  Options opts_;

  // The read-write connection and who holds it.
  std::mutex db_mu_;
  std::atomic<std::thread::id> db_holder_{};
  std::unique_ptr<Conn> db_;
  // The thread holding a group, which owns group_lock_ on db_mu_ meanwhile.
  std::atomic<std::thread::id> group_thread_{};
  std::unique_lock<std::mutex> group_lock_;
  // Inside a group: each root's next sequence number as the group's transaction has it,
  // written to the seq table once, just before the group commits. Only the group's
  // thread touches it; empty outside a group.
  std::map<std::string, int64_t, std::less<>> group_next_;
  // Whether a failed call of the group takes back the whole group; the group's thread
  // only.
  bool group_whole_ = false;
  // What AfterGroup asked for in the open group; the group's thread only.
  std::vector<std::function<void()>> group_after_;

  // The read-only connections; ro_free_[i] is true while ro_[i] is not lent out.
  std::mutex ro_mu_;
  std::condition_variable ro_cv_;
  std::vector<std::unique_ptr<Conn>> ro_;
  std::vector<bool> ro_free_;

  // Copies the write-ahead log into the database file on a thread of its own, so that
  // a commit does not wait for the copy and its flushes; closed before the connections.
  class Checkpointer;
  std::unique_ptr<Checkpointer> checkpointer_;
};

}  // namespace velbrook::index
