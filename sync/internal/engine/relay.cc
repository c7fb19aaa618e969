// Hub relay: a change applied from one peer is journaled again with the origin
// "relay:<peer>", so the hub's senders pass it to every other peer but that one.
#include "base/format.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

relayItem root::relayBefore(const wire::Change& ch) {
  relayItem item;
  if (ch.op() == wire::GIT) {
    item.ch = ch;  // a git state travels on with its content
  } else {
    // A file's record is made from its entry: a change held until its acknowledgement
    // keeps what relaying reads of it, and neither copies nor holds the file's bytes.
    wire::Change& c = item.ch;
    c.set_root_id(ch.root_id());
    c.set_seq(ch.seq());
    c.set_op(ch.op());
    c.set_path(ch.path());
    c.set_from_path(ch.from_path());
    c.set_kind(ch.kind());
    c.set_executable(ch.executable());
    c.set_hash(ch.hash());
    c.set_ancestor(ch.ancestor());
  }
  if (auto got = e_->db().GetEntryJournaled(ID(), ch.path()); got.ok()) {
    std::optional<index::Entry> entry;
    if (got->has_value()) {
      const index::JournaledEntry& prev = **got;
      item.prevExists = true;
      item.prevHash = prev.Now.Hash;
      item.prevKind = prev.Now.Kind;
      item.prevExec = prev.Now.Executable;
      item.prevJournaled = prev.Journaled;
      entry = std::move((*got)->Now);
    }
    readAhead_.emplace(ch.path(), std::move(entry));
  }
  return item;
}

void root::noteRenameOutcome(const std::shared_ptr<peer>& p, uint64_t seq, bool moved,
                             const std::optional<index::Entry>& removedSource) {
  if (!p) return;
  auto a = acks_.find(p->id());
  if (a == acks_.end()) return;
  auto it = a->second.relay.find(seq);
  if (it == a->second.relay.end()) return;
  relayItem& item = it->second;
  item.moved = moved;
  item.fromRemoved = removedSource.has_value();
  if (removedSource) {
    item.fromHash = removedSource->Hash;
    item.fromKind = removedSource->Kind;
  }
}

namespace {

bool isRename(const wire::Change& ch) { return ch.op() == wire::RENAME && !ch.from_path().empty(); }

}  // namespace

bool root::relayDelete(const std::shared_ptr<peer>& p, const std::string& path,
                       const std::string& prevHash, index::Kind prevKind) {
  auto got = e_->db().GetEntry(ID(), path);
  if (!got.ok() || got->has_value()) return false;
  std::optional<index::Record> last = e_->db().LatestLocalRecord(ID(), path);
  if (last && last->Op == index::Op::kDelete) return false;
  index::Record rec;
  rec.Root = ID();
  rec.Path = path;
  rec.Origin = "relay:" + p->id();
  rec.Op = index::Op::kDelete;
  rec.Kind = prevKind;
  rec.Hash = prevHash;
  rec.Ancestor = prevHash;
  return !e_->db().AppendRecord(&rec, nullptr);
}

void root::relayRemovedSource(const std::shared_ptr<peer>& p, const relayItem& item) {
  const wire::Change& ch = item.ch;
  if (!isRename(ch) || item.moved || !item.fromRemoved) return;
  if (relayDelete(p, ch.from_path(), item.fromHash, item.fromKind)) wakeSenders();
}

void root::relayApplied(const std::shared_ptr<peer>& p, const relayItem& item) {
  const wire::Change& ch = item.ch;
  if (ch.op() != wire::GIT && excludedHere(ch)) return;

  if (ch.op() == wire::GIT) {
    index::Record rec;
    rec.Root = ID();
    rec.Path = ch.path();
    rec.Origin = "relay:" + p->id();
    rec.Op = index::Op::kGit;
    rec.Payload = ch.inline_content();
    if (e_->db().AppendRecord(&rec, nullptr)) return;
    wakeSenders();
    return;
  }

  if (ch.op() == wire::DELETE) {
    if (!item.prevExists && ch.hash().empty()) return;
    const bool known = item.prevExists;
    if (relayDelete(p, ch.path(), known ? item.prevHash : ch.hash(),
                    known ? item.prevKind : static_cast<index::Kind>(ch.kind()))) {
      wakeSenders();
    }
    return;
  }

  // PUT or RENAME. A RENAME that was not applied as a move is passed on as what it
  // did here: a PUT of the destination and, when its source went, a DELETE of that.
  relayPut(p, item);
  relayRemovedSource(p, item);
}

void root::relayPut(const std::shared_ptr<peer>& p, const relayItem& item) {
  const wire::Change& ch = item.ch;
  // A file whose journaled state held the change's content and mode already was left as
  // it was: that record stands for the other peers (two sides that started alike). One
  // not journaled (a change applied before whose relay went with its session) is
  // passed on below.
  if (ch.op() == wire::PUT && ch.kind() == wire::FILE && item.prevExists && item.prevJournaled &&
      item.prevKind == index::Kind::kFile && !ch.hash().empty() && item.prevHash == ch.hash() &&
      item.prevExec == ch.executable()) {
    return;
  }
  auto got = e_->db().GetEntryJournaled(ID(), ch.path());
  if (!got.ok() || !*got) return;
  const index::Entry& entry = (*got)->Now;
  // A merge or another outcome journals its own record.
  if (entry.Kind == index::Kind::kFile && entry.Hash != ch.hash()) return;
  const bool rename = isRename(ch) && item.moved;
  if (!rename && (*got)->Journaled) return;  // the journal already holds this state
  index::Record rec;
  rec.Root = ID();
  rec.Path = ch.path();
  rec.Origin = "relay:" + p->id();
  rec.Op = rename ? index::Op::kRename : index::Op::kPut;
  rec.FromPath = rename ? ch.from_path() : std::string();
  rec.Kind = entry.Kind;
  rec.Executable = entry.Executable;
  rec.Size = entry.Size;
  rec.MtimeNS = entry.MtimeNS;
  rec.Hash = entry.Hash;
  rec.Ancestor = rename ? ch.ancestor() : item.prevHash;
  // The record is made from the entry as it stands, which it leaves alone.
  if (e_->db().AppendRecordOf(&rec)) return;
  e_->trace(rec.Path, "relay journaled seq={} op={} from={} (peer seq {})", rec.Seq,
            static_cast<int>(rec.Op), base::Quote(rec.FromPath), ch.seq());
  wakeSenders();
}

}  // namespace velbrook::engine
