// Hub relay: a change applied from one peer is journaled again with the origin
// "relay:<peer>", so the hub's senders pass it to every other peer but that one.
#include "base/format.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"
#include "sync/internal/engine/root.h"

namespace velbrook::engine {

relayItem root::relayBefore(const wire::Change& ch) {
  relayItem item;
  item.ch = ch;
  if (auto got = e_->db().GetEntry(ID(), ch.path()); got.ok() && got->has_value()) {
    item.prevExists = true;
    item.prevHash = (*got)->Hash;
    item.prevKind = (*got)->Kind;
  }
  return item;
}

void root::relayApplied(const std::shared_ptr<peer>& p, const relayItem& item) {
  const wire::Change& ch = item.ch;
  if (ch.op() != wire::GIT && excludedHere(ch)) return;

  index::Record rec;
  rec.Root = ID();
  rec.Path = ch.path();
  rec.Origin = "relay:" + p->id();

  if (ch.op() == wire::GIT) {
    rec.Op = index::Op::kGit;
    rec.Payload = ch.inline_content();
    if (e_->db().AppendRecord(&rec, nullptr)) return;
    wakeSenders();
    return;
  }

  auto got = e_->db().GetEntry(ID(), ch.path());
  if (!got.ok()) return;
  const std::optional<index::Entry>& now = *got;
  std::optional<index::Record> last = e_->db().LatestLocalRecord(ID(), ch.path());

  if (ch.op() == wire::DELETE) {
    if (now || (last && last->Op == index::Op::kDelete)) return;
    std::string prevHash = item.prevHash;
    index::Kind prevKind = item.prevKind;
    if (!item.prevExists) {
      if (ch.hash().empty()) return;
      prevHash = ch.hash();
      prevKind = static_cast<index::Kind>(ch.kind());
    }
    rec.Op = index::Op::kDelete;
    rec.Kind = prevKind;
    rec.Hash = prevHash;
    rec.Ancestor = prevHash;
    if (e_->db().AppendRecord(&rec, nullptr)) return;
    wakeSenders();
    return;
  }

  // PUT or RENAME.
  if (!now) return;
  // A merge or another outcome journals its own record.
  if (now->Kind == index::Kind::kFile && now->Hash != ch.hash()) return;
  const bool rename = ch.op() == wire::RENAME && !ch.from_path().empty();
  if (!rename && last && last->Op != index::Op::kDelete && last->Hash == now->Hash &&
      last->Kind == now->Kind && last->Executable == now->Executable) {
    return;  // the journal already holds this state
  }
  index::Entry entry = *now;
  rec.Op = rename ? index::Op::kRename : index::Op::kPut;
  rec.FromPath = rename ? ch.from_path() : std::string();
  rec.Kind = entry.Kind;
  rec.Executable = entry.Executable;
  rec.Size = entry.Size;
  rec.MtimeNS = entry.MtimeNS;
  rec.Hash = entry.Hash;
  rec.Ancestor = rename ? ch.ancestor() : item.prevHash;
  if (e_->db().AppendRecord(&rec, &entry)) return;
  e_->trace(rec.Path, "relay journaled seq={} op={} from={} (peer seq {})", rec.Seq,
            static_cast<int>(rec.Op), base::Quote(rec.FromPath), ch.seq());
  wakeSenders();
}

}  // namespace velbrook::engine
