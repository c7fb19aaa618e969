// Local change pipeline: watch batches, single-path processing and journaling.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "sync/internal/classify/classify.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {

namespace {

constexpr size_t kHashChunk = size_t{1} << 20;

// Closes the descriptor it owns.
class ownedFd {
 public:
  explicit ownedFd(int fd) : fd_(fd) {}
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int openRead(const std::string& abs) {
  return ::open(abs.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// Reads up to n bytes from fd's current offset; fewer only at the end or on error.
ssize_t readUpTo(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

base::Result<std::string> readLink(const std::string& abs, int64_t sizeHint) {
  std::string buf(static_cast<size_t>(std::max<int64_t>(sizeHint, 63)) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlink(abs.c_str(), buf.data(), buf.size());
    if (n < 0) return base::ErrnoError(fmt::format("readlink {}", abs), errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

int scanHashSlots() {
  int cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(2, cpus / 2);
}

bool isUnderGitDir(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == ".git") return true;
    start = end + 1;
  }
  return false;
}

bool execState(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0; }

int64_t mtimeNS(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

fileLook fileLook::of(const struct stat& st) {
  return {.dev = static_cast<uint64_t>(st.st_dev),
          .ino = static_cast<uint64_t>(st.st_ino),
          .mode = static_cast<uint32_t>(st.st_mode),
          .size = static_cast<int64_t>(st.st_size),
          .mtimeNS = engine::mtimeNS(st),
          .ctimeNS = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool fileStatUnchanged(const index::Entry& e, const struct stat& st) {
  return e.Kind == index::Kind::kFile && e.Placement == index::kPlacementPresent &&
         S_ISREG(st.st_mode) && e.Size == static_cast<int64_t>(st.st_size) &&
         e.MtimeNS == mtimeNS(st) && e.Executable == execState(st);
}

bool isSQLiteHeader(const std::string& abs) {
  ownedFd fd(openRead(abs));
  if (fd.get() < 0) return false;
  char head[16];
  ssize_t n = readUpTo(fd.get(), head, sizeof head);
  return n > 0 && hasSQLiteHeader(std::string_view(head, static_cast<size_t>(n)));
}

bool recentlyEdited(int64_t mtime) {
  int64_t age = nowNS() - mtime;
  return age < std::chrono::duration_cast<std::chrono::nanoseconds>(kRecentEdit).count();
}

bool pinnedBy(const std::vector<std::string>& pins, std::string_view rel) {
  for (std::string_view p : pins) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p.empty() || p == "." || p == rel) return true;
    if (rel.size() > p.size() && rel.starts_with(p) && rel[p.size()] == '/') return true;
  }
  return false;
}

std::string childRel(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return fmt::format("{}/{}", dir, name);
}

std::string parentRel(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(rel.substr(0, slash));
}

int64_t nowNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> sortedNames(DIR* d) {
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

index::Record localRecord(const std::string& rootID, index::Op op, const index::Entry& e) {
  index::Record rec;
  rec.Root = rootID;
  rec.Op = op;
  rec.Path = e.Path;
  rec.Kind = e.Kind;
  rec.Executable = e.Executable;
  rec.Size = e.Size;
  rec.MtimeNS = e.MtimeNS;
  rec.Hash = e.Hash;
  rec.Ancestor = e.Ancestor;
  rec.Origin = "local";
  return rec;
}

const base::Error kChangedWhileHashed = base::Error::New("changed while hashed");

base::Result<FileHash> hashPath(const std::string& abs, int64_t size, int64_t wholeLimit,
                                const base::Context& ctx) {
  ownedFd fd(openRead(abs));
  if (fd.get() < 0) return base::ErrnoError(fmt::format("hash {}", abs), errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError(fmt::format("hash {}", abs), errno);
  if (!S_ISREG(st.st_mode)) return base::Wrapf(hash::kNotRegular, "hash {}", abs);
  FileHash out;
  if (size <= wholeLimit) {
    std::string data;
    data.resize(static_cast<size_t>(std::max<int64_t>(size, 0)) + 1);
    size_t got = 0;
    for (;;) {
      if (got == data.size()) data.resize(data.size() * 2);
      ssize_t n = readUpTo(fd.get(), data.data() + got, data.size() - got);
      if (n < 0) return base::ErrnoError(fmt::format("hash {}", abs), errno);
      got += static_cast<size_t>(n);
      if (got < data.size()) break;  // short read: the end
    }
    if (got != static_cast<size_t>(std::max<int64_t>(size, 0))) {
      return base::Wrapf(kChangedWhileHashed, "hash {}", abs);
    }
    data.resize(got);
    out.hash = hash::Sum(data);
    out.content = std::move(data);
    return out;
  }
  hash::Hasher h;
  // No larger than the file needs: one byte past its size shows the end in one read. A
  // chunk's worth for every small file costs more than its hashing (recovery and renames
  // hash many of them on the actor).
  std::string buf(
      static_cast<size_t>(std::clamp<int64_t>(size + 1, 1, static_cast<int64_t>(kHashChunk))),
      '\0');
  int64_t total = 0;
  for (;;) {
    if (ctx.done()) return base::Wrapf(ctx.err(), "hash {}", abs);
    ssize_t n = readUpTo(fd.get(), buf.data(), buf.size());
    if (n < 0) return base::ErrnoError(fmt::format("hash {}", abs), errno);
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
    if (static_cast<size_t>(n) < buf.size()) break;
  }
  if (total != size) return base::Wrapf(kChangedWhileHashed, "hash {}", abs);
  out.hash = h.Sum();
  return out;
}

bool GrowingSizes::settled(std::string_view root, std::string_view rel, int64_t size) {
  std::string key;
  key.reserve(root.size() + 1 + rel.size());
  key.append(root).push_back('\0');
  key.append(rel);
  std::lock_guard lock(mu_);
  auto it = sizes_.find(key);
  if (it != sizes_.end() && it->second == size) {
    sizes_.erase(it);
    return true;
  }
  sizes_[key] = size;
  return false;
}

GrowingSizes& growingSizes() {
  static GrowingSizes* sizes = new GrowingSizes();  // process-wide, never destroyed
  return *sizes;
}

std::vector<index::Entry> deleteGuard::take() {
  std::vector<index::Entry> out = std::move(heldEntries);
  heldEntries.clear();
  windowStart = {};
  count = 0;
  held = false;
  return out;
}

void root::onWatchBatch(watch::Batch batch) {
  lastLocalNS_.store(nowNS(), std::memory_order_relaxed);
  // Renames first: a directory move then becomes one rename instead of the deletion of
  // everything below it. A moved directory also asks for a rescan, which runs after its
  // rename so that the scan finds the entries already moved.
  std::stable_partition(batch.begin(), batch.end(),
                        [](const watch::Event& ev) { return !ev.FromPath.empty(); });
  for (const watch::Event& ev : batch) {
    // A remote batch's own rename is known here already: no look at its entry needed.
    // Its halves can come apart (a rename in another folder between them), and the new
    // name then arrives on its own.
    if (!ev.Rescan && (ev.FromPath.empty() || watch::IsTempName(ev.FromPath)) &&
        placedUnchanged(ev.Path)) {
      continue;
    }
    if (!ev.FromPath.empty()) processRename(ev.FromPath, ev.Path);
    if (ev.Rescan) {
      requestScan(ev.Path, nullptr);
    } else if (ev.FromPath.empty()) {
      processLocal(ev.Path, false, ev.MovedIn);
    }
  }
}

void root::notePlaced(const std::string& rel, const struct stat& st) {
  // Reports lost by the watcher (an overflow) leave items behind; they go in one sweep.
  if (placed_.size() >= kPlacedMax) placed_.clear();
  placed_[rel] = fileLook::of(st);
}

bool root::placedUnchanged(const std::string& rel) {
  auto it = placed_.find(rel);
  if (it == placed_.end()) return false;
  const fileLook was = it->second;
  placed_.erase(it);
  struct stat st;
  if (::lstat(abs(rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return fileLook::of(st) == was;
}

void root::processLocal(const std::string& rel, bool fromScan, bool movedIn) {
  if (watch::IsTempName(rel)) return;
  const std::string a = abs(rel);
  struct stat st;
  int err = ::lstat(a.c_str(), &st) == 0 ? 0 : errno;
  bool absent = err == ENOENT || err == ENOTDIR;
  if (absent && isUnderGitDir(rel)) {
    if (hooks.gitDirEvent) hooks.gitDirEvent(rel);
    return;
  }
  auto got = e_->db().GetEntry(ID(), rel);
  if (!got.ok()) return;
  const std::optional<index::Entry>& entry = *got;
  if (err != 0) {
    if (!absent) return;
    if (entry) {
      if (entry->Placement != index::kPlacementPresent) return;  // a stub has no file
      if (entry->Kind == index::Kind::kDir) {
        deleteSubtree(rel);
      } else {
        journalDelete(*entry);
      }
      return;
    }
    if (!fromScan) deleteSubtree(rel);
    return;
  }

  const bool isDir = S_ISDIR(st.st_mode);
  std::string_view cls =
      classOf(rel, isDir, isDir ? 0 : st.st_size, [&a] { return isSQLiteHeader(a); });
  if (IsExcludedClass(cls)) {
    if (cls == classify::kGitDir && hooks.gitDirEvent) hooks.gitDirEvent(rel);
    return;
  }
  if (cls == classify::kSQLite) {
    if (hooks.sqliteChange) hooks.sqliteChange(rel, st);
    return;
  }
  if (isDir) {
    if (entry && entry->Kind == index::Kind::kDir) return;
    index::Entry d;
    d.Path = rel;
    d.Kind = index::Kind::kDir;
    d.MtimeNS = mtimeNS(st);
    journalPut(std::move(d), entry, nullptr);
    if (!fromScan) requestScan(rel, nullptr);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    auto target = readLink(a, st.st_size);
    if (!target.ok()) return;
    std::string h = hash::Sum(*target);
    if (entry && entry->Kind == index::Kind::kSymlink && entry->Hash == h) return;
    if (isEcho(rel, h, st)) return;
    index::Entry l;
    l.Path = rel;
    l.Kind = index::Kind::kSymlink;
    l.Size = static_cast<int64_t>(target->size());
    l.MtimeNS = mtimeNS(st);
    l.Hash = std::move(h);
    journalPut(std::move(l), entry, &*target);
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  if (entry && fileStatUnchanged(*entry, st)) return;
  if (st.st_size >= kLargeFileSize && !fromScan && !movedIn && deferIfGrowing(rel, st)) return;
  auto fh = hashFile(a, st);
  if (!fh.ok()) return;
  applyScannedFile(rel, st, entry, fh->hash, fh->content ? &*fh->content : nullptr);
}

void root::applyScannedFile(const std::string& rel, const struct stat& st,
                            const std::optional<index::Entry>& entry, const std::string& h,
                            const std::string* content, bool baseStored) {
  const bool exec = execState(st);
  if (isEcho(rel, h, st)) {
    if (entry) {
      index::Entry e = *entry;
      e.Size = st.st_size;
      e.MtimeNS = mtimeNS(st);
      e.Executable = exec;
      (void)e_->db().PutEntry(&e);
    }
    return;
  }
  if (entry && entry->Kind == index::Kind::kFile && entry->Hash == h && entry->Executable == exec) {
    index::Entry e = *entry;
    e.Size = st.st_size;
    e.MtimeNS = mtimeNS(st);
    (void)e_->db().PutEntry(&e);
    return;
  }
  index::Entry f;
  f.Path = rel;
  f.Kind = index::Kind::kFile;
  f.Executable = exec;
  f.Size = st.st_size;
  f.MtimeNS = mtimeNS(st);
  f.Hash = h;
  journalPut(std::move(f), entry, content, baseStored);
}

bool root::isEcho(const std::string& rel, const std::string& hash, const struct stat& st) {
  auto r = e_->db().GetReceipt(ID(), rel);
  if (!r.ok() || !r->has_value()) return false;
  const index::Receipt& rc = **r;
  if (rc.Hash == hash && (!S_ISREG(st.st_mode) || execState(st) == rc.Executable)) {
    e_->Metrics.EchoesDropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  (void)e_->db().DeleteReceipt(ID(), rel);
  return false;
}

bool root::deferIfGrowing(const std::string& rel, const struct stat& st) {
  if (growingSizes().settled(ID(), rel, st.st_size)) return false;
  std::weak_ptr<root> self = weak_from_this();
  rechecksDue_.fetch_add(1, std::memory_order_acq_rel);
  base::ScheduleTimer(base::Clock::now() + kGrowthRecheck, [self, rel] {
    if (auto r = self.lock()) {
      // The closure runs on r's own actor, so the raw pointer outlives it. A re-check
      // that finds the file still growing schedules the next before this one counts as
      // done.
      r->enqueue([p = r.get(), rel] {
        p->processLocal(rel, false);
        p->rechecksDue_.fetch_sub(1, std::memory_order_acq_rel);
        p->broadcast();
      });
    }
  });
  return true;
}

void root::journalPut(index::Entry entry, const std::optional<index::Entry>& previous,
                      const std::string* content, bool baseStored) {
  entry.Root = ID();
  entry.Ancestor = previous ? previous->Ancestor : std::string();
  entry.Placement = index::kPlacementPresent;
  // Content that is never a base is marked so once the entry holds it: an agreement on
  // it later need not read the file to find that out.
  const bool noBase = entry.Kind == index::Kind::kFile && content && !baseContent(*content);
  index::Record rec = localRecord(ID(), index::Op::kPut, entry);
  if (base::Error err = e_->db().AppendRecord(&rec, &entry)) {
    e_->log().Error("journal append failed", {{"err", err}});
    return;
  }
  if (noBase) noteNoBase(entry.Path, entry.Hash);
  e_->trace(rec.Path, "local put seq={} {} exec={} anc={}", rec.Seq, hexShort(rec.Hash),
            rec.Executable, hexShort(rec.Ancestor));
  e_->Metrics.LocalChanges.fetch_add(1, std::memory_order_relaxed);
  lastLocalNS_.store(nowNS(), std::memory_order_relaxed);
  wakeSenders();
  // The merge base is kept once the change is on its way to the peers: it is of use only
  // at a later merge, and a base lost to a stop in between costs that merge, never data.
  if (entry.Kind == index::Kind::kFile && !noBase) keepLocalBase(entry, content, baseStored);
}

void root::keepLocalBase(const index::Entry& entry, const std::string* content, bool baseStored) {
  const std::string a = abs(entry.Path);
  if (!wantsBase(entry.Path, entry.Size, entry.MtimeNS, content, a)) return;
  std::string stored;
  if (baseStored) {
    stored = entry.Hash;  // written under the hash the entry carries
  } else if (content) {
    if (auto h = e_->vstore().PutBase(*content); h.ok()) stored = *h;
  } else if (auto fs = e_->vstore().PutFileBase(a); fs.ok()) {
    stored = fs->hash;
  }
  // A file that changed since it was hashed is not recorded under the old hash.
  if (!stored.empty() && stored == entry.Hash) {
    (void)e_->db().AddVersion(ID(), entry.Path, entry.Hash, entry.Size, "local");
  }
}

bool root::wantsBase(std::string_view rel, int64_t size, int64_t mtime, const std::string* content,
                     const std::string& abs) {
  bool eligible = e_->cfg().Role == e_->cfg().Placement.Anchor || !pinned(rel);
  return eligible && recentlyEdited(mtime) && keepAsBase(size, content, abs);
}

bool baseContent(std::string_view content) {
  if (static_cast<int64_t>(content.size()) > kBaseMaxSize) return false;
  size_t n = std::min(content.size(), kBinaryProbeBytes);
  return std::memchr(content.data(), 0, n) == nullptr;
}

void root::noteNoBase(const std::string& hash) {
  if (noBase_.size() >= kNoBaseHashes) noBase_.clear();
  noBase_.insert(hash);
}

void root::noteNoBase(const std::string& path, const std::string& hash) {
  noteNoBase(hash);
  (void)e_->db().SetNoBase(ID(), path, hash);
}

bool root::keepAsBase(int64_t size, const std::string* content, const std::string& abs) {
  if (size > kBaseMaxSize) return false;
  if (e_->vstore().Usage() > kBaseMaxStoreUsage) return false;
  if (content) return baseContent(*content);
  ownedFd fd(openRead(abs));
  if (fd.get() < 0) return false;
  char buf[kBinaryProbeBytes];
  ssize_t n = readUpTo(fd.get(), buf, sizeof buf);
  return n > 0 && std::memchr(buf, 0, static_cast<size_t>(n)) == nullptr;
}

base::Result<FileHash> root::hashFile(const std::string& abs, const struct stat& st) {
  return hashPath(abs, st.st_size, e_->cfg().InlineLimit, ctx_);
}

void root::wakeSenders() {
  if (!hooks.wakeSender) return;
  for (const auto& p : e_->peerList()) hooks.wakeSender(p);
}

bool root::pinned(std::string_view rel) const { return pinnedBy(cfg_.Pins, rel); }

void root::noteRepo(const std::string& rel) {
  repos_.insert(rel);
  if (hooks.noteRepo) hooks.noteRepo(rel);
}

}  // namespace velbrook::engine
