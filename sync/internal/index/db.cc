#include "sync/internal/index/db.h"

#include <chrono>
#include <utility>

#include "sync/internal/index/schema.h"
#include "sync/internal/index/sqlite.h"

namespace velbrook::index {

const base::Error kBusy = base::Error::New("database is locked");
const base::Error kConnectionInUse =
    base::Error::New("index: read-write connection is held by this thread's row walk");
const base::Error kClosed = base::Error::New("index: database is closed");

namespace {

// Column lists shared by the statements and the decoders below; keep them in step.
#define VB_ENTRY_COLS "root, path, kind, exec, size, mtime_ns, hash, ancestor, placement"
#define VB_JOURNAL_COLS                                                                  \
  "root, seq, op, path, from_path, kind, exec, size, mtime_ns, hash, ancestor, origin, " \
  "created_ns, payload"
#define VB_CONFLICT_COLS                                                                     \
  "id, root, path, kind, a_hash, b_hash, ancestor, a_device, b_device, created_ns, status, " \
  "resolution, label"

constexpr char kGetMeta[] = "SELECT value FROM meta WHERE key = ?";
constexpr char kSetMeta[] =
    "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value";

constexpr char kGetEntry[] = "SELECT " VB_ENTRY_COLS " FROM entries WHERE root = ? AND path = ?";
constexpr char kPutEntry[] =
    "INSERT INTO entries(" VB_ENTRY_COLS
    ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(root, path) DO UPDATE SET kind = excluded.kind, exec = excluded.exec, "
    "size = excluded.size, mtime_ns = excluded.mtime_ns, hash = excluded.hash, "
    "ancestor = excluded.ancestor, placement = excluded.placement";
constexpr char kDeleteEntry[] = "DELETE FROM entries WHERE root = ? AND path = ?";
constexpr char kSetAncestor[] = "UPDATE entries SET ancestor = ? WHERE root = ? AND path = ?";
constexpr char kForEachEntry[] =
    "SELECT " VB_ENTRY_COLS " FROM entries WHERE root = ? ORDER BY path";
constexpr char kCountEntries[] = "SELECT count(*) FROM entries WHERE root = ?";
constexpr char kCountOpenConflicts[] = "SELECT count(*) FROM conflicts WHERE status = 'open'";
constexpr char kAnyOpenConflict[] =
    "SELECT EXISTS (SELECT 1 FROM conflicts WHERE root = ? AND status = 'open')";
// The parent expression must match the one of index entries_parent exactly.
constexpr char kChildrenOf[] = "SELECT " VB_ENTRY_COLS
                               " FROM entries INDEXED BY entries_parent "
                               "WHERE root = ? AND rtrim(path, replace(path, '/', '')) = ?";
constexpr char kEntriesUnder[] = "SELECT " VB_ENTRY_COLS
                                 " FROM entries WHERE root = ? AND path >= ? AND path < ? "
                                 "ORDER BY path";
constexpr char kEntriesFrom[] =
    "SELECT " VB_ENTRY_COLS " FROM entries WHERE root = ? AND path >= ? ORDER BY path";
constexpr char kHashInUse[] =
    "SELECT EXISTS (SELECT 1 FROM entries INDEXED BY entries_hash WHERE hash = ?1) "
    "OR EXISTS (SELECT 1 FROM entries INDEXED BY entries_ancestor_apart WHERE ancestor = ?1 "
    "AND length(ancestor) > 0 AND ancestor IS NOT hash)";
constexpr char kHashNamedIn[] =
    "SELECT EXISTS (SELECT 1 FROM entries INDEXED BY entries_hash WHERE hash = ?1 AND root = ?2)";

constexpr char kBegin[] = "BEGIN IMMEDIATE";
constexpr char kCommit[] = "COMMIT";
constexpr char kRollback[] = "ROLLBACK";
// One call's own transaction inside a group.
constexpr char kSavepoint[] = "SAVEPOINT vb_call";
constexpr char kRelease[] = "RELEASE vb_call";
constexpr char kRollbackTo[] = "ROLLBACK TO vb_call";
constexpr char kGetNext[] = "SELECT next FROM seq WHERE root = ?";
constexpr char kSetNext[] =
    "INSERT INTO seq(root, next) VALUES(?, ?) ON CONFLICT(root) DO UPDATE SET next = "
    "excluded.next";
constexpr char kInsertRecord[] =
    "INSERT INTO journal(" VB_JOURNAL_COLS ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kRecordsAfter[] =
    "SELECT " VB_JOURNAL_COLS " FROM journal WHERE root = ? AND seq > ? ORDER BY seq LIMIT ?";
// The walk over acknowledged records reads what agreement needs of each record, a git
// state's payload, and its path's entry in the same step.
constexpr char kAckedRecordsAfter[] =
    "SELECT j.root, j.seq, j.op, j.path, j.kind, j.hash, "
    "CASE WHEN j.op = 3 THEN j.payload END, e.path IS NOT NULL, "
    "e.root, e.path, e.kind, e.exec, e.size, e.mtime_ns, e.hash, e.ancestor, e.placement "
    "FROM journal AS j LEFT JOIN entries AS e ON e.root = j.root AND e.path = j.path "
    "WHERE j.root = ? AND j.seq > ? ORDER BY j.seq LIMIT ?";
constexpr char kSendRecordsAfter[] =
    "SELECT " VB_JOURNAL_COLS
    ", op IN (0, 1) AND EXISTS (SELECT 1 FROM journal AS later "
    "INDEXED BY journal_path WHERE later.root = j.root AND later.path = j.path AND "
    "later.seq > j.seq) FROM journal AS j WHERE root = ? AND seq > ? ORDER BY seq LIMIT ?";
// A row is obsolete once a later row of its path lies in the window. A RENAME stays
// while its source has no later row: it is the only record telling a peer that the
// source is gone.
constexpr char kCompact[] =
    "DELETE FROM journal WHERE root = ?1 AND (path, seq) IN ("
    "SELECT old.path, old.seq FROM journal AS nw "
    "JOIN journal AS old INDEXED BY journal_path "
    "ON old.root = nw.root AND old.path = nw.path AND old.seq < nw.seq "
    "WHERE nw.root = ?1 AND nw.seq > ?2 AND nw.seq <= ?3 "
    "AND NOT (old.op = 2 AND old.from_path <> '' AND NOT EXISTS ("
    "SELECT 1 FROM journal AS src INDEXED BY journal_path "
    "WHERE src.root = old.root AND src.path = old.from_path AND src.seq > old.seq)))";
constexpr char kLatestRecord[] =
    "SELECT seq, op, from_path, kind, exec, size, mtime_ns, hash, ancestor, origin, created_ns "
    "FROM journal INDEXED BY journal_path WHERE root = ? AND path = ? ORDER BY seq DESC LIMIT 1";

// The entry, and whether the journal's latest record of its path holds its state: no
// deletion, the same kind, mode and content (an empty hash and none read alike).
constexpr char kEntryJournaled[] =
    "SELECT e.root, e.path, e.kind, e.exec, e.size, e.mtime_ns, e.hash, e.ancestor, e.placement, "
    "coalesce((SELECT j.op != 1 AND j.kind = e.kind AND j.exec = e.exec AND "
    "coalesce(j.hash, x'') = coalesce(e.hash, x'') FROM journal AS j INDEXED BY journal_path "
    "WHERE j.root = e.root AND j.path = e.path ORDER BY j.seq DESC LIMIT 1), 0) "
    "FROM entries AS e WHERE e.root = ? AND e.path = ?";

constexpr char kGetPeer[] =
    "SELECT sent_seq, acked_seq, peer_seq, applied_peer_seq FROM peers "
    "WHERE peer = ? AND root = ?";
constexpr char kSetSent[] =
    "INSERT INTO peers(peer, root, sent_seq) VALUES(?, ?, ?) "
    "ON CONFLICT(peer, root) DO UPDATE SET sent_seq = excluded.sent_seq";
constexpr char kSetAcked[] =
    "INSERT INTO peers(peer, root, acked_seq) VALUES(?, ?, ?) "
    "ON CONFLICT(peer, root) DO UPDATE SET acked_seq = excluded.acked_seq";
constexpr char kSetApplied[] =
    "INSERT INTO peers(peer, root, applied_peer_seq) VALUES(?, ?, ?) "
    "ON CONFLICT(peer, root) DO UPDATE SET applied_peer_seq = excluded.applied_peer_seq";
// ?1 peer, ?2 root, ?3 expected, ?4 new value. A missing row reads as 0, so it is
// created only when 0 is expected; an existing row changes only when it holds ?3.
constexpr char kCasSent[] =
    "INSERT INTO peers(peer, root, sent_seq) SELECT ?1, ?2, ?4 "
    "WHERE ?3 = 0 OR EXISTS (SELECT 1 FROM peers WHERE peer = ?1 AND root = ?2) "
    "ON CONFLICT(peer, root) DO UPDATE SET sent_seq = excluded.sent_seq "
    "WHERE peers.sent_seq = ?3";

constexpr char kPutAgreed[] =
    "INSERT INTO agreed(root, path, hash, at) VALUES(?, ?, ?, ?) "
    "ON CONFLICT(root, path, hash) DO UPDATE SET at = excluded.at";
// Rows tied with the last kept time stamp all stay.
constexpr char kTrimAgreed[] =
    "DELETE FROM agreed WHERE root = ?1 AND path = ?2 AND at < (SELECT min(at) FROM "
    "(SELECT at FROM agreed WHERE root = ?1 AND path = ?2 ORDER BY at DESC LIMIT ?3))";
constexpr char kCountAgreed[] = "SELECT count(*) FROM agreed WHERE root = ? AND path = ?";
constexpr char kWasAgreed[] = "SELECT 1 FROM agreed WHERE root = ? AND path = ? AND hash = ?";
constexpr char kSetAppliedFrom[] =
    "INSERT INTO applied_from(root, path, peer, hash) VALUES(?, ?, ?, ?) "
    "ON CONFLICT(root, path) DO UPDATE SET peer = excluded.peer, hash = excluded.hash";
constexpr char kAppliedFrom[] =
    "SELECT peer FROM applied_from WHERE root = ? AND path = ? AND hash = ?";

constexpr char kSetNoBase[] =
    "INSERT INTO no_base(root, path, hash) VALUES(?, ?, ?) "
    "ON CONFLICT(root, path) DO UPDATE SET hash = excluded.hash";
constexpr char kNoBase[] = "SELECT 1 FROM no_base WHERE root = ? AND path = ? AND hash = ?";

constexpr char kPutReceipt[] =
    "INSERT INTO receipts(root, path, hash, size, mtime_ns, applied_ns, exec) "
    "VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(root, path) DO UPDATE SET hash = excluded.hash, "
    "size = excluded.size, mtime_ns = excluded.mtime_ns, applied_ns = excluded.applied_ns, "
    "exec = excluded.exec";
constexpr char kGetReceipt[] =
    "SELECT root, path, hash, size, mtime_ns, applied_ns, exec FROM receipts "
    "WHERE root = ? AND path = ?";
constexpr char kDeleteReceipt[] = "DELETE FROM receipts WHERE root = ? AND path = ?";
constexpr char kRecentReceipts[] =
    "SELECT root, path, hash, size, mtime_ns, applied_ns FROM receipts "
    "WHERE root = ? AND applied_ns > ?";
constexpr char kPruneReceipts[] = "DELETE FROM receipts WHERE applied_ns < ?";

constexpr char kBeginApply[] =
    "INSERT INTO applying(root, path, hash, device) VALUES(?, ?, ?, ?) "
    "ON CONFLICT(root, path) DO UPDATE SET hash = excluded.hash, device = excluded.device";
constexpr char kEndApply[] = "DELETE FROM applying WHERE root = ? AND path = ?";
constexpr char kApplying[] = "SELECT root, path, hash, device FROM applying WHERE root = ?";

#define VB_HELD_STILL                                                                    \
  "EXISTS (SELECT 1 FROM entries e WHERE e.root = held.root AND e.path = held.path AND " \
  "e.hash = held.hash AND e.placement IN ('stub', 'hydrating'))"
constexpr char kHoldForSpace[] =
    "INSERT INTO held(root, path, hash, size, device) VALUES(?, ?, ?, ?, ?) "
    "ON CONFLICT(root, path) DO UPDATE SET hash = excluded.hash, size = excluded.size, "
    "device = excluded.device";
constexpr char kDropReleasedHeld[] = "DELETE FROM held WHERE root = ? AND NOT " VB_HELD_STILL;
constexpr char kHeldForSpace[] =
    "SELECT root, path, hash, size, device FROM held WHERE root = ? ORDER BY path";
constexpr char kCountHeld[] = "SELECT count(*) FROM held WHERE root = ? AND " VB_HELD_STILL;
#undef VB_HELD_STILL

constexpr char kAddConflict[] =
    "INSERT INTO conflicts(root, path, kind, a_hash, b_hash, ancestor, a_device, b_device, "
    "created_ns, status, resolution, label) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kOpenConflictsAll[] =
    "SELECT " VB_CONFLICT_COLS " FROM conflicts WHERE status = 'open' ORDER BY created_ns, id";
constexpr char kOpenConflictsRoot[] = "SELECT " VB_CONFLICT_COLS
                                      " FROM conflicts WHERE root = ? AND status = 'open' "
                                      "ORDER BY created_ns, id";
constexpr char kOpenConflictFor[] =
    "SELECT " VB_CONFLICT_COLS
    " FROM conflicts WHERE root = ? AND path = ? AND status = 'open' "
    "ORDER BY created_ns DESC, id DESC LIMIT 1";
constexpr char kResolveConflict[] =
    "UPDATE conflicts SET status = 'resolved', resolution = ? WHERE id = ?";
constexpr char kLabelConflict[] = "UPDATE conflicts SET label = ? WHERE id = ?";

constexpr char kAddVersion[] =
    "INSERT INTO versions(root, path, hash, size, replaced_ns, reason) "
    "VALUES(?, ?, ?, ?, ?, ?)";
constexpr char kOldVersions[] = "SELECT hash FROM versions WHERE replaced_ns < ?";
constexpr char kDeleteOldVersions[] = "DELETE FROM versions WHERE replaced_ns < ?";
constexpr char kVersionReferenced[] =
    "SELECT EXISTS (SELECT 1 FROM versions INDEXED BY versions_hash WHERE hash = ?)";

#undef VB_ENTRY_COLS
#undef VB_JOURNAL_COLS
#undef VB_CONFLICT_COLS

base::Error DecodeEntryFrom(Row& r, Entry* e) {
  e->Root = r.Text();
  e->Path = r.Text();
  e->Kind = static_cast<Kind>(r.Int());
  e->Executable = r.Bool();
  e->Size = r.Int();
  e->MtimeNS = r.Int();
  e->Hash = r.Blob();
  e->Ancestor = r.Blob();
  e->Placement = r.Text();
  return r.err();
}

base::Error DecodeEntry(const Query& q, Entry* e) {
  Row r(q);
  return DecodeEntryFrom(r, e);
}

base::Error DecodeRecordFrom(Row& r, Record* rec) {
  rec->Root = r.Text();
  rec->Seq = static_cast<uint64_t>(r.Int());
  rec->Op = static_cast<Op>(r.Int());
  rec->Path = r.Text();
  rec->FromPath = r.Text();
  rec->Kind = static_cast<Kind>(r.Int());
  rec->Executable = r.Bool();
  rec->Size = r.Int();
  rec->MtimeNS = r.Int();
  rec->Hash = r.Blob();
  rec->Ancestor = r.Blob();
  rec->Origin = r.Text();
  rec->CreatedNS = r.Int();
  rec->Payload = r.Blob();
  return r.err();
}

base::Error DecodeRecord(const Query& q, Record* rec) {
  Row r(q);
  return DecodeRecordFrom(r, rec);
}

base::Error DecodeAckedRecord(const Query& q, AckedRecord* a) {
  Row r(q);
  Record& rec = a->Rec;
  rec.Root = r.Text();
  rec.Seq = static_cast<uint64_t>(r.Int());
  rec.Op = static_cast<Op>(r.Int());
  rec.Path = r.Text();
  rec.Kind = static_cast<Kind>(r.Int());
  rec.Hash = r.Blob();
  rec.Payload = r.Blob();
  if (!r.Bool()) return r.err();
  VB_RETURN_IF_ERROR(r.err());
  return DecodeEntryFrom(r, &a->Now.emplace());
}

base::Error DecodeSendRecord(const Query& q, SendRecord* rec) {
  Row r(q);
  VB_RETURN_IF_ERROR(DecodeRecordFrom(r, &rec->Rec));
  rec->Superseded = r.Bool();
  return r.err();
}

base::Error DecodeConflict(const Query& q, Conflict* c) {
  Row r(q);
  c->ID = r.Int();
  c->Root = r.Text();
  c->Path = r.Text();
  c->Kind = r.Text();
  c->AHash = r.Blob();
  c->BHash = r.Blob();
  c->Ancestor = r.Blob();
  c->ADevice = r.Text();
  c->BDevice = r.Text();
  c->CreatedNS = r.Int();
  c->Status = r.Text();
  c->Resolution = r.Text();
  c->Label = r.Text();
  return r.err();
}

// Reads every row of q; the first row that fails to decode ends it with no list.
template <typename T, typename Decode>
base::Result<std::vector<T>> Collect(Query& q, Decode decode) {
  std::vector<T> out;
  for (;;) {
    VB_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) return out;
    T v;
    VB_RETURN_IF_ERROR(decode(q, &v));
    out.push_back(std::move(v));
  }
}

// The first row of q decoded, or none without a row.
template <typename T, typename Decode>
base::Result<std::optional<T>> Single(Query& q, Decode decode) {
  VB_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return std::optional<T>();
  T v;
  VB_RETURN_IF_ERROR(decode(q, &v));
  return std::optional<T>(std::move(v));
}

// One integer from a statement that yields at most one row; fallback without a row.
base::Result<int64_t> ScalarInt(Query& q, int64_t fallback) {
  VB_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return fallback;
  Row r(q);
  int64_t v = r.Int();
  if (r.err()) return r.err();
  return v;
}

base::Result<int64_t> CountEntriesOn(Conn* c, std::string_view root) {
  VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kCountEntries));
  q.Text(root);
  return ScalarInt(q, 0);
}

base::Result<uint64_t> CurrentSeqOn(Conn* c, std::string_view root) {
  VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kGetNext));
  q.Text(root);
  VB_ASSIGN_OR_RETURN(int64_t next, ScalarInt(q, 1));
  return next > 0 ? static_cast<uint64_t>(next - 1) : 0;
}

base::Result<PeerState> GetPeerOn(Conn* c, std::string_view peer, std::string_view root) {
  VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kGetPeer));
  q.Text(peer).Text(root);
  PeerState p{.Peer = std::string(peer), .Root = std::string(root)};
  VB_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return p;
  Row r(q);
  p.SentSeq = static_cast<uint64_t>(r.Int());
  p.AckedSeq = static_cast<uint64_t>(r.Int());
  p.PeerSeq = static_cast<uint64_t>(r.Int());
  p.AppliedPeerSeq = static_cast<uint64_t>(r.Int());
  if (r.err()) return r.err();
  return p;
}

// The smallest text above every text that begins with prefix; none for a prefix of
// only 0xFF bytes (or none at all), which has no upper bound.
std::optional<std::string> PrefixSuccessor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xFF) s.pop_back();
  if (s.empty()) return std::nullopt;
  s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
  return s;
}

base::Error ApplySettings(Conn* c, const char* const* pragmas, size_t n) {
  for (size_t i = 0; i < n; ++i) VB_RETURN_IF_ERROR(c->Exec(pragmas[i]));
  return base::Error();
}

}  // namespace

// Holds the read-write connection for one method call or row walk.
class DB::Writer {
 public:
  explicit Writer(DB* db) : db_(db) {
    if (db->db_holder_.load() == std::this_thread::get_id()) {
      err_ = kConnectionInUse;
      return;
    }
    // A group's thread holds db_mu_ already, for the whole group.
    if (db->InGroup()) {
      grouped_ = true;
      whole_ = db->group_whole_;
    } else {
      lock_ = std::unique_lock<std::mutex>(db->db_mu_);
      if (!db->db_) {
        err_ = kClosed;
        lock_.unlock();
        return;
      }
    }
    db->db_holder_.store(std::this_thread::get_id());
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (lock_.owns_lock() || grouped_) db_->db_holder_.store(std::thread::id());
  }

  const base::Error& err() const { return err_; }
  // Whether the call runs inside its thread's group, and whether a failure of the call
  // takes back that whole group.
  bool grouped() const { return grouped_; }
  bool whole() const { return whole_; }
  Conn* operator->() const { return db_->db_.get(); }
  Conn* get() const { return db_->db_.get(); }

 private:
  DB* db_;
  std::unique_lock<std::mutex> lock_;
  bool grouped_ = false;
  bool whole_ = false;
  base::Error err_;
};

// Borrows one read-only connection, waiting while both are lent out.
class DB::Reader {
 public:
  explicit Reader(DB* db) : db_(db) {
    std::unique_lock<std::mutex> lk(db->ro_mu_);
    db->ro_cv_.wait(lk, [&] {
      for (bool f : db->ro_free_) {
        if (f) return true;
      }
      return db->ro_.empty();
    });
    if (db->ro_.empty()) {
      err_ = kClosed;
      return;
    }
    for (size_t i = 0; i < db->ro_free_.size(); ++i) {
      if (db->ro_free_[i]) {
        db->ro_free_[i] = false;
        slot_ = static_cast<int>(i);
        break;
      }
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (slot_ < 0) return;
    {
      std::lock_guard<std::mutex> lk(db_->ro_mu_);
      db_->ro_free_[slot_] = true;
    }
    db_->ro_cv_.notify_all();
  }

  const base::Error& err() const { return err_; }
  Conn* get() const { return db_->ro_[slot_].get(); }

 private:
  DB* db_;
  int slot_ = -1;
  base::Error err_;
};

// The transaction of one call: BEGIN IMMEDIATE and COMMIT, or a savepoint inside a
// group. Begin starts it; unless committed it is rolled back, also after a failed
// COMMIT that left it open. Inside a group only the call's own statements go; inside
// an open group that fails whole the call has no transaction of its own, and the whole
// group's goes.
class TxGuard {
 public:
  TxGuard(Conn* c, bool grouped, bool whole)
      : c_(c),
        grouped_(grouped),
        bare_(grouped && whole && sqlite3_get_autocommit(c->raw()) == 0) {}
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;
  ~TxGuard() {
    if (!begun_ || done_) return;
    // A failed statement may have ended the whole transaction already (SQLite rolls
    // back on some errors); a group's end reports that.
    if (sqlite3_get_autocommit(c_->raw()) != 0) return;
    if (bare_) {
      if (auto q = c_->Prepare(kRollback); q.ok()) (void)q->Run();
      return;
    }
    if (grouped_) {
      for (const char* sql : {kRollbackTo, kRelease}) {
        if (auto q = c_->Prepare(sql); q.ok()) (void)q->Run();
      }
      return;
    }
    if (auto q = c_->Prepare(kRollback); q.ok()) (void)q->Run();
  }
  base::Error Begin() {
    if (!bare_) {
      VB_ASSIGN_OR_RETURN(Query q, c_->Prepare(grouped_ ? kSavepoint : kBegin));
      VB_RETURN_IF_ERROR(q.Run());
    }
    begun_ = true;
    return base::Error();
  }
  base::Error Commit() {
    if (bare_) {
      done_ = true;
      return base::Error();
    }
    VB_ASSIGN_OR_RETURN(Query q, c_->Prepare(grouped_ ? kRelease : kCommit));
    VB_RETURN_IF_ERROR(q.Run());
    done_ = true;
    return base::Error();
  }

 private:
  Conn* c_;
  const bool grouped_;
  const bool bare_;  // inside the open transaction of a group that fails whole
  bool begun_ = false;
  bool done_ = false;
};

// Past kCheckpointFrames a commit wakes the checkpointer, which copies the log on its
// own connection without blocking the writer. While writes go on the log restarts only
// once the copy has caught up, so a writer that gets kCheckpointOwnFrames ahead waits
// for the copy under way and then copies the rest itself, which bounds the log.
constexpr int kCheckpointFrames = 1000;
constexpr int kCheckpointOwnFrames = 8 * kCheckpointFrames;

class DB::Checkpointer {
 public:
  static base::Result<std::unique_ptr<Checkpointer>> Open(const std::string& path) {
    VB_ASSIGN_OR_RETURN(std::unique_ptr<Conn> c, Conn::Open(path, /*read_only=*/false));
    // Its flushes follow the read-write connection's setting.
    VB_RETURN_IF_ERROR(c->Exec("PRAGMA synchronous = NORMAL"));
    return std::unique_ptr<Checkpointer>(new Checkpointer(std::move(c)));
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    (void)conn_->Close();
  }

  // Takes over the automatic checkpoints of the writer's connection w.
  void Attach(sqlite3* w) { sqlite3_wal_hook(w, &Checkpointer::Committed, this); }
  void Detach(sqlite3* w) {
    sqlite3_wal_hook(w, nullptr, nullptr);
    sqlite3_wal_autocheckpoint(w, kCheckpointFrames);
  }

 private:
  explicit Checkpointer(std::unique_ptr<Conn> c)
      : conn_(std::move(c)), thread_([this] { Run(); }) {}

  // Called by SQLite after each commit on the writer's connection, with the log's length.
  static int Committed(void* self, sqlite3* w, const char* db, int frames) {
    if (frames >= kCheckpointOwnFrames) {
      // Only one checkpoint runs at a time: the thread's copy ends first.
      static_cast<Checkpointer*>(self)->WaitIdle();
      (void)sqlite3_wal_checkpoint_v2(w, db, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (frames >= kCheckpointFrames) {
      static_cast<Checkpointer*>(self)->Wake();
    }
    return SQLITE_OK;
  }
  void Wake() {
    {
      std::lock_guard lk(mu_);
      due_ = true;
    }
    cv_.notify_one();
  }
  void WaitIdle() {
    std::unique_lock lk(mu_);
    due_ = false;
    idle_.wait(lk, [this] { return !running_; });
  }
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
      running_ = true;
      lk.unlock();
      // A passive checkpoint takes no lock that a writer or reader waits for; what it
      // cannot copy yet waits for the next wake.
      (void)sqlite3_wal_checkpoint_v2(conn_->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
      lk.lock();
      running_ = false;
      idle_.notify_all();
    }
  }

  std::unique_ptr<Conn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  bool due_ = false;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

DB::DB(Options opts) : opts_(std::move(opts)) {}

DB::~DB() { (void)Close(); }

int64_t DB::Now() const {
  if (opts_.Now) return opts_.Now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<std::unique_ptr<DB>> DB::Open(const std::string& path, Options opts) {
  std::unique_ptr<DB> db(new DB(std::move(opts)));

  VB_ASSIGN_OR_RETURN(std::unique_ptr<Conn> rw, Conn::Open(path, /*read_only=*/false));
  static constexpr const char* kFirst[] = {"PRAGMA busy_timeout = 5000"};
  VB_RETURN_IF_ERROR(ApplySettings(rw.get(), kFirst, std::size(kFirst)));
  VB_ASSIGN_OR_RETURN(std::string mode, rw->QueryText("PRAGMA journal_mode = WAL"));
  if (mode != "wal") return base::Errorf("journal_mode: got {}, want wal", mode);
  static constexpr const char* kRest[] = {
      "PRAGMA synchronous = NORMAL",
      "PRAGMA cache_size = -32768",
      "PRAGMA temp_store = MEMORY",
      "PRAGMA query_only = 0",
  };
  VB_RETURN_IF_ERROR(ApplySettings(rw.get(), kRest, std::size(kRest)));

  // The schema in one transaction, which takes the write lock only once a statement
  // has something to create. A failed statement keeps the ones before it, as statements
  // committed one by one would.
  VB_RETURN_IF_ERROR(rw->Exec("BEGIN"));
  for (const char* stmt : kSchema) {
    if (base::Error err = rw->Exec(stmt)) {
      if (!sqlite3_get_autocommit(rw->raw())) (void)rw->Exec("COMMIT");
      (void)rw->Close();
      return base::WrapMessage(err, fmt::format("migrate: {}: {}", err.message(), stmt));
    }
  }
  if (base::Error err = rw->Exec("COMMIT")) {
    (void)rw->Close();
    return base::WrapMessage(err, fmt::format("migrate: {}", err.message()));
  }

  static constexpr const char* kReadOnly[] = {
      "PRAGMA busy_timeout = 2000",
      "PRAGMA query_only = 1",
  };
  for (int i = 0; i < kReadOnlyConns; ++i) {
    auto ro = Conn::Open(path, /*read_only=*/true);
    base::Error err =
        ro.ok() ? ApplySettings(ro->get(), kReadOnly, std::size(kReadOnly)) : ro.error();
    if (err) {
      db->ro_.clear();
      (void)rw->Close();
      return err;
    }
    db->ro_.push_back(std::move(*ro));
    db->ro_free_.push_back(true);
  }
  // Without its own connection the writer keeps checkpointing as SQLite does by default.
  if (auto cp = Checkpointer::Open(path); cp.ok()) {
    db->checkpointer_ = std::move(*cp);
    db->checkpointer_->Attach(rw->raw());
  }
  db->db_ = std::move(rw);
  return db;
}

base::Error DB::BeginGroup(GroupFailure failure) {
  if (InGroup()) return base::Errorf("index: a group is already open on this thread");
  if (db_holder_.load() == std::this_thread::get_id()) return kConnectionInUse;
  std::unique_lock<std::mutex> lk(db_mu_);
  if (!db_) return kClosed;
  {
    VB_ASSIGN_OR_RETURN(Query q, db_->Prepare(kBegin));
    VB_RETURN_IF_ERROR(q.Run());
  }
  group_lock_ = std::move(lk);
  group_next_.clear();
  group_whole_ = failure == GroupFailure::kGroup;
  group_thread_.store(std::this_thread::get_id());
  return base::Error();
}

base::Error DB::FlushGroupSeq() {
  for (const auto& [root, next] : group_next_) {
    VB_ASSIGN_OR_RETURN(Query q, db_->Prepare(kSetNext));
    VB_RETURN_IF_ERROR(q.Text(root).Int(next).Run());
  }
  return base::Error();
}

base::Error DB::EndGroup() {
  if (!InGroup()) return base::Error();
  base::Error err;
  if (GroupLost()) {
    err = base::Errorf("index: the transaction ended early; the calls before that are lost");
  } else if (base::Error ferr = FlushGroupSeq()) {
    err = ferr;
  } else if (auto q = db_->Prepare(kCommit); !q.ok()) {
    err = q.error();
  } else {
    err = q->Run();
  }
  if (err && sqlite3_get_autocommit(db_->raw()) == 0) {
    if (auto q = db_->Prepare(kRollback); q.ok()) (void)q->Run();
  }
  group_next_.clear();
  group_thread_.store(std::thread::id());
  std::vector<std::function<void()>> after = std::move(group_after_);
  group_after_.clear();
  { std::unique_lock<std::mutex> lk = std::move(group_lock_); }
  for (auto& fn : after) fn();
  return err ? base::Wrapf(err, "commit group") : base::Error();
}

bool DB::GroupLost() const { return InGroup() && db_ && sqlite3_get_autocommit(db_->raw()) != 0; }

void DB::AfterGroup(std::function<void()> fn) {
  if (!InGroup()) return fn();
  group_after_.push_back(std::move(fn));
}

base::Error DB::Close() {
  if (db_holder_.load() == std::this_thread::get_id()) return kConnectionInUse;
  if (InGroup()) return base::Errorf("index: close with a group open");
  {
    std::unique_lock<std::mutex> lk(ro_mu_);
    ro_cv_.wait(lk, [&] {
      for (bool f : ro_free_) {
        if (!f) return false;
      }
      return true;
    });
    for (auto& c : ro_) (void)c->Close();
    ro_.clear();
    ro_free_.clear();
  }
  ro_cv_.notify_all();
  std::lock_guard<std::mutex> lk(db_mu_);
  if (!db_) return base::Error();
  if (checkpointer_) {
    checkpointer_->Detach(db_->raw());
    checkpointer_.reset();
  }
  base::Error err = db_->Close();
  db_.reset();
  return err;
}

// Meta.

base::Result<std::optional<std::string>> DB::LookupMeta(std::string_view key) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kGetMeta));
  q.Text(key);
  VB_ASSIGN_OR_RETURN(bool row, q.Step());
  if (!row) return std::optional<std::string>();
  Row r(q);
  std::string v = r.Text();
  if (r.err()) return r.err();
  return std::optional<std::string>(std::move(v));
}

std::optional<std::string> DB::GetMeta(std::string_view key) {
  auto r = LookupMeta(key);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

base::Error DB::SetMeta(std::string_view key, std::string_view value) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kSetMeta));
  return q.Text(key).Text(value).Run();
}

// Entries.

base::Result<std::optional<Entry>> DB::GetEntry(std::string_view root, std::string_view path) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kGetEntry));
  q.Text(root).Text(path);
  return Single<Entry>(q, DecodeEntry);
}

namespace {

base::Error PutEntryOn(Conn* c, Entry* e) {
  if (e->Placement.empty()) e->Placement = kPlacementPresent;
  VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kPutEntry));
  return q.Text(e->Root)
      .Text(e->Path)
      .Int(static_cast<int64_t>(e->Kind))
      .Int(e->Executable ? 1 : 0)
      .Int(e->Size)
      .Int(e->MtimeNS)
      .Blob(e->Hash)
      .Blob(e->Ancestor)
      .Text(e->Placement)
      .Run();
}

base::Error DeleteEntryOn(Conn* c, std::string_view root, std::string_view path) {
  VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kDeleteEntry));
  return q.Text(root).Text(path).Run();
}

}  // namespace

base::Error DB::PutEntry(Entry* e) {
  Writer w(this);
  if (w.err()) return w.err();
  return PutEntryOn(w.get(), e);
}

base::Error DB::DeleteEntry(std::string_view root, std::string_view path) {
  Writer w(this);
  if (w.err()) return w.err();
  return DeleteEntryOn(w.get(), root, path);
}

base::Error DB::SetAncestor(std::string_view root, std::string_view path, std::string_view hash) {
  Writer w(this);
  if (w.err()) return w.err();
  {
    VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kSetAncestor));
    VB_RETURN_IF_ERROR(q.Blob(hash).Text(root).Text(path).Run());
  }
  return RememberAgreedLocked(w.get(), root, path, hash);
}

base::Error DB::ForEachEntry(const base::Context& ctx, std::string_view root,
                             const std::function<base::Error(const Entry&)>& fn) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kForEachEntry));
  q.Text(root);
  for (;;) {
    VB_RETURN_IF_ERROR(ctx.err());
    VB_ASSIGN_OR_RETURN(bool row, q.Step());
    if (!row) return base::Error();
    Entry e;
    VB_RETURN_IF_ERROR(DecodeEntry(q, &e));
    VB_RETURN_IF_ERROR(fn(e));
  }
}

base::Result<int64_t> DB::CountEntries(std::string_view root) {
  Writer w(this);
  if (w.err()) return w.err();
  return CountEntriesOn(w.get(), root);
}

namespace {

base::Result<std::vector<Entry>> ChildrenOfOn(Conn* c, std::string_view root,
                                              std::string_view dir) {
  std::string key = dir.empty() || dir == "." ? std::string() : std::string(dir) + "/";
  VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kChildrenOf));
  q.Text(root).Text(key);
  return Collect<Entry>(q, DecodeEntry);
}

}  // namespace

base::Result<std::vector<Entry>> DB::ChildrenOf(std::string_view root, std::string_view dir) {
  Writer w(this);
  if (w.err()) return w.err();
  return ChildrenOfOn(w.get(), root, dir);
}

base::Result<std::vector<Entry>> DB::EntriesUnder(std::string_view root, std::string_view prefix) {
  std::optional<std::string> upper = PrefixSuccessor(prefix);
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(upper ? kEntriesUnder : kEntriesFrom));
  // Both bounds are text: a blob bound would sort above every path.
  q.Text(root).Text(prefix);
  if (upper) q.Text(*upper);
  return Collect<Entry>(q, DecodeEntry);
}

bool DB::HashInUse(std::string_view hash) {
  Writer w(this);
  if (w.err()) return true;
  auto q = w->Prepare(kHashInUse);
  if (!q.ok()) return true;
  q->Blob(hash);
  auto v = ScalarInt(*q, 1);
  return !v.ok() || *v != 0;
}

bool DB::HashNamedIn(std::string_view root, std::string_view hash) {
  Writer w(this);
  if (w.err()) return true;
  auto q = w->Prepare(kHashNamedIn);
  if (!q.ok()) return true;
  q->Blob(hash).Text(root);
  auto v = ScalarInt(*q, 1);
  return !v.ok() || *v != 0;
}

// Journal and sequences.

base::Result<uint64_t> DB::CurrentSeq(std::string_view root) {
  Writer w(this);
  if (w.err()) return w.err();
  if (w.grouped()) {
    if (auto it = group_next_.find(root); it != group_next_.end()) {
      return static_cast<uint64_t>(it->second - 1);
    }
  }
  return CurrentSeqOn(w.get(), root);
}

base::Error DB::AppendRecord(Record* rec, Entry* entry) { return AppendRecordTo(rec, entry, true); }

base::Error DB::AppendRecordOf(Record* rec) { return AppendRecordTo(rec, nullptr, false); }

base::Error DB::AppendRecordTo(Record* rec, Entry* entry, bool applyToEntries) {
  Writer w(this);
  if (w.err()) return w.err();
  Conn* c = w.get();
  // Inside a group whose transaction is still open the counter lives in group_next_
  // and reaches the seq table in the group's commit; a group whose transaction ended
  // early commits call by call, so its counter goes back to the table. Told before the
  // call's savepoint, which outside a transaction begins one of its own.
  const bool live_group = w.grouped() && sqlite3_get_autocommit(c->raw()) == 0;
  TxGuard tx(c, w.grouped(), w.whole());
  VB_RETURN_IF_ERROR(tx.Begin());

  if (w.grouped() && !live_group) group_next_.clear();
  auto cached = live_group ? group_next_.find(rec->Root) : group_next_.end();
  int64_t next = 1;
  if (cached != group_next_.end()) {
    next = cached->second;
  } else {
    VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kGetNext));
    q.Text(rec->Root);
    VB_ASSIGN_OR_RETURN(next, ScalarInt(q, 1));
  }
  rec->Seq = static_cast<uint64_t>(next);
  if (rec->CreatedNS == 0) rec->CreatedNS = Now();
  if (!live_group) {
    VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kSetNext));
    VB_RETURN_IF_ERROR(q.Text(rec->Root).Int(next + 1).Run());
  }
  {
    VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kInsertRecord));
    VB_RETURN_IF_ERROR(q.Text(rec->Root)
                           .Int(static_cast<int64_t>(rec->Seq))
                           .Int(static_cast<int64_t>(rec->Op))
                           .Text(rec->Path)
                           .Text(rec->FromPath)
                           .Int(static_cast<int64_t>(rec->Kind))
                           .Int(rec->Executable ? 1 : 0)
                           .Int(rec->Size)
                           .Int(rec->MtimeNS)
                           .Blob(rec->Hash)
                           .Blob(rec->Ancestor)
                           .Text(rec->Origin)
                           .Int(rec->CreatedNS)
                           .Blob(rec->Payload)
                           .Run());
  }
  if (applyToEntries && rec->Op != Op::kGit) {
    bool renamed = rec->Op == Op::kRename && !rec->FromPath.empty();
    if (renamed) VB_RETURN_IF_ERROR(DeleteEntryOn(c, rec->Root, rec->FromPath));
    if (entry != nullptr) {
      VB_RETURN_IF_ERROR(PutEntryOn(c, entry));
    } else {
      VB_RETURN_IF_ERROR(DeleteEntryOn(c, rec->Root, rec->Path));
    }
  }
  VB_RETURN_IF_ERROR(tx.Commit());
  if (live_group) {
    if (cached != group_next_.end()) {
      cached->second = next + 1;
    } else {
      group_next_.emplace(rec->Root, next + 1);
    }
  }
  return base::Error();
}

base::Result<std::vector<Record>> DB::RecordsAfter(std::string_view root, uint64_t after,
                                                   int64_t limit) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kRecordsAfter));
  q.Text(root).Int(static_cast<int64_t>(after)).Int(limit);
  return Collect<Record>(q, DecodeRecord);
}

base::Result<std::vector<AckedRecord>> DB::AckedRecordsAfter(std::string_view root, uint64_t after,
                                                             int64_t limit) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kAckedRecordsAfter));
  q.Text(root).Int(static_cast<int64_t>(after)).Int(limit);
  return Collect<AckedRecord>(q, DecodeAckedRecord);
}

base::Result<int64_t> DB::CompactJournalRange(std::string_view root, uint64_t from, uint64_t to) {
  if (from >= to) return int64_t{0};
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kCompact));
  VB_RETURN_IF_ERROR(
      q.Text(root).Int(static_cast<int64_t>(from)).Int(static_cast<int64_t>(to)).Run());
  return static_cast<int64_t>(sqlite3_changes64(w->raw()));
}

base::Result<std::optional<JournaledEntry>> DB::GetEntryJournaled(std::string_view root,
                                                                  std::string_view path) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kEntryJournaled));
  q.Text(root).Text(path);
  return Single<JournaledEntry>(q, [](const Query& q, JournaledEntry* got) {
    Row r(q);
    VB_RETURN_IF_ERROR(DecodeEntryFrom(r, &got->Now));
    got->Journaled = r.Bool();
    return r.err();
  });
}

std::optional<Record> DB::LatestLocalRecord(std::string_view root, std::string_view path) {
  Writer w(this);
  if (w.err()) return std::nullopt;
  auto q = w->Prepare(kLatestRecord);
  if (!q.ok()) return std::nullopt;
  q->Text(root).Text(path);
  auto row = q->Step();
  if (!row.ok() || !*row) return std::nullopt;
  Record rec{.Root = std::string(root), .Path = std::string(path)};
  Row r(*q);
  rec.Seq = static_cast<uint64_t>(r.Int());
  rec.Op = static_cast<Op>(r.Int());
  rec.FromPath = r.Text();
  rec.Kind = static_cast<Kind>(r.Int());
  rec.Executable = r.Bool();
  rec.Size = r.Int();
  rec.MtimeNS = r.Int();
  rec.Hash = r.Blob();
  rec.Ancestor = r.Blob();
  rec.Origin = r.Text();
  rec.CreatedNS = r.Int();
  if (r.err()) return std::nullopt;
  return rec;
}

// Peers.

base::Result<PeerState> DB::GetPeer(std::string_view peer, std::string_view root) {
  Writer w(this);
  if (w.err()) return w.err();
  return GetPeerOn(w.get(), peer, root);
}

base::Error DB::SetPeerColumn(const char* sql, std::string_view peer, std::string_view root,
                              uint64_t seq) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(sql));
  return q.Text(peer).Text(root).Int(static_cast<int64_t>(seq)).Run();
}

base::Error DB::SetSentSeq(std::string_view peer, std::string_view root, uint64_t seq) {
  return SetPeerColumn(kSetSent, peer, root, seq);
}

base::Result<bool> DB::CompareAndSetSentSeq(std::string_view peer, std::string_view root,
                                            uint64_t expected, uint64_t seq) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kCasSent));
  VB_RETURN_IF_ERROR(q.Text(peer)
                         .Text(root)
                         .Int(static_cast<int64_t>(expected))
                         .Int(static_cast<int64_t>(seq))
                         .Run());
  return sqlite3_changes64(w->raw()) > 0;
}

base::Error DB::SetAckedSeq(std::string_view peer, std::string_view root, uint64_t seq) {
  return SetPeerColumn(kSetAcked, peer, root, seq);
}

base::Error DB::SetAppliedPeerSeq(std::string_view peer, std::string_view root, uint64_t seq) {
  return SetPeerColumn(kSetApplied, peer, root, seq);
}

// Agreed hashes.

base::Error DB::RememberAgreedLocked(Conn* c, std::string_view root, std::string_view path,
                                     std::string_view hash) {
  if (hash.empty()) return base::Error();
  {
    VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kPutAgreed));
    VB_RETURN_IF_ERROR(q.Text(root).Text(path).Blob(hash).Int(Now()).Run());
  }
  // Counting the path's few rows costs much less than the trim's sort of them.
  {
    VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kCountAgreed));
    q.Text(root).Text(path);
    VB_ASSIGN_OR_RETURN(int64_t rows, ScalarInt(q, 0));
    if (rows <= kAgreedPerPath) return base::Error();
  }
  VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kTrimAgreed));
  return q.Text(root).Text(path).Int(kAgreedPerPath).Run();
}

base::Error DB::RememberAgreed(std::string_view root, std::string_view path,
                               std::string_view hash) {
  if (hash.empty()) return base::Error();
  Writer w(this);
  if (w.err()) return w.err();
  return RememberAgreedLocked(w.get(), root, path, hash);
}

namespace {

// Whether the query of a root, path and hash finds a row; a failed read finds none.
bool FindsRow(Conn* c, const char* sql, std::string_view root, std::string_view path,
              std::string_view hash) {
  auto q = c->Prepare(sql);
  if (!q.ok()) return false;
  q->Text(root).Text(path).Blob(hash);
  auto row = q->Step();
  return row.ok() && *row;
}

}  // namespace

bool DB::WasAgreed(std::string_view root, std::string_view path, std::string_view hash) {
  if (hash.empty()) return false;
  Writer w(this);
  return !w.err() && FindsRow(w.get(), kWasAgreed, root, path, hash);
}

base::Error DB::SetAppliedFrom(std::string_view root, std::string_view path, std::string_view peer,
                               std::string_view hash) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kSetAppliedFrom));
  return q.Text(root).Text(path).Text(peer).Blob(hash).Run();
}

std::string DB::AppliedFrom(std::string_view root, std::string_view path, std::string_view hash) {
  Writer w(this);
  if (w.err()) return "";
  auto q = w->Prepare(kAppliedFrom);
  if (!q.ok()) return "";
  q->Text(root).Text(path).Blob(hash);
  auto row = q->Step();
  if (!row.ok() || !*row) return "";
  Row r(*q);
  std::string peer = r.Text();
  return r.err() ? "" : peer;
}

base::Error DB::SetNoBase(std::string_view root, std::string_view path, std::string_view hash) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kSetNoBase));
  return q.Text(root).Text(path).Blob(hash).Run();
}

bool DB::NoBase(std::string_view root, std::string_view path, std::string_view hash) {
  Writer w(this);
  return !w.err() && FindsRow(w.get(), kNoBase, root, path, hash);
}

// Receipts.

namespace {

base::Error PutReceiptOn(Conn* c, const Receipt& r) {
  VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kPutReceipt));
  return q.Text(r.Root)
      .Text(r.Path)
      .Blob(r.Hash)
      .Int(r.Size)
      .Int(r.MtimeNS)
      .Int(r.AppliedNS)
      .Int(r.Executable ? 1 : 0)
      .Run();
}

}  // namespace

base::Error DB::PutReceipt(const Receipt& r) {
  Writer w(this);
  if (w.err()) return w.err();
  return PutReceiptOn(w.get(), r);
}

base::Error DB::PutApplied(const Receipt& r, Entry* e, std::string_view from) {
  Writer w(this);
  if (w.err()) return w.err();
  Conn* c = w.get();
  TxGuard tx(c, w.grouped(), w.whole());
  VB_RETURN_IF_ERROR(tx.Begin());
  VB_RETURN_IF_ERROR(PutReceiptOn(c, r));
  VB_RETURN_IF_ERROR(PutEntryOn(c, e));
  {
    VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kEndApply));
    VB_RETURN_IF_ERROR(q.Text(e->Root).Text(e->Path).Run());
  }
  // After the entry: its change of content has already dropped any earlier row.
  if (!from.empty() && !e->Hash.empty() && e->Kind != Kind::kDir) {
    VB_ASSIGN_OR_RETURN(Query q, c->Prepare(kSetAppliedFrom));
    VB_RETURN_IF_ERROR(q.Text(e->Root).Text(e->Path).Text(from).Blob(e->Hash).Run());
  }
  return tx.Commit();
}

namespace {

// A receipt's columns up to its applied time, in the order the receipt reads select them.
void ReceiptFrom(Row& r, Receipt* rc) {
  rc->Root = r.Text();
  rc->Path = r.Text();
  rc->Hash = r.Blob();
  rc->Size = r.Int();
  rc->MtimeNS = r.Int();
  rc->AppliedNS = r.Int();
}

}  // namespace

base::Result<std::optional<Receipt>> DB::GetReceipt(std::string_view root, std::string_view path) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kGetReceipt));
  q.Text(root).Text(path);
  return Single<Receipt>(q, [](const Query& q, Receipt* rc) {
    Row r(q);
    ReceiptFrom(r, rc);
    rc->Executable = r.Bool();
    return r.err();
  });
}

base::Error DB::DeleteReceipt(std::string_view root, std::string_view path) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kDeleteReceipt));
  return q.Text(root).Text(path).Run();
}

base::Result<std::vector<Receipt>> DB::RecentReceipts(std::string_view root, int64_t since) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kRecentReceipts));
  q.Text(root).Int(since);
  return Collect<Receipt>(q, [](const Query& q, Receipt* rc) {
    Row r(q);
    ReceiptFrom(r, rc);
    return r.err();
  });
}

base::Error DB::PruneReceipts(int64_t before) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kPruneReceipts));
  return q.Int(before).Run();
}

// Content on its way into place.

base::Error DB::BeginApply(const index::Applying& a) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kBeginApply));
  return q.Text(a.Root).Text(a.Path).Blob(a.Hash).Text(a.Device).Run();
}

base::Error DB::EndApply(std::string_view root, std::string_view path) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kEndApply));
  return q.Text(root).Text(path).Run();
}

base::Result<std::vector<index::Applying>> DB::PendingApplies(std::string_view root) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kApplying));
  q.Text(root);
  return Collect<index::Applying>(q, [](const Query& q, index::Applying* a) {
    Row r(q);
    a->Root = r.Text();
    a->Path = r.Text();
    a->Hash = r.Blob();
    a->Device = r.Text();
    return r.err();
  });
}

// Content held back for free space.

base::Error DB::HoldForSpace(const Held& h) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kHoldForSpace));
  return q.Text(h.Root).Text(h.Path).Blob(h.Hash).Int(h.Size).Text(h.Device).Run();
}

base::Result<std::vector<Held>> DB::HeldForSpace(std::string_view root) {
  Writer w(this);
  if (w.err()) return w.err();
  {
    VB_ASSIGN_OR_RETURN(Query drop, w->Prepare(kDropReleasedHeld));
    VB_RETURN_IF_ERROR(drop.Text(root).Run());
  }
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kHeldForSpace));
  q.Text(root);
  return Collect<Held>(q, [](const Query& q, Held* h) {
    Row r(q);
    h->Root = r.Text();
    h->Path = r.Text();
    h->Hash = r.Blob();
    h->Size = r.Int();
    h->Device = r.Text();
    return r.err();
  });
}

// Conflicts.

base::Result<int64_t> DB::AddConflict(Conflict* c) {
  if (c->CreatedNS == 0) c->CreatedNS = Now();
  if (c->Status.empty()) c->Status = "open";
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kAddConflict));
  VB_RETURN_IF_ERROR(q.Text(c->Root)
                         .Text(c->Path)
                         .Text(c->Kind)
                         .Blob(c->AHash)
                         .Blob(c->BHash)
                         .Blob(c->Ancestor)
                         .Text(c->ADevice)
                         .Text(c->BDevice)
                         .Int(c->CreatedNS)
                         .Text(c->Status)
                         .Text(c->Resolution)
                         .Text(c->Label)
                         .Run());
  return static_cast<int64_t>(sqlite3_last_insert_rowid(w->raw()));
}

base::Result<std::vector<Conflict>> DB::OpenConflicts(std::string_view root) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(root.empty() ? kOpenConflictsAll : kOpenConflictsRoot));
  if (!root.empty()) q.Text(root);
  return Collect<Conflict>(q, DecodeConflict);
}

base::Result<std::optional<Conflict>> DB::OpenConflictFor(std::string_view root,
                                                          std::string_view path) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kOpenConflictFor));
  q.Text(root).Text(path);
  return Single<Conflict>(q, DecodeConflict);
}

base::Result<bool> DB::AnyOpenConflict(std::string_view root) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kAnyOpenConflict));
  q.Text(root);
  VB_ASSIGN_OR_RETURN(int64_t any, ScalarInt(q, 0));
  return any != 0;
}

base::Error DB::ResolveConflict(int64_t id, std::string_view resolution) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kResolveConflict));
  return q.Text(resolution).Int(id).Run();
}

base::Error DB::LabelConflict(int64_t id, std::string_view label) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kLabelConflict));
  return q.Text(label).Int(id).Run();
}

// Versions.

base::Error DB::AddVersion(std::string_view root, std::string_view path, std::string_view hash,
                           int64_t size, std::string_view reason) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kAddVersion));
  return q.Text(root).Text(path).Blob(hash).Int(size).Int(Now()).Text(reason).Run();
}

base::Result<std::vector<std::string>> DB::PruneVersions(int64_t before) {
  Writer w(this);
  if (w.err()) return w.err();
  std::vector<std::string> hashes;
  {
    VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kOldVersions));
    q.Int(before);
    VB_ASSIGN_OR_RETURN(hashes, Collect<std::string>(q, [](const Query& q, std::string* h) {
                          Row r(q);
                          *h = r.Blob();
                          return r.err();
                        }));
  }
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kDeleteOldVersions));
  VB_RETURN_IF_ERROR(q.Int(before).Run());
  return hashes;
}

base::Result<bool> DB::VersionReferenced(std::string_view hash) {
  Writer w(this);
  if (w.err()) return w.err();
  VB_ASSIGN_OR_RETURN(Query q, w->Prepare(kVersionReferenced));
  q.Blob(hash);
  VB_ASSIGN_OR_RETURN(int64_t v, ScalarInt(q, 0));
  return v != 0;
}

// Status reads.

base::Result<std::vector<Entry>> DB::ReadChildrenOf(std::string_view root, std::string_view dir) {
  Reader r(this);
  if (r.err()) return r.err();
  return ChildrenOfOn(r.get(), root, dir);
}

base::Result<int64_t> DB::ReadCountEntries(std::string_view root) {
  Reader r(this);
  if (r.err()) return r.err();
  return CountEntriesOn(r.get(), root);
}

base::Result<int64_t> DB::ReadCountOpenConflicts() {
  Reader r(this);
  if (r.err()) return r.err();
  VB_ASSIGN_OR_RETURN(Query q, r.get()->Prepare(kCountOpenConflicts));
  return ScalarInt(q, 0);
}

base::Result<int64_t> DB::ReadCountHeld(std::string_view root) {
  Reader r(this);
  if (r.err()) return r.err();
  VB_ASSIGN_OR_RETURN(Query q, r.get()->Prepare(kCountHeld));
  q.Text(root);
  return ScalarInt(q, 0);
}

base::Result<uint64_t> DB::ReadCurrentSeq(std::string_view root) {
  Reader r(this);
  if (r.err()) return r.err();
  return CurrentSeqOn(r.get(), root);
}

base::Result<std::vector<SendRecord>> DB::ReadSendRecordsAfter(std::string_view root,
                                                               uint64_t after, int64_t limit) {
  Reader r(this);
  if (r.err()) return r.err();
  VB_ASSIGN_OR_RETURN(Query q, r.get()->Prepare(kSendRecordsAfter));
  q.Text(root).Int(static_cast<int64_t>(after)).Int(limit);
  return Collect<SendRecord>(q, DecodeSendRecord);
}

base::Result<PeerState> DB::ReadPeer(std::string_view peer, std::string_view root) {
  Reader r(this);
  if (r.err()) return r.err();
  return GetPeerOn(r.get(), peer, root);
}

}  // namespace velbrook::index
