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

#include "base/killpoint.h"
#include "sync/internal/classify/classify.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

namespace {

bool covers(std::string_view target, std::string_view p) {
  if (target == "." || p == target) return true;
  return p.size() > target.size() && p.starts_with(target) && p[target.size()] == '/';
}

// The items of one walked directory, applied together once their hashes are in. The
// count starts at one for the walker's flush; each hashing job adds one.
struct scanBatch {
  explicit scanBatch(std::string d) : dir(std::move(d)) {}
  std::string dir;
  std::deque<scanItem> items;  // stable addresses for the hashing jobs
  std::atomic<int> pending{1};
  std::atomic<int64_t> reserved{0};  // bytes counted against the scan's cap
};

}  // namespace

struct root::scanRun {
  std::string rel;
  std::string top;  // absolute path of the walk's start, below the resolved root
  std::function<void()> done;
  base::Semaphore hashSlots{scanHashSlots()};
  base::Semaphore dirSlots{kScanDirSlots};
  std::atomic<int64_t> heldBytes{0};

  // The hashing pool: at most hashSlots jobs are queued or running.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool closing = false;
  base::TaskGroup workers;

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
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

namespace {

// The walker's state; lives on the walker task.
struct walkState {
  std::string curDir;
  std::shared_ptr<scanBatch> cur;
  std::set<std::string> seen;
  std::set<std::string> flushed;
  bool stopped = false;
};

}  // namespace

void root::walkTree(std::shared_ptr<scanRun> run) {
  for (int i = 0; i < scanHashSlots(); ++i) run->workers.Go([run] { run->work(); });

  // The last of a batch's walker flush and hashing jobs queues its application.
  auto finishOne = [this, run](const std::shared_ptr<scanBatch>& b) {
    if (b->pending.fetch_sub(1) != 1) return;
    enqueue([this, run, b] {
      applyScannedDir(b->dir, b->items);
      run->heldBytes.fetch_sub(b->reserved.load());
      run->dirSlots.Release();
    });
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
    ws.flushed.insert(b->dir);
    finishOne(b);
  };
  const int64_t inlineLimit = e_->cfg().InlineLimit;

  std::function<void(const std::string&, const std::string&)> walkDir =
      [&](const std::string& dirRel, const std::string& dirAbs) {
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
        for (const std::string& name : sortedNames(d)) {
          if (ws.stopped || ctx_.done()) {
            ws.stopped = true;
            break;
          }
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
          item.fi = st;
          if (S_ISREG(st.st_mode) && !watch::IsTempName(name)) {
            if (auto it = known.find(rel); it != known.end()) item.entry = std::move(it->second);
            if (item.entry && fileStatUnchanged(*item.entry, st)) {
              item.skip = true;
            } else {
              std::string_view cls =
                  classOf(rel, false, st.st_size, [&a] { return isSQLiteHeader(a); });
              if (!IsExcludedClass(cls) && cls != classify::kSQLite) {
                if (run->hashSlots.Acquire(ctx_)) {
                  ws.stopped = true;
                  break;
                }
                ws.cur->pending.fetch_add(1);
                run->submit([this, run, b = ws.cur, it = &item, a, size = int64_t(st.st_size),
                             inlineLimit, finishOne] {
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
                  auto fh = hashPath(a, size, limit, ctx_);
                  if (fh.ok()) {
                    it->h = std::move(fh->hash);
                    it->content = std::move(fh->content);
                    it->hashed = true;
                    prestoreBase(*it, a);
                  } else {
                    it->skip = true;
                  }
                  run->hashSlots.Release();
                  finishOne(b);
                });
              }
            }
          }
          if (isDir) walkDir(rel, a);
        }
        ::closedir(d);
      };
  walkDir(run->rel, run->top);

  if (!ws.stopped) flush(std::move(ws.cur));
  for (const std::string& dir : ws.seen) {
    if (ws.stopped) break;
    if (!ws.flushed.count(dir)) flush(std::make_shared<scanBatch>(dir));
  }
  // Every batch has been queued once the hashing jobs are done; done follows them in
  // the actor's queue.
  run->closeAndJoin();
  if (ws.stopped || ctx_.done()) return;
  enqueue([d = std::move(run->done)] { d(); });
}

namespace {

// The index writes of one scanned batch as one transaction instead of several per
// file, committed every kScanGroupItems items so that other threads never wait long
// for the connection. Nothing in the tree changes meanwhile, so a crash before a
// commit leaves entries behind the disk and the next scan finds those files again.
class scanGroup {
 public:
  scanGroup(index::DB& db, const base::Logger& log, std::string_view dir)
      : db_(db), log_(log), dir_(dir) {
    open();
  }
  scanGroup(const scanGroup&) = delete;
  scanGroup& operator=(const scanGroup&) = delete;
  ~scanGroup() { commit(); }

  // Called once per item; commits and reopens when the group is full.
  void step() {
    if (++items_ < kScanGroupItems) return;
    commit();
    open();
  }

 private:
  void open() {
    items_ = 0;
    // Without a group every call commits on its own, as before.
    if (base::Error err = db_.BeginGroup()) log_.Warn("index group not opened", {{"err", err}});
  }
  void commit() {
    if (!db_.InGroup()) return;
    base::KillPoint("scan-commit", dir_);
    if (base::Error err = db_.EndGroup()) log_.Error("journal append failed", {{"err", err}});
  }

  index::DB& db_;
  const base::Logger& log_;
  std::string_view dir_;
  int items_ = 0;
};

}  // namespace

void root::prestoreBase(const scanItem& item, const std::string& abs) {
  // Content the index already names under this hash is not journaled again.
  if (!item.content || (item.entry && item.entry->Hash == item.h)) return;
  if (!wantsBase(item.rel, item.fi.st_size, mtimeNS(item.fi), &*item.content, abs)) return;
  (void)e_->vstore().PutBase(*item.content);
}

void root::applyScannedDir(const std::string& dir, std::deque<scanItem>& items) {
  scanGroup group(e_->db(), e_->log(), dir);
  std::set<std::string> remembered;
  for (scanItem& item : items) {
    remembered.insert(item.rel);
    if (item.skip) continue;
    group.step();
    if (!item.hashed) {
      processLocal(item.rel, true);
      continue;
    }
    auto en = e_->db().GetEntry(ID(), item.rel);
    if (!en.ok()) continue;
    if (*en && fileStatUnchanged(**en, item.fi) && (*en)->Hash == item.h) continue;
    applyScannedFile(item.rel, item.fi, *en, item.h, item.content ? &*item.content : nullptr);
    item.content.reset();
  }
  auto kids = e_->db().ChildrenOf(ID(), dir);
  if (!kids.ok()) return;
  for (const index::Entry& kid : *kids) {
    if (remembered.count(kid.Path) || kid.Placement != index::kPlacementPresent) continue;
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
