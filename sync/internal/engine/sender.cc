#include "sync/internal/engine/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>
#include <vector>

#include "base/format.h"
#include "sync/internal/engine/batch.h"
#include "sync/internal/engine/codec.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/hash/hash.h"
#include "sync/internal/transport/frame.h"

namespace velbrook::engine {

namespace {

// Records read per query while an acknowledgement walks the journal.
constexpr int64_t kAckReadChunk = 1024;

// proto3 refuses to decode string fields that are not UTF-8.
bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    char32_t r;
    size_t n = base::DecodeRune(s, &r);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// At most limit + 1 bytes of a regular file, not following a final symbolic link and
// never waiting on a FIFO; none when it cannot be read.
std::optional<std::string> readRegular(const std::string& path, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // One byte past the size the file has, so that the read that finds its end needs no
    // more room unless it grew; never more than one byte past the limit.
    const size_t most = static_cast<size_t>(limit) + 1;
    std::string buf(std::min(static_cast<size_t>(st.st_size) + 1, most), '\0');
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      got += static_cast<size_t>(n);
      if (got == buf.size() && n > 0 && buf.size() < most) {
        buf.resize(std::min(buf.size() * 2, most));
        continue;
      }
      if (n == 0 || got == buf.size()) {
        buf.resize(got);
        out = std::move(buf);
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

sender::sender(peer* p, std::shared_ptr<root> r, bool seeding)
    : p_(p), r_(std::move(r)), seeding_(seeding) {}

bool sender::stopped() const { return p_->done().done() || retired_.load(); }

void sender::run() {
  // What was journaled before the session began wakes no one: the first look is at once
  // rather than after the idle wait.
  wake_.Notify();
  for (;;) {
    wake_.Wait(p_->ctx(), base::Clock::now() + kIdleDrain);
    if (stopped()) return;
    if (base::Error err = drain()) {
      p_->engine()->log().Debug("sender stopped", {{"root", r_->ID()}, {"err", err}});
      p_->close();
      return;
    }
  }
}

base::Error sender::drain() {
  Engine& e = *p_->engine();
  index::DB& db = e.db();
  const std::string& rootID = r_->ID();
  for (;;) {
    if (stopped()) return base::Error();
    // The reads go to the read-only connections: a long write of the actor (a scan's
    // group) would otherwise hold each of them up until it commits.
    VB_ASSIGN_OR_RETURN(index::PeerState st, db.ReadPeer(p_->id(), rootID));
    const uint64_t sent = st.SentSeq;
    // An acknowledgement ahead of the sent sequence leaves no window in use.
    const uint64_t unacked = sent > st.AckedSeq ? sent - st.AckedSeq : 0;
    if (unacked > kUnackedWindow) return base::Error();
    while (!unacked_.empty() && unacked_.front().first <= st.AckedSeq) {
      unackedBytes_ -= unacked_.front().second;
      unacked_.pop_front();
    }
    if (unackedBytes_ > kUnackedContentLimit) return base::Error();

    VB_ASSIGN_OR_RETURN(std::vector<index::SendRecord> recs,
                        db.ReadSendRecordsAfter(rootID, sent, kSendBatchRecords));
    if (recs.empty()) {
      // Caught up, unless the root's first scan is still journaling what it holds: that
      // too is the backlog the peer may hold already.
      if (r_->firstScanDone()) seeding_.store(false);
      return base::Error();
    }

    std::deque<wire::Change> changes;  // stable addresses for the frames
    std::vector<transport::Frame> frames;
    uint64_t lastExamined = sent, lastSent = sent;
    int64_t total = 0;
    for (const index::SendRecord& rec : recs) {
      lastExamined = rec.Rec.Seq;
      if (rec.Superseded) continue;
      std::optional<wire::Change> ch = changeFor(rec.Rec);
      if (!ch) continue;
      total += static_cast<int64_t>(ch->inline_content().size());
      changes.push_back(std::move(*ch));
      frames.push_back({transport::Kind::kChange, &changes.back()});
      lastSent = lastExamined;
      if (total > kBatchContentLimit) break;
    }
    if (lastSent < lastExamined) {
      wire::Change& marker = changes.emplace_back();
      marker.set_root_id(rootID);
      marker.set_seq(lastExamined);
      marker.set_op(static_cast<wire::Op>(kOpAdvance));
      frames.push_back({transport::Kind::kChange, &marker});
    }
    if (!frames.empty()) VB_RETURN_IF_ERROR(p_->sendHotBatch(frames));
    e.Metrics.BytesSent.fetch_add(total, std::memory_order_relaxed);

    // A closed session's sender must not move the stored sequence: the next session
    // has already reset it to what the peer applied. The compare-and-set also loses
    // against a reset that raced this batch.
    if (stopped()) return base::Error();
    VB_ASSIGN_OR_RETURN(bool stored, db.CompareAndSetSentSeq(p_->id(), rootID, sent, lastExamined));
    if (!stored) return base::Error();
    if (total > 0) {
      unacked_.emplace_back(lastExamined, total);
      unackedBytes_ += total;
    }
  }
}

std::optional<wire::Change> sender::changeFor(const index::Record& rec) {
  Engine& e = *p_->engine();
  if (rec.Origin == "relay:" + p_->id()) return std::nullopt;

  wire::Change ch;
  ch.set_root_id(rec.Root);
  ch.set_seq(rec.Seq);
  ch.set_op(static_cast<wire::Op>(rec.Op));
  ch.set_path(rec.Path);
  ch.set_from_path(rec.FromPath);
  ch.set_kind(static_cast<wire::Kind>(rec.Kind));
  ch.set_executable(rec.Executable);
  ch.set_size(rec.Size);
  ch.set_mtime_ns(rec.MtimeNS);
  ch.set_hash(rec.Hash);
  ch.set_ancestor(rec.Ancestor);
  ch.set_origin(rec.Origin);
  ch.set_changed_ns(rec.CreatedNS);

  const bool putOrRename = rec.Op == index::Op::kPut || rec.Op == index::Op::kRename;
  if (rec.Op == index::Op::kGit) {
    ch.set_inline_content(rec.Payload);
  } else if (putOrRename && rec.Kind == index::Kind::kSymlink) {
    auto target = readLink(r_->abs(rec.Path));
    if (target && hash::Sum(*target) == rec.Hash) ch.set_inline_content(std::move(*target));
  } else if (putOrRename && rec.Kind == index::Kind::kFile) {
    if (auto content = fileContent(rec)) {
      Compressed c = compress(*content);
      ch.set_inline_content(std::move(c.bytes));
      ch.set_zstd(c.zstd);
    }
  }

  // One record that cannot travel must not end the session on every reconnect: it is
  // passed over like a superseded one, and the advance marker covers its number.
  for (const std::string* s : {&rec.Root, &rec.Path, &rec.FromPath, &rec.Origin}) {
    if (!validUTF8(*s)) {
      e.log().Warn("record cannot be encoded; skipped",
                   {{"root", rec.Root}, {"seq", rec.Seq}, {"path", rec.Path}});
      return std::nullopt;
    }
  }
  if (ch.ByteSizeLong() + 1 > transport::kMaxFrameLength) {
    if (rec.Op != index::Op::kGit && rec.Kind == index::Kind::kFile) {
      // The receiver fetches the content on the bulk lane instead.
      ch.clear_inline_content();
      ch.set_zstd(false);
    }
    if (ch.ByteSizeLong() + 1 > transport::kMaxFrameLength) {
      e.log().Warn("record too large for a frame; skipped",
                   {{"root", rec.Root}, {"seq", rec.Seq}, {"path", rec.Path}});
      return std::nullopt;
    }
  }
  return ch;
}

std::optional<std::string> sender::fileContent(const index::Record& rec) {
  Engine& e = *p_->engine();
  const int64_t limit = e.cfg().InlineLimit;
  if (seeding_.load() || rec.Size > limit) return std::nullopt;
  std::optional<std::string> source;
  if (rec.Origin == "sqlite") {
    source = r_->snapshotFor(rec.Path, rec.Hash);
    if (!source) return std::nullopt;
  } else {
    source = r_->abs(rec.Path);
  }
  // The file may have changed since the record was written; the version store keeps
  // the journaled content.
  auto bytes = readRegular(*source, limit);
  if (bytes && hash::Sum(*bytes) == rec.Hash) return bytes;
  auto kept = e.vstore().Get(rec.Hash);
  if (!kept.ok()) return std::nullopt;
  return std::move(*kept);
}

void root::postAck(const std::shared_ptr<peer>& p, wire::Ack ack) {
  enqueue(ackTurn{shared_from_this(), p, std::move(ack)});
}

void root::onAckStep(const std::shared_ptr<peer>& p, const wire::Ack& ack) {
  // An acknowledgement changes only the index; a batch it commits counts its placement.
  quietTurn_ = true;
  index::DB& db = e_->db();
  auto st = db.GetPeer(p->id(), ID());
  if (!st.ok()) return;
  const uint64_t A = st->AckedSeq;
  uint64_t applied = ack.applied_seq();
  // Nothing past the end of the journal can have been applied; taking such a number
  // would stretch compaction over numbers that do not exist.
  if (auto cur = db.CurrentSeq(ID()); cur.ok() && applied > *cur) {
    e_->log().Warn("peer acknowledged past the end of the journal",
                   {{"root", ID()}, {"device", p->id()}, {"applied", applied}, {"seq", *cur}});
    applied = *cur;
  }
  const std::set<std::string> conflicted(ack.conflicted_paths().begin(),
                                         ack.conflicted_paths().end());

  if (applied <= A) {
    // The peer kept its own content for these paths: they are not agreed.
    if (std::any_of(conflicted.begin(), conflicted.end(),
                    [&](const std::string& path) { return meetsBatches(path, false); })) {
      commitBatch();
    }
    for (const std::string& path : conflicted) {
      auto entry = db.GetEntry(ID(), path);
      if (entry.ok() && *entry) (void)db.SetAncestor(ID(), path, "");
    }
    return;
  }

  agreeAcknowledged(A, applied, conflicted);
  (void)db.SetAckedSeq(p->id(), ID(), applied);
  // A sender held back by the window of unacknowledged records goes on at once rather
  // than at its next idle look.
  p->wakeSender(ID());
  uint64_t low = applied;
  for (const auto& other : e_->peerList()) {
    auto ps = db.GetPeer(other->id(), ID());
    if (ps.ok()) low = std::min(low, ps->AckedSeq);
  }
  // Beside a batch the acknowledgement is committed with the batch's group: compaction
  // and the barrier's waiters follow that commit.
  db.AfterGroup([this, low] {
    if (low != 0) compactStep(low);
    broadcast();
  });
}

void root::takeAcknowledged(const std::shared_ptr<peer>& p, uint64_t after, uint64_t applied) {
  agreeAcknowledged(after, applied, {});
  // A session that has ended meanwhile leaves the stored sequence to the next one, which
  // starts again from it.
  if (p->done().done()) return;
  (void)e_->db().SetAckedSeq(p->id(), ID(), applied);
  p->wakeSender(ID());
}

void root::agreeAcknowledged(uint64_t after, uint64_t applied,
                             const std::set<std::string>& conflicted) {
  index::DB& db = e_->db();
  // One transaction for the whole walk, so that a record's agreement costs a few row
  // writes rather than commits of their own. Its callers store the acknowledged
  // sequence only after it: a stop before this commit has the walk made again. Beside
  // an open batch the walk joins the batch's group.
  bool grouped = !db.InGroup() && !db.BeginGroup();
  // A record whose path the open batch or the batch being placed may change still
  // names the entry as it was before them: both are committed first, and the walk goes
  // on in a group of its own.
  auto settleBatches = [&] {
    if (grouped) {
      if (base::Error err = db.EndGroup()) {
        e_->log().Warn("acknowledged records not marked agreed", {{"root", ID()}, {"err", err}});
      }
    }
    commitBatch();
    grouped = !db.InGroup() && !db.BeginGroup();
  };
  const dirScope dirs(*this);
  bool past = false;
  while (!past && after < applied) {
    const int64_t limit = static_cast<int64_t>(
        std::min<uint64_t>(applied - after, static_cast<uint64_t>(kAckReadChunk)));
    auto recs = db.AckedRecordsAfter(ID(), after, limit);
    if (!recs.ok() || recs->empty()) break;
    // The entries came with the records; once the batches were committed they are read
    // again, as the commit may have changed them. A second record of a path agreed on
    // earlier in the chunk only agrees on the same hash again.
    bool reread = false;
    for (index::AckedRecord& acked : *recs) {
      const index::Record& rec = acked.Rec;
      if (rec.Seq > applied) {
        past = true;
        break;
      }
      after = rec.Seq;
      if (conflicted.count(rec.Path)) continue;
      if (rec.Op == index::Op::kGit) {
        markGitAgreed(rec);
        continue;
      }
      if (rec.Op == index::Op::kDelete) continue;
      if (meetsBatches(rec.Path, rec.Kind == index::Kind::kDir)) {
        settleBatches();
        reread = true;
      }
      std::optional<index::Entry>& entry = acked.Now;
      if (reread) {
        auto got = db.GetEntry(ID(), rec.Path);
        if (!got.ok()) continue;
        entry = std::move(*got);
      }
      if (!entry || entry->Hash != rec.Hash) continue;
      // Two sides that started with the same file agree on it already when the peer's
      // change comes: then a look at the agreed hashes costs less than writing both.
      agreeOn(*entry, rec.Hash);
    }
    if (static_cast<int64_t>(recs->size()) < limit) break;
  }
  if (!grouped) return;
  if (base::Error err = db.EndGroup()) {
    e_->log().Warn("acknowledged records not marked agreed", {{"root", ID()}, {"err", err}});
  }
}

void root::compactStep(uint64_t low) {
  if (compactedTo_ >= low) return;
  const uint64_t target = low - compactedTo_ <= kCompactStep ? low : compactedTo_ + kCompactStep;
  auto n = e_->db().CompactJournalRange(ID(), compactedTo_, target);
  if (!n.ok()) {
    e_->log().Warn("journal compaction failed", {{"root", ID()}, {"err", n.error()}});
    return;
  }
  compactedTo_ = target;
  if (target < low) enqueue([self = shared_from_this(), low] { self->compactStep(low); });
}

}  // namespace velbrook::engine
