// Tree scans: request merging on the actor, the walker task with its hashing pool,
// and the application of each walked directory's batch on the actor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/killpoint.h"
#include "sync/internal/classify/classify.h"
#include "sync/internal/engine/batch.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

namespace {

// Whether the file at path has the identity, size and times the walker saw.
bool stillAsWalked(const std::string& path, const struct stat& walked) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && fileLook::of(st) == fileLook::of(walked);
}

bool covers(std::string_view target, std::string_view p) {
  if (target == "." || p == target) return true;
  return p.size() > target.size() && p.starts_with(target) && p[target.size()] == '/';
}

}  // namespace

// The items of one walked directory, applied together once their hashes are in. The
// count starts at one for the walker's flush; each hashing job adds one.
struct root::scanBatch {
  explicit scanBatch(std::string d) : dir(std::move(d)) {}
  std::string dir;
  std::deque<scanItem> items;  // stable addresses for the hashing jobs
  std::atomic<int> pending{1};
  std::atomic<int64_t> reserved{0};  // bytes counted against the scan's cap
  // Set on the batch that ends the walk of its directory: the paths of the items of
  // every batch of that directory. Its children in the index that are not among them
  // are looked for once, after all of them.
  std::optional<std::set<std::string>> dirItems;
};

struct root::scanRun {
  std::string rel;
  std::string top;  // absolute path of the walk's start, below the resolved root
  std::function<void()> done;
  // Jobs queued or running: several per worker, so that the workers go on while the
  // walker waits for the CPU; what they hold is bounded by heldBytes.
  base::Semaphore hashSlots{scanHashSlots() * kScanJobsPerWorker};
  base::Semaphore dirSlots{kScanDirSlots};
  std::atomic<int64_t> heldBytes{0};

  // Batches whose hashes are in, applied in the order they became ready by one actor
  // closure. The closure is queued once enough of them wait (items, batches or time),
  // and for the rest when the walk ends: each turn of the actor then fills one large
  // index group instead of committing a small one per directory.
  std::mutex readyMu;
  std::vector<std::shared_ptr<scanBatch>> ready;
  size_t readyItems = 0;
  base::Clock::time_point readySince;
  bool applyQueued = false;

  // The hashing pool: at most hashSlots jobs are queued or running. Its workers start
  // with the first job: the scan of a new folder whose files are all known (as each one
  // placed from a peer is) starts none.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool closing = false;
  bool started = false;
  base::TaskGroup workers;

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
    // Only the walker submits.
    if (!std::exchange(started, true)) {
      for (int i = 0; i < scanHashSlots(); ++i) workers.Go([this] { work(); });
    }
  }
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return closing || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  }
  void closeAndJoin() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    cv.notify_all();
    workers.Wait();
  }
};

void root::requestScan(std::string rel, std::function<void()> done) {
  if (rel.empty()) rel = ".";
  scanPending_[rel].push_back(std::move(done));
  if (!scanActive_) runPendingScan();
}

void root::runPendingScan() {
  if (scanPending_.empty()) {
    scanActive_ = false;
    scanning_ = false;
    return;
  }
  std::string target;
  if (scanPending_.count(".")) {
    target = ".";
  } else {
    for (const auto& [p, cbs] : scanPending_) {
      if (target.empty() || p.size() < target.size()) target = p;  // map order breaks ties
    }
  }
  std::vector<std::function<void()>> joined;
  for (auto it = scanPending_.begin(); it != scanPending_.end();) {
    if (!covers(target, it->first)) {
      ++it;
      continue;
    }
    for (auto& cb : it->second) joined.push_back(std::move(cb));
    it = scanPending_.erase(it);
  }
  scanActive_ = true;
  scanning_ = true;
  scanTreeAt(target, [this, joined = std::move(joined)] {
    for (const auto& cb : joined) {
      if (cb) cb();
    }
    // A rescan is also the user's way to say that space was freed.
    fetchHeld();
    runPendingScan();
  });
}

void root::scanTreeAt(const std::string& rel, std::function<void()> done) {
  if (rel != "." && rootPresent()) {
    struct stat st;
    if (::lstat(abs(rel).c_str(), &st) != 0) {
      processLocal(rel, false);  // journals the subtree's disappearance
      done();
      return;
    }
    processLocal(rel, true);
  }
  // A root configured through a symbolic link is walked at its target; no link below
  // it is followed.
  char* real = rootPresent() ? ::realpath(cfg_.Path.c_str(), nullptr) : nullptr;
  if (!real) {
    e_->log().Error("root missing; skipping scan", {{"root", ID()}});
    done();
    return;
  }
  auto run = std::make_shared<scanRun>();
  run->rel = rel;
  run->top = rel == "." ? std::string(real) : JoinPath(real, rel);
  std::free(real);
  run->done = std::move(done);
  ++scansStarted_;
  wg_.Go([this, run] { walkTree(run); });
}

void root::walkTree(std::shared_ptr<scanRun> run) {
  // The walker's state; lives on the walker task.
  struct walkState {
    std::string curDir;
    std::shared_ptr<scanBatch> cur;
    std::set<std::string> seen;
    std::set<std::string> checked;  // directories whose last batch carries dirItems
    bool stopped = false;
  };

  // Queues the actor's turn for the ready batches unless one is queued already; with
  // all, for any number of them.
  auto queueReady = [this, run](bool all) {
    if (run->applyQueued || run->ready.empty()) return;
    if (!all && run->readyItems < kScanGroupItems &&
        run->ready.size() < static_cast<size_t>(kScanDirSlots / 2) &&
        base::Clock::now() - run->readySince < kScanGroupHold) {
      return;
    }
    run->applyQueued = true;
    enqueue(scanTurn{[this, run] { applyReady(run); }});
  };
  // The last of a batch's walker flush and hashing jobs hands it to the actor.
  auto finishOne = [run, queueReady](const std::shared_ptr<scanBatch>& b) {
    if (b->pending.fetch_sub(1) != 1) return;
    std::lock_guard lock(run->readyMu);
    if (run->ready.empty()) run->readySince = base::Clock::now();
    run->ready.push_back(b);
    run->readyItems += b->items.size();
    queueReady(false);
  };
  walkState ws;
  ws.curDir = run->rel;
  ws.cur = std::make_shared<scanBatch>(run->rel);
  ws.seen.insert(run->rel);
  auto flush = [&](std::shared_ptr<scanBatch> b) {
    if (run->dirSlots.Acquire(ctx_)) {
      ws.stopped = true;
      return;
    }
    finishOne(b);
  };
  const int64_t inlineLimit = e_->cfg().InlineLimit;

  std::function<void(const std::string&, const std::string&)> walkDir =
      [&](const std::string& dirRel, const std::string& dirAbs) {
        if (const auto& hook = e_->cfg().TestBeforeScanDir) hook(dirRel);
        int fd = ::open(dirAbs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        DIR* d = ::fdopendir(fd);
        if (!d) {
          ::close(fd);
          return;
        }
        // The directory's entries in one read, from what the actor last committed: it
        // reads each entry again before it applies an item.
        std::unordered_map<std::string, index::Entry> known;
        if (auto kids = e_->db().ReadChildrenOf(ID(), dirRel); kids.ok()) {
          for (index::Entry& kid : *kids) {
            std::string path = kid.Path;
            known.emplace(std::move(path), std::move(kid));
          }
        }
        std::set<std::string> items;  // of every batch of this directory
        for (const std::string& name : sortedNames(d)) {
          if (ws.stopped || ctx_.done()) {
            ws.stopped = true;
            break;
          }
          // Read before the look: a closure that changes the file after the look ends
          // after it, and the count the item carries is then behind.
          const uint64_t turns = treeTurns_.load(std::memory_order_acquire);
          struct stat st;
          if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          const std::string rel = childRel(dirRel, name);
          const std::string a = dirAbs + "/" + name;
          if (name == ".git") {
            enqueue([this, dirRel] { noteRepo(dirRel); });
            continue;
          }
          const bool isDir = S_ISDIR(st.st_mode);
          if (isDir) {
            if (IsExcludedClass(classOf(rel, true, 0, nullptr))) continue;
            ws.seen.insert(rel);
          }
          if (dirRel != ws.curDir) {
            flush(std::move(ws.cur));
            if (ws.stopped) break;
            ws.curDir = dirRel;
            ws.cur = std::make_shared<scanBatch>(dirRel);
          }
          scanItem& item = ws.cur->items.emplace_back();
          item.rel = rel;
          items.insert(rel);
          item.fi = st;
          item.turns = turns;
          if (S_ISREG(st.st_mode) && !watch::IsTempName(name)) {
            if (auto it = known.find(rel); it != known.end()) item.entry = std::move(it->second);
            if (item.entry && fileStatUnchanged(*item.entry, st)) {
              item.skip = true;
            } else {
              // The content test is left to the hashing job, which reads the file anyway:
              // the name and size decide everything else, and a test that answers no
              // leaves the class as it is.
              bool needsSniff = false;
              std::string_view cls = classOf(rel, false, st.st_size, [&needsSniff] {
                needsSniff = true;
                return false;
              });
              if (!IsExcludedClass(cls) && cls != classify::kSQLite) {
                if (run->hashSlots.Acquire(ctx_)) {
                  ws.stopped = true;
                  break;
                }
                ws.cur->pending.fetch_add(1);
                run->submit([this, run, b = ws.cur, it = &item, a, size = int64_t(st.st_size),
                             inlineLimit, needsSniff, finishOne] {
                  // A database is left unhashed: the actor classifies it again and hands
                  // it to replication.
                  auto done = [&] {
                    run->hashSlots.Release();
                    finishOne(b);
                  };
                  int64_t limit = inlineLimit;
                  if (size <= limit) {
                    // Past the scan's cap small files are hashed as streams and read
                    // again when their content is needed.
                    if (run->heldBytes.fetch_add(size) + size > kScanHeldBytesCap) {
                      run->heldBytes.fetch_sub(size);
                      limit = -1;
                    } else {
                      b->reserved.fetch_add(size);
                    }
                  }
                  if (needsSniff && size > limit && isSQLiteHeader(a)) return done();
                  auto fh = hashPath(a, size, limit, ctx_);
                  if (!fh.ok()) {
                    it->skip = true;
                    return done();
                  }
                  if (needsSniff && fh->content && hasSQLiteHeader(*fh->content)) return done();
                  it->h = std::move(fh->hash);
                  it->content = std::move(fh->content);
                  it->hashed = true;
                  it->noBase = it->content && !baseContent(*it->content);
                  it->baseStored = prestoreBase(*it, a);
                  done();
                });
              }
            }
          }
          if (isDir) walkDir(rel, a);
        }
        ::closedir(d);
        if (ws.stopped) return;
        // The directory's last items may have gone with an earlier batch, before a
        // subdirectory's; then a batch of no items of its own carries the check.
        if (ws.curDir != dirRel) {
          flush(std::exchange(ws.cur, std::make_shared<scanBatch>(dirRel)));
          if (ws.stopped) return;
          ws.curDir = dirRel;
        }
        ws.cur->dirItems = std::move(items);
        ws.checked.insert(dirRel);
      };
  walkDir(run->rel, run->top);

  if (!ws.stopped) flush(std::move(ws.cur));
  // A directory that could not be read still has its vanished children noticed.
  for (const std::string& dir : ws.seen) {
    if (ws.stopped) break;
    if (ws.checked.count(dir)) continue;
    auto b = std::make_shared<scanBatch>(dir);
    b->dirItems.emplace();
    flush(std::move(b));
  }
  // Every batch is ready once the hashing jobs are done; done follows them in the
  // actor's queue.
  run->closeAndJoin();
  {
    std::lock_guard lock(run->readyMu);
    queueReady(true);
  }
  if (ws.stopped || ctx_.done()) return;
  enqueue(scanTurn{std::move(run->done)});
}

// The index writes of scanned batches as one transaction instead of several per file,
// committed every kScanGroupItems items so that other threads never wait long for the
// connection. Nothing in the tree changes meanwhile, so a crash before a commit leaves
// entries behind the disk and the next scan finds those files again; a failed call
// takes back the whole group the same way (its calls take no savepoints of their own).
//
// Beside an open remote batch the items go into the batch's group instead, and are
// committed with it.
class root::scanGroup {
 public:
  scanGroup(index::DB& db, const base::Logger& log) : db_(db), log_(log), joined_(db.InGroup()) {
    open();
  }
  scanGroup(const scanGroup&) = delete;
  scanGroup& operator=(const scanGroup&) = delete;
  ~scanGroup() { commit(); }

  // The directory whose items come next.
  void enter(const std::string& dir) {
    if (dirs_.empty() || dirs_.back() != &dir) dirs_.push_back(&dir);
  }
  // Called once per item; commits and reopens when the group is full or old.
  void step(const std::string& dir) {
    if (joined_) return;
    if (items_ >= kScanGroupItems ||
        (items_ % 64 == 63 && base::Clock::now() - opened_ > kScanGroupHold)) {
      commit();
      open();
      enter(dir);
    }
    ++items_;
  }

 private:
  void open() {
    if (joined_) return;
    items_ = 0;
    opened_ = base::Clock::now();
    dirs_.clear();
    // Without a group every call commits on its own, as before.
    if (base::Error err = db_.BeginGroup(index::GroupFailure::kGroup)) {
      log_.Warn("index group not opened", {{"err", err}});
    }
  }
  void commit() {
    if (joined_ || !db_.InGroup()) return;
    for (const std::string* dir : dirs_) base::KillPoint("scan-commit", *dir);
    if (base::Error err = db_.EndGroup()) log_.Error("journal append failed", {{"err", err}});
  }

  index::DB& db_;
  const base::Logger& log_;
  const bool joined_;                     // the group is a remote batch's
  std::vector<const std::string*> dirs_;  // in the group so far; owned by the batches
  int items_ = 0;
  base::Clock::time_point opened_;
};

namespace {

// Below this many items a batch reads its entries one by one: the top of a tree comes
// in one batch per subdirectory, and reading all its entries for each would cost the
// square of their number.
constexpr size_t kScanChildrenReadMin = 16;

}  // namespace

bool root::prestoreBase(const scanItem& item, const std::string& abs) {
  // Content the index already names under this hash is not journaled again.
  if (!item.content || (item.entry && item.entry->Hash == item.h)) return false;
  if (!wantsBase(item.rel, item.fi.st_size, mtimeNS(item.fi), &*item.content, abs)) return false;
  return !e_->vstore().PutBase(*item.content, item.h);
}

void root::applyReady(const std::shared_ptr<scanRun>& run) {
  indexTurn_ = true;
  std::vector<std::shared_ptr<scanBatch>> batches;
  {
    std::lock_guard lock(run->readyMu);
    batches.swap(run->ready);
    run->readyItems = 0;
    run->applyQueued = false;
  }
  {
    scanGroup group(e_->db(), e_->log());
    for (const auto& b : batches) applyScannedDir(group, *b);
  }
  for (const auto& b : batches) {
    run->heldBytes.fetch_sub(b->reserved.load());
    run->dirSlots.Release();
  }
  queueScanRelease();
}

void root::applyScannedDir(scanGroup& group, scanBatch& b) {
  group.enter(b.dir);
  // The directory's entries in one read when the batch is large or ends the directory.
  // Each item changes only its own path's entry, so the read stays right for the items
  // after it and, for the paths no item names, for the check of vanished children.
  std::optional<std::vector<index::Entry>> kids;
  if (b.dirItems || b.items.size() >= kScanChildrenReadMin) {
    auto got = e_->db().ChildrenOf(ID(), b.dir);
    if (got.ok()) {
      kids = std::move(*got);
    } else if (b.dirItems) {
      b.dirItems.reset();  // no check without the list
    }
  }
  std::unordered_map<std::string_view, const index::Entry*> known;
  if (kids) {
    known.reserve(kids->size());
    for (const index::Entry& kid : *kids) known.emplace(kid.Path, &kid);
  }
  for (scanItem& item : b.items) {
    // What a batch writes, it records: its paths read as local edits only until then.
    if (item.skip || meetsBatches(item.rel, S_ISDIR(item.fi.st_mode))) continue;
    group.step(b.dir);
    if (!item.hashed) {
      processLocal(item.rel, true);
      continue;
    }
    if (item.noBase) noteNoBase(item.h);
    std::optional<index::Entry> entry;
    if (kids) {
      if (auto it = known.find(item.rel); it != known.end()) entry = *it->second;
    } else if (auto en = e_->db().GetEntry(ID(), item.rel); en.ok()) {
      entry = std::move(*en);
    } else {
      continue;
    }
    if (entry && fileStatUnchanged(*entry, item.fi) && entry->Hash == item.h) continue;
    // The walker's look can be older than a change made since on this actor (a peer's
    // version placed while the item was hashed): after any closure that could have made
    // one, a file that is no longer as walked is looked at anew rather than recorded as
    // it was.
    if (item.turns != treeTurns_.load(std::memory_order_relaxed) &&
        !stillAsWalked(abs(item.rel), item.fi)) {
      processLocal(item.rel, true);
      continue;
    }
    applyScannedFile(item.rel, item.fi, entry, item.h, item.content ? &*item.content : nullptr,
                     item.baseStored);
    item.content.reset();
  }
  if (!b.dirItems) return;
  for (const index::Entry& kid : *kids) {
    if (b.dirItems->count(kid.Path) || kid.Placement != index::kPlacementPresent ||
        meetsBatches(kid.Path, kid.Kind == index::Kind::kDir)) {
      continue;
    }
    struct stat st;
    if (::lstat(abs(kid.Path).c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) {
      continue;
    }
    if (kid.Kind == index::Kind::kDir) {
      deleteSubtree(kid.Path);
    } else {
      journalDelete(kid);
    }
  }
}

}  // namespace velbrook::engine
