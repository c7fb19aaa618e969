// Content fetching and serving on the bulk lane.
//
// The fetching side keeps one fetch per path on the root's actor (pendingFetch_) and
// one per request id on the peer (fetches_, under fmu_). The bulk-lane reader streams
// ContentData into the fetch's temporary file under the fetch's own lock and hands the
// fetch back to the actor with the last message. The serving side answers requests
// on a bounded pool of workers per peer, in the order the inbox queued them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/channel.h"
#include "base/killpoint.h"
#include "base/timer.h"
#include "sync/internal/classify/classify.h"
#include "sync/internal/engine/codec.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {

namespace {

// Workers serving one peer's content requests at once.
constexpr int kServeWorkers = 8;
// Delay before a fetch whose content did not match its hash is asked again.
constexpr base::Duration kFetchRetryDelay = std::chrono::seconds(1);

base::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

// Reads up to n bytes at offset off, fewer only at the end of the file.
ssize_t readFull(int fd, char* dst, size_t n, off_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = off < 0 ? ::read(fd, dst + got, n - got) : ::pread(fd, dst + got, n - got, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
    if (off >= 0) off += r;
  }
  return static_cast<ssize_t>(got);
}

// Closes and removes the fetch's temporary file, under its lock.
void discardTemp(fetch& f) {
  f.chunks->Close();
  std::lock_guard lock(f.mu);
  f.closed = true;
  f.tmp.reset();
}

// The hash and length of the staged content, read through its descriptor; the whole
// content too when keep is given.
struct stagedSum {
  std::string hash;
  int64_t size = 0;
};
base::Result<stagedSum> sumStaged(int fd, std::string* keep) {
  hash::Hasher h;
  std::string buf(kContentChunk, '\0');
  stagedSum out;
  for (off_t off = 0;;) {
    ssize_t n = readFull(fd, buf.data(), buf.size(), off);
    if (n < 0) return base::ErrnoError("read staged content", errno);
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    h.Update(chunk);
    if (keep) keep->append(chunk);
    off += n;
    out.size += n;
  }
  out.hash = h.Sum();
  return out;
}

// An open file to serve; closes its descriptor when destroyed.
struct source {
  apply::Fd fd;
  bool ok() const { return fd.valid(); }
};

// A regular file opened for reading without following a link or blocking on a FIFO.
source openRegular(int dir, const char* name) {
  apply::Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {std::move(fd)};
}

// The file at rel inside the root, reached with no symbolic link in any component,
// when its class may be synchronised as a file. Absolute paths, paths that leave the
// root and the root itself are never opened.
source openInRoot(root& r, const std::string& rel) {
  auto parent = r.writer().resolver().OpenParent(rel, false);
  if (!parent.ok()) return {};
  source s = openRegular(parent->dir.get(), parent->name.c_str());
  if (!s.ok()) return {};
  struct stat st;
  if (::fstat(s.fd.get(), &st) != 0) return {};
  const int fd = s.fd.get();
  auto sniff = [fd] {
    char head[16];
    return readFull(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
           std::memcmp(head, "SQLite format 3", 15) == 0;
  };
  std::string_view cls = r.classOf(parent->rel, false, st.st_size, sniff);
  if (IsExcludedClass(cls) || cls == classify::kSQLite) return {};
  return s;
}

void replyError(peer& p, uint64_t id, std::string_view text) {
  wire::ContentData d;
  d.set_id(id);
  d.set_last(true);
  d.set_error(std::string(text));
  (void)p.sendBulk(transport::Kind::kContentData, d);
}

// Answers one content request; every way out closes the source.
void serveOne(peer& p, const wire::ContentRequest& req) {
  if (p.done().done()) return;
  Engine* e = p.engine();
  std::shared_ptr<root> r = e->rootByID(req.root_id());
  if (!r) {
    replyError(p, req.id(), "unknown root");
    return;
  }
  source src;
  if (std::optional<std::string> snap = r->snapshotFor(req.path(), req.hash())) {
    src = openRegular(AT_FDCWD, snap->c_str());
  }
  if (!src.ok()) src = openInRoot(*r, req.path());
  if (!src.ok() && !req.hash().empty()) {
    auto blob = e->vstore().Open(req.hash());
    if (blob.ok()) {
      int fd = ::fcntl(blob->fd(), F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) src.fd = apply::Fd(fd);
    }
  }
  if (!src.ok()) {
    replyError(p, req.id(), "not found");
    return;
  }

  std::string buf(kContentChunk, '\0');
  for (;;) {
    ssize_t n = readFull(src.fd.get(), buf.data(), buf.size(), -1);
    if (n < 0) {
      replyError(p, req.id(), base::ErrnoError("read", errno).message());
      return;
    }
    if (n == 0) break;
    Compressed c = compress(std::string_view(buf.data(), static_cast<size_t>(n)));
    wire::ContentData d;
    d.set_id(req.id());
    d.set_hash(req.hash());
    d.set_data(std::move(c.bytes));
    d.set_zstd(c.zstd);
    const auto sent = static_cast<int64_t>(d.data().size());
    if (p.sendBulk(transport::Kind::kContentData, d)) return;
    e->Metrics.BytesSent.fetch_add(sent, std::memory_order_relaxed);
    if (static_cast<size_t>(n) < buf.size()) break;
  }
  wire::ContentData end;
  end.set_id(req.id());
  end.set_hash(req.hash());
  end.set_last(true);
  (void)p.sendBulk(transport::Kind::kContentData, end);
}

}  // namespace

// Requests wait in `in` (never blocking the inbox) for the dispatcher, which hands
// them to the workers through `work`; at most kServeWorkers are served at once.
struct serveQueues {
  base::Mailbox in;
  base::Channel<base::Mailbox::Fn> work{kServeWorkers};
};

struct servePool {
  std::shared_ptr<serveQueues> q = std::make_shared<serveQueues>();
  ~servePool() {
    q->in.Close();
    q->work.Close();
  }
};

base::Error contentError(std::string_view s) { return base::Errorf("content: {}", s); }

void root::startFetch(const std::shared_ptr<peer>& p, const wire::Change& ch,
                      const std::optional<index::Entry>& local) {
  if (!p || p->done().done()) return;
  const std::string& path = ch.path();
  if (auto it = pendingFetch_.find(path); it != pendingFetch_.end()) {
    std::shared_ptr<fetch> old = it->second;
    if (old->ch.hash() == ch.hash()) return;
    pendingFetch_.erase(it);
    old->canceled = true;
    (old->p ? old->p : p)->removeFetch(*old);
    discardTemp(*old);
    if (old->ackSeq != 0 && old->p) settleDeferred(old->p, old->ackSeq, path);
  }

  auto tmp = writer_.StageTemp(path);
  if (!tmp.ok()) {
    e_->log().Warn("stage temp failed", {{"path", path}, {"err", tmp.error()}});
    return;
  }
  auto f = std::make_shared<fetch>();
  f->id = p->nextReq();
  f->r = this;
  f->ch = ch;
  f->local = local;
  f->tmp.emplace(std::move(*tmp));
  f->p = p;
  pendingFetch_[path] = f;
  p->addFetch(f);
  e_->Metrics.ContentFetches.fetch_add(1, std::memory_order_relaxed);

  wire::ContentRequest req;
  req.set_id(f->id);
  req.set_root_id(ID());
  req.set_path(path);
  req.set_hash(ch.hash());
  if (p->sendBulk(transport::Kind::kContentRequest, req)) p->close();
}

void root::startFetchReconcile(const std::shared_ptr<peer>& p, const wire::Change& ch,
                               const index::Entry& local) {
  startFetch(p, ch, local);
  if (auto f = pendingFetchFor(ch.path())) {
    f->reconcile = true;
    f->p = p;
    f->ackSeq = ch.seq();
  }
}

void root::finishFetch(const std::shared_ptr<fetch>& f) {
  const std::string path = f->ch.path();
  if (f->canceled) {
    discardTemp(*f);
    e_->trace(path, "late content for a cancelled fetch discarded {}", hexShort(f->ch.hash()));
    return;
  }
  if (auto it = pendingFetch_.find(path); it != pendingFetch_.end() && it->second == f) {
    pendingFetch_.erase(it);
  }
  auto settle = [&](const std::string& outcome) {
    if (f->ackSeq != 0 && f->p) settleDeferred(f->p, f->ackSeq, outcome);
  };

  // Hash the content through the still open descriptor, flush it and close it.
  base::Result<stagedSum> sum = base::Errorf("no content");
  std::string content;
  {
    std::lock_guard lock(f->mu);
    f->closed = true;
    if (!f->tmp) {
      if (!f->err) f->err = base::Errorf("temporary file gone");
    } else if (!f->err) {
      if (f->reconcile) {
        sum = sumStaged(f->tmp->fd(), &content);
      } else {
        // Hashed as it was written, and mostly flushed already off the actor.
        sum = stagedSum{f->written.Sum(), f->writtenBytes};
        if (!f->flushed && ::fsync(f->tmp->fd()) != 0) f->err = base::ErrnoError("sync", errno);
      }
    }
    if (f->tmp) {
      base::Error err = f->tmp->Close();
      if (err && !f->err) f->err = err;
    }
  }

  if (f->err) {
    discardTemp(*f);
    e_->log().Warn("fetch failed", {{"path", path}, {"err", f->err}});
    revertHydrating(*f);
    settle(path);
    return;
  }

  // Content longer than announced was not written past the announced size, so it
  // fails the hash test like any other wrong content.
  if (!sum.ok() || sum->hash != f->ch.hash() || f->n > f->ch.size()) {
    discardTemp(*f);
    e_->log().Warn("fetched content hash mismatch; retrying", {{"path", path}});
    revertHydrating(*f);
    settle(path);
    if (f->retries < kFetchRetries) {
      std::weak_ptr<root> weak = weak_from_this();
      auto retry = [weak, p = f->p, ch = f->ch, local = f->local, retries = f->retries] {
        auto r = weak.lock();
        if (!r) return;
        root* rp = r.get();  // the closure runs on rp's own actor
        rp->enqueue([rp, p, ch, local, retries] {
          if (rp->pendingFetchFor(ch.path())) return;
          rp->startFetch(p, ch, local);
          if (auto nf = rp->pendingFetchFor(ch.path())) nf->retries = retries + 1;
        });
      };
      base::ScheduleTimer(base::Clock::now() + kFetchRetryDelay, std::move(retry));
    }
    return;
  }

  if (f->reconcile) {
    discardTemp(*f);
    wire::Change ch = f->ch;
    ch.set_inline_content(std::move(content));
    ch.set_zstd(false);
    std::string out = reconcile(f->p, ch);
    if (out == kDeferred) out.clear();
    settle(out);
    broadcast();
    return;
  }

  auto got = e_->db().GetEntry(ID(), path);
  std::optional<index::Entry> cur = got.ok() ? *got : std::nullopt;
  if (!f->force) {
    // A local edit the watcher has not delivered yet is indexed first, so that the
    // test below sees it.
    struct stat st;
    auto unchanged = [&] {
      index::Entry as = *cur;
      as.Placement = index::kPlacementPresent;  // a hydrating file may be on disk
      return fileStatUnchanged(as, st);
    };
    if (::lstat(abs(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && (!cur || !unchanged())) {
      processLocal(path, false);
      got = e_->db().GetEntry(ID(), path);
      cur = got.ok() ? *got : std::nullopt;
    }
    if (cur && cur->Hash != sum->hash && cur->Hash != cur->Ancestor) {
      discardTemp(*f);
      revertHydrating(*f);
      conflictWith(f->p, nullptr, path, "content", cur->Hash, sum->hash, cur->Ancestor);
      settle(path);
      return;
    }
  }
  if (f->hydrate && (!cur || cur->Placement != index::kPlacementHydrating)) {
    // The stub was replaced or removed while its content was on the way.
    discardTemp(*f);
    e_->trace(path, "hydration no longer wanted; fetched {} discarded", hexShort(sum->hash));
    settle(path);
    broadcast();
    return;
  }

  e_->trace(path, "fetch done {} force={} reconcile={}", hexShort(sum->hash), f->force,
            f->reconcile);
  const std::string staged = f->tmp->path();
  if (f->ch.origin() == "sqlite" || isSQLiteHeader(staged)) {
    bool ok = applySQLite(f->p, f->ch, staged, f->local);
    if (ok) f->tmp->Release();
    discardTemp(*f);
    // A chosen side (a resolution, a discarded held delete) is journaled for the peers.
    if (ok && f->force && !f->hydrate) journalCurrent(path, nullptr);
    settle(ok ? "" : path);
    broadcast();
    return;
  }

  // Whatever file is at the path now is kept as a version before it is replaced.
  preserveOld(cur ? cur : f->local);
  if (keepAsBase(sum->size, nullptr, staged)) (void)e_->vstore().PutFileBase(staged);
  // Only a plain fetch writes the peer's own change; a chosen side or a hydration does not.
  const std::string from = f->force || f->hydrate ? std::string() : peerID(f->p);
  const bool begun = beginApply(path, sum->hash, from);
  auto mtime = writer_.WriteFileFrom(path, staged, f->ch.executable(), f->ch.mtime_ns());
  if (!mtime.ok()) {
    endApply(begun, path);
    discardTemp(*f);
    e_->log().Warn("apply fetched content failed", {{"path", path}, {"err", mtime.error()}});
    return;
  }
  f->tmp->Release();
  discardTemp(*f);
  base::KillPoint("placed", path);

  recordApplied({.Path = path,
                 .Executable = f->ch.executable(),
                 .Size = sum->size,
                 .MtimeNS = *mtime,
                 .Hash = sum->hash},
                from);
  (void)e_->db().RememberAgreed(ID(), path, sum->hash);
  e_->Metrics.RemoteApplied.fetch_add(1, std::memory_order_relaxed);
  if (f->force && !f->hydrate) journalCurrent(path, nullptr);
  if (f->hydrate) touchUsed(path);
  settle("");
  broadcast();
}

void root::cancelFetch(const std::string& path) {
  auto it = pendingFetch_.find(path);
  if (it == pendingFetch_.end()) return;
  readAhead_.reset();  // the entry is written back below
  std::shared_ptr<fetch> f = it->second;
  pendingFetch_.erase(it);
  f->canceled = true;
  if (f->p) f->p->removeFetch(*f);
  discardTemp(*f);
  revertHydrating(*f);
  e_->trace(path, "fetch superseded {}", hexShort(f->ch.hash()));
  if (f->ackSeq != 0 && f->p) settleDeferred(f->p, f->ackSeq, path);
}

std::shared_ptr<fetch> root::fetchOrRevert(const index::Entry& before, const index::Entry& marked) {
  if (auto f = pendingFetchFor(before.Path)) return f;
  auto now = e_->db().GetEntry(ID(), before.Path);
  if (now.ok() && *now == marked) {
    index::Entry back = before;
    (void)e_->db().PutEntry(&back);
  }
  return nullptr;
}

void root::revertHydrating(const fetch& f) {
  const std::string& path = f.ch.path();
  auto got = e_->db().GetEntry(ID(), path);
  if (!got.ok() || !*got || (*got)->Placement != index::kPlacementHydrating) return;
  index::Entry en = **got;
  bool exists = false;
  if (auto parent = writer_.resolver().OpenParent(path, false); parent.ok()) {
    struct stat st;
    exists = ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  en.Placement = exists && !en.Hash.empty() ? index::kPlacementPresent : index::kPlacementStub;
  (void)e_->db().PutEntry(&en);
}

void root::dropFetchesFor(const peer* p) {
  std::vector<std::shared_ptr<fetch>> dropped;
  for (auto it = pendingFetch_.begin(); it != pendingFetch_.end();) {
    if (!p || it->second->p.get() == p) {
      dropped.push_back(it->second);
      it = pendingFetch_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& f : dropped) {
    f->canceled = true;
    // Also breaks the reference cycle between the peer's table and the fetch.
    if (f->p) f->p->removeFetch(*f);
    discardTemp(*f);
    revertHydrating(*f);
  }
}

std::shared_ptr<fetch> root::pendingFetchFor(const std::string& path) const {
  auto it = pendingFetch_.find(path);
  return it == pendingFetch_.end() ? nullptr : it->second;
}

void peer::addFetch(const std::shared_ptr<fetch>& f) {
  std::lock_guard lock(fmu_);
  fetches_[f->id] = f;
}

void peer::removeFetch(const fetch& f) {
  std::lock_guard lock(fmu_);
  auto it = fetches_.find(f.id);
  if (it != fetches_.end() && it->second.get() == &f) fetches_.erase(it);
}

namespace {

// Hands the file's newest whole step of content to writeback, and drops the step
// before it from the page cache once written: a large fetch holds little of the cache
// and the next writes reuse the pages it freed. The caller holds f.mu.
void writeBehind(fetch& f) {
  if (f.writtenBytes - f.writebackFrom < kWritebackStep) return;
  const int fd = f.tmp->fd();
  if (f.writebackFrom > f.droppedTo) {
    const int64_t len = f.writebackFrom - f.droppedTo;
    (void)::sync_file_range(
        fd, f.droppedTo, len,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    (void)::posix_fadvise(fd, f.droppedTo, len, POSIX_FADV_DONTNEED);
    f.droppedTo = f.writebackFrom;
  }
  (void)::sync_file_range(fd, f.writebackFrom, f.writtenBytes - f.writebackFrom,
                          SYNC_FILE_RANGE_WRITE);
  f.writebackFrom = f.writtenBytes;
}

// Appends one piece of content to the fetch's temporary file; nothing past the announced
// size is written, while the count still grows. The caller holds f.mu.
base::Error appendFetched(fetch& f, std::string_view bytes) {
  if (f.closed || !f.tmp) return base::Errorf("write {}: file closed", f.ch.path());
  const auto len = static_cast<int64_t>(bytes.size());
  if (f.n + len <= f.ch.size()) {
    VB_RETURN_IF_ERROR(writeAll(f.tmp->fd(), bytes));
    f.written.Update(bytes);
    f.writtenBytes += len;
    writeBehind(f);
  }
  f.n += len;
  return base::Error();
}

// The writer task of one fetch: the peer's messages in order into the temporary file,
// hashed as they go; after the last, the file's flush beside the actor, which then only
// checks and renames. Ends early when the fetch is cancelled or the session ends.
void writeFetched(const std::shared_ptr<fetch>& f, const base::Context& ctx) {
  for (;;) {
    auto next = f->chunks->Recv(ctx);
    if (!next.ok()) return;
    const wire::ContentData& d = *next;
    std::lock_guard lock(f->mu);
    if (!d.error().empty()) {
      if (!f->err) f->err = contentError(d.error());
    } else if (!f->err && !d.data().empty()) {
      base::Error err =
          d.zstd() ? decompressTo(d.data(), kContentChunk,
                                  [&f](std::string_view piece) { return appendFetched(*f, piece); })
                   : appendFetched(*f, d.data());
      if (err) f->err = err;
    }
    if (!d.last()) continue;
    if (!f->err && !f->closed && f->tmp && f->n <= f->ch.size() &&
        f->written.Sum() == f->ch.hash()) {
      if (::fsync(f->tmp->fd()) != 0) {
        f->err = base::ErrnoError("sync", errno);
      } else {
        f->flushed = true;
      }
    }
    root* r = f->r;
    r->enqueue([r, f] { r->finishFetch(f); });
    return;
  }
}

}  // namespace

void peer::onContentData(wire::ContentData d) {
  std::shared_ptr<fetch> f;
  {
    std::lock_guard lock(fmu_);
    auto it = fetches_.find(d.id());
    if (it == fetches_.end()) return;
    f = it->second;
    if (d.last()) fetches_.erase(it);
  }
  if (!f->writing) {
    f->writing = true;
    e_->ptasks_.Go([f, ctx = ctx_] { writeFetched(f, ctx); });
  }
  // Waits while the writer is behind; a cancelled fetch's writer has closed the queue.
  (void)f->chunks->Send(ctx_, std::move(d));
}

void peer::serveContent(const wire::ContentRequest& req) {
  std::call_once(serveOnce_, [this] {
    serve_ = std::make_shared<servePool>();
    std::shared_ptr<serveQueues> q = serve_->q;
    q->in.Open(ctx_);
    e_->ptasks_.Go([q] {
      while (base::Mailbox::Fn fn = q->in.Next()) {
        if (q->work.Send(base::Context::Background(), std::move(fn))) break;
      }
      q->work.Close();
    });
    for (int i = 0; i < kServeWorkers; ++i) {
      e_->ptasks_.Go([q] {
        for (;;) {
          auto fn = q->work.Recv(base::Context::Background());
          if (!fn.ok()) return;
          (*fn)();
        }
      });
    }
  });
  std::weak_ptr<peer> weak = weak_from_this();
  serve_->q->in.Enqueue([weak, req] {
    if (auto p = weak.lock()) serveOne(*p, req);
  });
}

}  // namespace velbrook::engine
