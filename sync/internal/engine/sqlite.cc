// SQLite replication: live databases inside a root are journaled as consistent
// snapshots taken after a quiet period, and a peer's snapshot replaces the local
// database only while no program here has it open.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/encoding.h"
#include "base/format.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/hash/hash.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::engine {

// The outcome of a snapshot task, handed to the actor.
struct sqliteSnapshot {
  std::string rel;
  std::string tmp;
  std::string startSig;
  int64_t mtimeNS = 0;  // of the database file when the snapshot started
  base::Error err;
  hash::FileSum sum;
  base::Duration vacuum{0};
  base::Duration hashing{0};
  base::Clock::time_point handed{};
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSideSuffixes[] = {"-wal", "-shm", "-journal"};
constexpr size_t kCopyChunk = size_t{1} << 20;

// The database a path belongs to, and the suffix of the side file it names ("" for the
// database itself).
std::pair<std::string, std::string_view> databaseOf(const std::string& rel) {
  for (std::string_view suffix : kSideSuffixes) {
    if (rel.size() > suffix.size() && rel.ends_with(suffix)) {
      return {rel.substr(0, rel.size() - suffix.size()), suffix};
    }
  }
  return {rel, ""};
}

std::string sigPart(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "-;";
  return fmt::format("{}:{};", static_cast<int64_t>(st.st_size), mtimeNS(st));
}

base::Error sqliteErr(sqlite3* db, int rc, std::string_view what) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return base::Errorf("{}: {}", what, msg ? msg : sqlite3_errstr(rc));
}

// Copies the regular file from to a new file to (mode 0600, replaced when present).
base::Error copyFile(const std::string& from, const std::string& to) {
  apply::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return base::ErrnoError(fmt::format("open {}", from), errno);
  apply::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return base::ErrnoError(fmt::format("create {}", to), errno);
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError(fmt::format("read {}", from), errno);
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out.get(), p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::ErrnoError(fmt::format("write {}", to), errno);
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (::close(out.release()) != 0) return base::ErrnoError(fmt::format("close {}", to), errno);
  return base::Error();
}

}  // namespace

bool hasSQLiteHeader(std::string_view bytes) {
  return bytes.size() >= 16 && bytes.substr(0, 15) == "SQLite format 3";
}

base::Error vacuumInto(const std::string& source, const std::string& target,
                       std::function<bool()> interrupt) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(source.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = sqliteErr(db, rc, fmt::format("open {}", source));
    sqlite3_close(db);
    return err;
  }
  sqlite3_busy_timeout(db, kVacuumBusyTimeoutMs);
  if (interrupt) {
    sqlite3_progress_handler(
        db, 1000, [](void* f) { return (*static_cast<std::function<bool()>*>(f))() ? 1 : 0; },
        &interrupt);
  }
  base::Error err;
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text(stmt, 1, target.data(), static_cast<int>(target.size()),
                           SQLITE_TRANSIENT);
  }
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    err = sqliteErr(db, rc, fmt::format("vacuum {}", source));
  }
  sqlite3_finalize(stmt);
  rc = sqlite3_close(db);
  if (!err && rc != SQLITE_OK) err = sqliteErr(nullptr, rc, fmt::format("close {}", source));
  return err;
}

bool sqliteHasWriter(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_busy_timeout(db, kWriterTestBusyTimeoutMs);
  bool writer = false;
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  } else {
    int primary = rc & 0xff;
    writer = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  }
  sqlite3_close(db);
  return writer;
}

bool sqliteOpenElsewhere(const std::string& path) {
  struct stat st;
  if (::lstat((path + "-journal").c_str(), &st) == 0) return true;
  // Every connection to a database in WAL mode keeps a read lock on its "-shm" file
  // while it is open. The query sees only other processes' locks, and this process
  // has no connection to the database open at this point, so closing the descriptor
  // drops no lock of its own.
  apply::Fd shm(::open((path + "-shm").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!shm.valid()) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return ::fcntl(shm.get(), F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

std::string root::snapshotDir() const {
  return JoinPath(JoinPath(e_->cfg().StateDir, "sqlite-snapshots"), ID());
}

std::optional<std::string> root::snapshotPath(const std::string& hash) const {
  if (hash.empty()) return std::nullopt;
  std::string p = JoinPath(snapshotDir(), base::FormatHex(hash) + ".db");
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return p;
}

std::string root::sqliteSig(const std::string& rel) const {
  const std::string a = abs(rel);
  return sigPart(a) + sigPart(a + "-wal");
}

const sqliteState* root::sqliteStateOf(const std::string& rel) const {
  auto it = sqlite_.find(rel);
  return it == sqlite_.end() ? nullptr : &it->second;
}

void root::forgetSQLite(const std::string& rel) {
  auto it = sqlite_.find(rel);
  if (it == sqlite_.end()) return;
  if (it->second.timer) base::CancelTimer(it->second.timer);
  if (it->second.poll) base::CancelTimer(it->second.poll);
  sqlite_.erase(it);
}

void root::onSQLiteEvent(const std::string& path) {
  auto [rel, suffix] = databaseOf(path);
  if (suffix == "-shm") return;
  sqliteState& st = sqlite_[rel];
  armPoll(rel, st);
  std::string sig = sqliteSig(rel);
  if (sig == st.sig) {
    st.seenSig = std::move(sig);
    return;
  }
  if (sig == st.seenSig && st.timer) return;
  st.seenSig = std::move(sig);
  if (st.timer) base::CancelTimer(st.timer);
  // A timer that fired before it was replaced may still have its closure queued; the
  // closure acts only while its timer is the pending one. The id is written here on the
  // actor, before any closure of the timer can run there.
  auto id = std::make_shared<uint64_t>(0);
  std::weak_ptr<root> self = weak_from_this();
  st.timer = base::ScheduleTimer(base::Clock::now() + kSQLiteQuiet, [self, rel = rel, id] {
    auto r = self.lock();
    if (!r) return;
    r->enqueue([p = r.get(), rel, id] {
      auto it = p->sqlite_.find(rel);
      if (it == p->sqlite_.end() || it->second.timer != *id) return;
      it->second.timer = 0;
      p->snapshotSQLite(rel);
    });
  });
  *id = st.timer;
}

void root::armPoll(const std::string& rel, sqliteState& st) {
  st.pollUntil = base::Clock::now() + kSQLitePollWindow;
  if (st.poll) return;
  auto id = std::make_shared<uint64_t>(0);
  std::weak_ptr<root> self = weak_from_this();
  st.poll = base::ScheduleTimer(base::Clock::now() + kSQLitePollPeriod, [self, rel, id] {
    auto r = self.lock();
    if (!r) return;
    r->enqueue([p = r.get(), rel, id] {
      auto it = p->sqlite_.find(rel);
      if (it != p->sqlite_.end() && it->second.poll == *id) p->pollSQLite(rel);
    });
  });
  *id = st.poll;
}

void root::pollSQLite(const std::string& rel) {
  auto it = sqlite_.find(rel);
  if (it == sqlite_.end()) return;
  it->second.poll = 0;
  struct stat fi;
  if (::lstat(abs(rel).c_str(), &fi) != 0) return;
  if (sqliteSig(rel) != it->second.sig) onSQLiteEvent(rel);
  it = sqlite_.find(rel);
  if (it == sqlite_.end() || it->second.poll) return;
  if (base::Clock::now() < it->second.pollUntil) {
    // Keeps the window that the last event set.
    base::Clock::time_point until = it->second.pollUntil;
    armPoll(rel, it->second);
    it->second.pollUntil = until;
  }
}

void root::snapshotSQLite(const std::string& rel) {
  const std::string a = abs(rel);
  struct stat fi;
  if (::lstat(a.c_str(), &fi) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return;
    auto entry = e_->db().GetEntry(ID(), rel);
    // A stub has no file here to lose.
    if (entry.ok() && *entry && (*entry)->Placement == index::kPlacementPresent) {
      journalDelete(**entry);
    }
    auto it = sqlite_.find(rel);
    if (it != sqlite_.end() && it->second.snapshotting) {
      // The running snapshot's end looks again and forgets the state then.
      it->second.dirty = true;
      return;
    }
    forgetSQLite(rel);
    return;
  }
  if (!S_ISREG(fi.st_mode) || !isSQLiteHeader(a)) return;
  sqliteState& st = sqlite_[rel];
  if (st.snapshotting) {
    st.dirty = true;
    return;
  }
  const std::string dir = snapshotDir();
  if (base::MakeDirs(dir)) return;
  auto snap = std::make_shared<sqliteSnapshot>();
  snap->rel = rel;
  snap->tmp = JoinPath(dir, base::FormatHex(hash::Sum(rel)) + ".tmp");
  snap->startSig = sqliteSig(rel);
  snap->mtimeNS = mtimeNS(fi);
  st.snapshotting = true;
  e_->log().Debug("sqlite snapshot start", {{"path", rel}});

  wg_.Go([this, a, snap] {
    (void)::unlink(snap->tmp.c_str());
    auto t0 = base::Clock::now();
    const base::Context ctx = ctx_;
    snap->err = vacuumInto(a, snap->tmp, [&ctx] { return ctx.done(); });
    auto t1 = base::Clock::now();
    snap->vacuum = t1 - t0;
    if (!snap->err) {
      auto sum = hash::File(snap->tmp);
      if (sum.ok()) {
        snap->sum = std::move(*sum);
      } else {
        snap->err = sum.error();
      }
      snap->hashing = base::Clock::now() - t1;
    }
    snap->handed = base::Clock::now();
    enqueue([this, snap] {
      auto it = sqlite_.find(snap->rel);
      const std::string& rel = snap->rel;
      e_->log().Debug("sqlite snapshot timings", {{"path", rel},
                                                  {"vacuum", snap->vacuum},
                                                  {"hash", snap->hashing},
                                                  {"queue", base::Clock::now() - snap->handed}});
      if (it == sqlite_.end()) {
        // The database vanished meanwhile.
        (void)::unlink(snap->tmp.c_str());
        return;
      }
      sqliteState& st = it->second;
      st.snapshotting = false;
      const bool dirty = std::exchange(st.dirty, false);
      if (snap->err) {
        e_->log().Debug("sqlite snapshot failed; retrying after a quiet period",
                        {{"path", rel}, {"err", snap->err}});
        (void)::unlink(snap->tmp.c_str());
        onSQLiteEvent(rel);
        return;
      }
      struct stat now;
      if (::lstat(abs(rel).c_str(), &now) != 0) {
        // Deleted while the copy ran: its content is not journaled after the deletion.
        (void)::unlink(snap->tmp.c_str());
        onSQLiteEvent(rel);
        return;
      }
      finishSnapshot(st, *snap);
      if (!dirty && sqliteSig(rel) == snap->startSig) return;
      onSQLiteEvent(rel);
    });
  });
}

bool root::snapshotNamedElsewhere(const sqliteState& owner, const std::string& file) {
  for (const auto& [rel, st] : sqlite_) {
    if (&st == &owner) continue;
    if (st.snapshot == file ||
        std::find(st.older.begin(), st.older.end(), file) != st.older.end()) {
      return true;
    }
  }
  // A database without state here yet names its snapshot by its entry's hash.
  std::string name = fs::path(file).filename().string();
  if (!name.ends_with(".db")) return true;
  auto h = base::HexDecode(std::string_view(name).substr(0, name.size() - 3));
  return !h.ok() || e_->db().HashNamedIn(ID(), *h);
}

void root::keepSnapshot(sqliteState& st, const std::string& file) {
  // A file is named by its content, so the same one can come back; it is kept once.
  std::erase(st.older, file);
  if (!st.snapshot.empty() && st.snapshot != file) {
    std::erase(st.older, st.snapshot);
    st.older.push_back(st.snapshot);
  }
  st.snapshot = file;
  while (st.older.size() > kSQLiteOlderSnapshots) {
    // Databases of equal content share one file; it goes with the last that names it.
    if (!snapshotNamedElsewhere(st, st.older.front())) (void)::unlink(st.older.front().c_str());
    st.older.pop_front();
  }
}

std::optional<std::string> root::snapshotFor(const std::string& rel, const std::string& hash) {
  if (hash.empty()) return std::nullopt;
  if (auto p = snapshotPath(hash)) return p;
  // Only a database reached without a linked folder, and only its current content.
  auto parent = writer_.resolver().OpenParent(rel, false);
  if (!parent.ok()) return std::nullopt;
  struct stat fi;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &fi, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(fi.st_mode)) {
    return std::nullopt;
  }
  const std::string a = abs(parent->rel);
  if (!isSQLiteHeader(a)) return std::nullopt;
  auto entry = e_->db().GetEntry(ID(), rel);
  if (!entry.ok() || !*entry || (*entry)->Kind != index::Kind::kFile || (*entry)->Hash != hash ||
      (*entry)->Placement != index::kPlacementPresent) {
    return std::nullopt;
  }

  std::lock_guard lock(freshMu_);
  if (auto p = snapshotPath(hash)) return p;  // made meanwhile
  const std::string dir = snapshotDir();
  if (base::MakeDirs(dir)) return std::nullopt;
  const std::string tmp = JoinPath(dir, base::FormatHex(hash::Sum(rel)) + ".fresh.tmp");
  (void)::unlink(tmp.c_str());
  const base::Context ctx = ctx_;
  base::Error err = vacuumInto(a, tmp, [&ctx] { return ctx.done(); });
  auto sum = err ? base::Result<hash::FileSum>(err) : hash::File(tmp);
  if (sum.ok() && sum->hash == hash) {
    const std::string final = JoinPath(dir, base::FormatHex(hash) + ".db");
    if (::rename(tmp.c_str(), final.c_str()) == 0) {
      e_->log().Debug("sqlite snapshot made again", {{"path", rel}, {"hash", hexShort(hash)}});
      return final;
    }
  }
  (void)::unlink(tmp.c_str());
  if (sum.ok()) {
    // The database has moved on: its next snapshot journals what it holds now.
    enqueue([self = shared_from_this(), rel] { self->onSQLiteEvent(rel); });
  }
  return std::nullopt;
}

void root::finishSnapshot(sqliteState& st, const sqliteSnapshot& snap) {
  const std::string& rel = snap.rel;
  const std::string final = JoinPath(snapshotDir(), base::FormatHex(snap.sum.hash) + ".db");
  if (::rename(snap.tmp.c_str(), final.c_str()) != 0) {
    (void)::unlink(snap.tmp.c_str());
    return;
  }
  keepSnapshot(st, final);
  st.sig = snap.startSig;

  auto got = e_->db().GetEntry(ID(), rel);
  std::optional<index::Entry> entry = got.ok() ? *got : std::nullopt;
  const bool same = entry && entry->Hash == snap.sum.hash;
  e_->log().Debug(
      "sqlite snapshot",
      {{"path", rel}, {"hash", hexShort(snap.sum.hash)}, {"size", snap.sum.size}, {"same", same}});
  if (same) return;

  st.lastLocalWriteNS = nowNS();
  index::Entry en;
  en.Root = ID();
  en.Path = rel;
  en.Kind = index::Kind::kFile;
  en.Size = snap.sum.size;
  en.MtimeNS = snap.mtimeNS;
  en.Hash = snap.sum.hash;
  en.Ancestor = entry ? entry->Ancestor : std::string();
  en.Placement = index::kPlacementPresent;
  index::Record rec = localRecord(ID(), index::Op::kPut, en);
  rec.Origin = "sqlite";
  if (e_->db().AppendRecord(&rec, &en)) return;
  e_->trace(rel, "sqlite put seq={} {}", rec.Seq, hexShort(rec.Hash));
  e_->Metrics.LocalChanges.fetch_add(1, std::memory_order_relaxed);
  wakeSenders();
}

bool root::sqliteWriterActive(const std::string& rel, const sqliteState& st) {
  if (st.lastLocalWriteNS != 0 &&
      nowNS() - st.lastLocalWriteNS <
          std::chrono::duration_cast<std::chrono::nanoseconds>(kSQLiteOwnWriteWindow).count()) {
    return true;
  }
  // A snapshot in flight journals a local change the peer has not seen.
  if (st.snapshotting) return true;
  // The file probe comes first: it leaves the database and its side files alone,
  // where a connection of our own would take part in their locking.
  const std::string a = abs(rel);
  return sqliteOpenElsewhere(a) || sqliteHasWriter(a);
}

void root::preserveDatabase(const std::string& rel) {
  auto parent = writer_.resolver().OpenParent(rel, false);
  if (!parent.ok()) return;
  struct stat st;
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return;
  }
  const std::string a = abs(parent->rel);
  struct stat wal;
  std::optional<hash::FileSum> kept;
  if (::lstat((a + "-wal").c_str(), &wal) == 0 && wal.st_size > 0 &&
      !base::MakeDirs(snapshotDir())) {
    // The database file alone lacks what its log holds: keep a consistent copy.
    const std::string tmp = JoinPath(snapshotDir(), base::FormatHex(hash::Sum(rel)) + ".old.tmp");
    (void)::unlink(tmp.c_str());
    if (!vacuumInto(a, tmp)) {
      if (auto sum = e_->vstore().PutFile(tmp); sum.ok()) kept = std::move(*sum);
    }
    (void)::unlink(tmp.c_str());
  }
  if (!kept) {
    auto sum = e_->vstore().PutFile(a);
    if (!sum.ok()) return;
    kept = std::move(*sum);
  }
  (void)e_->db().AddVersion(ID(), rel, kept->hash, kept->size, "overwritten");
}

void root::refuseSQLite(const std::shared_ptr<peer>& p, const wire::Change& ch,
                        const std::string& staged, const std::optional<index::Entry>& entry) {
  const std::string& rel = ch.path();
  e_->log().Warn("database has a local writer; keeping ours and recording a conflict",
                 {{"path", rel}});
  (void)::unlink(staged.c_str());
  std::shared_ptr<peer> side = p;
  if (!side) {
    auto peers = e_->peerList();
    if (!peers.empty()) side = peers.front();
  }
  conflictWith(side, &ch, rel, "sqlite-writer", entry ? entry->Hash : std::string(), ch.hash(), "");
}

bool root::applySQLite(const std::shared_ptr<peer>& p, const wire::Change& ch,
                       const std::string& staged, const std::optional<index::Entry>& entry,
                       const std::string& from) {
  const std::string& rel = ch.path();
  sqliteState& st = sqlite_[rel];
  const std::string a = abs(rel);
  struct stat fi;
  const bool exists = ::lstat(a.c_str(), &fi) == 0;
  if (exists) {
    if (sqliteWriterActive(rel, st)) {
      refuseSQLite(p, ch, staged, entry);
      return false;
    }
    preserveDatabase(rel);
  }

  // The copy kept for serving is taken from the staged file, which no program here
  // can be writing to.
  std::string kept, keptTmp;
  if (!base::MakeDirs(snapshotDir())) {
    kept = JoinPath(snapshotDir(), base::FormatHex(ch.hash()) + ".db");
    keptTmp = kept + ".tmp";
    if (copyFile(staged, keptTmp)) {
      (void)::unlink(keptTmp.c_str());
      kept.clear();
    }
  }
  auto dropKept = [&] {
    if (!kept.empty()) (void)::unlink(keptTmp.c_str());
  };

  // A program may have opened the database while its old content was kept.
  if (exists && sqliteOpenElsewhere(a)) {
    dropKept();
    refuseSQLite(p, ch, staged, entry);
    return false;
  }
  // No stale log of the old file may be applied to the new one.
  for (std::string_view suffix : kSideSuffixes) {
    auto parent = writer_.resolver().OpenParent(rel + std::string(suffix), false);
    if (parent.ok()) (void)::unlinkat(parent->dir.get(), parent->name.c_str(), 0);
  }
  const bool begun = beginApply(rel, ch.hash(), from);
  auto mtime = writer_.WriteFileFrom(rel, staged, false, ch.mtime_ns());
  if (!mtime.ok()) {
    endApply(begun, rel);
    e_->log().Warn("write failed", {{"path", rel}, {"err", mtime.error()}});
    (void)::unlink(staged.c_str());
    dropKept();
    return false;
  }

  recordApplied({.Path = rel, .Size = ch.size(), .MtimeNS = *mtime, .Hash = ch.hash()}, from);
  (void)e_->db().RememberAgreed(ID(), rel, ch.hash());

  st.sig = sqliteSig(rel);
  st.seenSig = st.sig;
  if (st.timer) {
    base::CancelTimer(st.timer);
    st.timer = 0;
  }
  if (!kept.empty() && ::rename(keptTmp.c_str(), kept.c_str()) == 0) {
    keepSnapshot(st, kept);
  } else {
    dropKept();
  }
  e_->trace(rel, "apply sqlite {}", hexShort(ch.hash()));
  e_->Metrics.RemoteApplied.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace velbrook::engine
