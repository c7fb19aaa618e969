#include "sync/internal/engine/peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "sync/internal/classify/classify.h"

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/engine/root.h"
#include "sync/internal/engine/sender.h"
#include "sync/internal/watch/watch.h"

namespace velbrook::engine {

namespace {

int64_t wallNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The entries a root announces: its index entries, or, before its first scan has
// indexed anything, 1 when the folder already holds something that is synchronised. A
// peer that has applied nothing of this journal then sends its changes without content
// (seeding): this side may hold it already, and fetches only what it lacks.
uint64_t announcedEntries(const root& r, int64_t indexed) {
  if (indexed > 0) return static_cast<uint64_t>(indexed);
  DIR* d = ::opendir(r.cfg().Path.c_str());
  if (!d) return 0;
  uint64_t found = 0;
  while (struct dirent* de = ::readdir(d)) {
    const std::string_view name = de->d_name;
    if (name == "." || name == ".." || watch::IsTempName(name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool dir = S_ISDIR(st.st_mode);
    if (!IsExcludedClass(classify::ClassifyIn(
            name, dir, dir ? 0 : st.st_size, [] { return false; }, r.isHome()))) {
      found = 1;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool pongTimedOut(int64_t lastPongNS, int64_t nowNS) {
  return lastPongNS != 0 &&
         nowNS - lastPongNS >
             std::chrono::duration_cast<std::chrono::nanoseconds>(kPongTimeout).count();
}

std::shared_ptr<peer> peer::newPeer(Engine* e, transport::Session s) {
  return std::shared_ptr<peer>(new peer(e, std::move(s)));
}

peer::peer(Engine* e, transport::Session s)
    : e_(e),
      s_(std::move(s)),
      streams_(newPeerStreams()),
      connectedAt_(std::chrono::system_clock::now()) {
  // Made here rather than in start, so that a close racing the start finds it.
  std::tie(ctx_, cancel_) = base::WithCancel(e_->ctx_);
}

peer::~peer() = default;

void peer::start() {
  index::DB& db = e_->db();
  for (const auto& [id, r] : e_->roots_) {
    wire::RootState rs;
    rs.set_root_id(id);
    rs.set_abs_path(r->cfg().Path);
    rs.set_home_rel(homeRel(r->cfg().Path));
    rs.set_seq(db.CurrentSeq(id).value_or(0));
    auto st = db.GetPeer(this->id(), id);
    rs.set_acked_peer_seq(st.ok() ? st->AppliedPeerSeq : 0);
    rs.set_entries(announcedEntries(*r, db.CountEntries(id).value_or(0)));
    (void)sendHot(transport::Kind::kRootState, rs);
  }
  (void)sendHot(transport::Kind::kReady, wire::Ping());
  (void)sendHot(transport::Kind::kPeerInfo, localPeerInfo(*e_));

  auto self = shared_from_this();
  e_->ptasks_.Go([self] { self->readHot(); });
  e_->ptasks_.Go([self] { self->readBulk(); });
  e_->ptasks_.Go([self] { self->pingLoop(); });
}

void peer::readHot() {
  auto self = shared_from_this();
  for (;;) {
    auto frame = s_.hot->Recv();
    if (!frame.ok()) {
      if (!done_.done() && !base::Is(frame.error(), base::kClosed)) {
        e_->log().Debug("hot lane closed", {{"device", id()}, {"err", frame.error()}});
      }
      break;
    }
    e_->Metrics.BytesReceived.fetch_add(static_cast<int64_t>(frame->payload.size()),
                                        std::memory_order_relaxed);
    const std::string& payload = frame->payload;
    switch (frame->kind) {
      case transport::Kind::kRootState:
        if (auto rs = transport::Decode<wire::RootState>(payload)) onRootState(*rs);
        break;
      case transport::Kind::kChange:
        if (auto ch = transport::Decode<wire::Change>(payload)) {
          if (auto r = e_->rootByID(ch->root_id())) {
            post([self, r, ch = std::move(*ch)]() mutable { r->postRemote(self, std::move(ch)); });
          }
        }
        break;
      case transport::Kind::kAck:
        if (auto ack = transport::Decode<wire::Ack>(payload)) {
          post([self, ack = std::move(*ack)] { self->onAck(ack); });
        }
        break;
      case transport::Kind::kProbe:
        if (auto pr = transport::Decode<wire::Probe>(payload)) {
          e_->ptasks_.Go([self, pr = std::move(*pr)] { self->onProbe(pr); });
        }
        break;
      case transport::Kind::kProbeReply:
        if (auto rep = transport::Decode<wire::ProbeReply>(payload)) onProbeReply(*rep);
        break;
      case transport::Kind::kPing:
        if (auto ping = transport::Decode<wire::Ping>(payload)) {
          wire::Pong pong;
          pong.set_sent_ns(ping->sent_ns());
          (void)sendHot(transport::Kind::kPong, pong);
        }
        break;
      case transport::Kind::kPong:
        if (auto pong = transport::Decode<wire::Pong>(payload)) {
          int64_t now = wallNS();
          lastPong_.store(now);
          rttNS_.store(now - pong->sent_ns());
        }
        break;
      case transport::Kind::kGitState:
        if (auto st = transport::Decode<wire::GitState>(payload)) {
          if (auto r = e_->rootByID(st->root_id())) {
            post([self, r, st = std::move(*st)] {
              r->enqueue([self, r, st] { r->applyGitState(self, st); });
            });
          }
        }
        break;
      case transport::Kind::kReady:
        startSenders();
        break;
      case transport::Kind::kExecRequest:
        if (auto req = transport::Decode<wire::ExecRequest>(payload)) onExecRequest(*req);
        break;
      case transport::Kind::kExecData:
        if (auto d = transport::Decode<wire::ExecData>(payload)) onExecData(*d);
        break;
      case transport::Kind::kPeerInfo:
        if (auto pi = transport::Decode<wire::PeerInfo>(payload)) replaceInfo(std::move(*pi));
        break;
      case transport::Kind::kForwardOpen:
        if (auto o = transport::Decode<wire::ForwardOpen>(payload)) onForwardOpen(*o);
        break;
      case transport::Kind::kForwardData:
        if (auto d = transport::Decode<wire::ForwardData>(payload)) onForwardData(*d);
        break;
      default:
        break;  // Hello after set-up, bulk-lane kinds, unknown kinds
    }
  }
  close();
}

void peer::readBulk() {
  auto self = shared_from_this();
  for (;;) {
    auto frame = s_.bulk->Recv();
    if (!frame.ok()) break;
    e_->Metrics.BytesReceived.fetch_add(static_cast<int64_t>(frame->payload.size()),
                                        std::memory_order_relaxed);
    switch (frame->kind) {
      case transport::Kind::kContentRequest:
        // serveContent only queues the request on the session's serving workers.
        if (auto req = transport::Decode<wire::ContentRequest>(frame->payload)) {
          post([self, req = std::move(*req)] { self->serveContent(req); });
        }
        break;
      case transport::Kind::kContentData:
        if (auto d = transport::Decode<wire::ContentData>(frame->payload)) {
          onContentData(std::move(*d));
        }
        break;
      case transport::Kind::kGitStream:
        if (auto m = transport::Decode<wire::GitStream>(frame->payload)) onGitStream(*m);
        break;
      default:
        break;
    }
  }
  close();
}

void peer::pingLoop() {
  base::Ticker tick(kPingPeriod);
  for (;;) {
    if (tick.Wait(ctx_)) return;
    wire::Ping ping;
    ping.set_sent_ns(wallNS());
    if (sendHot(transport::Kind::kPing, ping)) {
      close();
      return;
    }
    if (pongTimedOut(lastPong_.load(), wallNS())) {
      e_->log().Warn("peer keepalive timeout", {{"device", id()}});
      close();
      return;
    }
  }
}

void peer::post(std::function<void()> f) {
  std::lock_guard lock(imu_);
  if (iclose_) return;  // the worker has been told to end; nothing may follow
  if (!iworker_) {
    iworker_ = true;
    e_->ptasks_.Go([self = shared_from_this()] { self->drainInbox(); });
  }
  inbox_.push_back(std::move(f));
  icond_.notify_one();
}

void peer::drainInbox() {
  for (;;) {
    std::function<void()> f;
    {
      std::unique_lock lock(imu_);
      icond_.wait(lock, [this] { return !inbox_.empty() || iclose_; });
      if (inbox_.empty()) return;  // closed and drained
      f = std::move(inbox_.front());
      inbox_.pop_front();
    }
    f();
  }
}

void peer::closeInbox() {
  std::lock_guard lock(imu_);
  iclose_ = true;
  icond_.notify_all();
}

void peer::wakeSender(const std::string& rootID) {
  // A sender reads what is committed: woken inside an index group, it would find
  // nothing new before the group ends, and then wait for its idle look.
  index::DB& db = e_->db();
  if (db.InGroup()) {
    {
      std::lock_guard lock(smu_);
      if (!wakesAfterGroup_.insert(rootID).second) return;
    }
    db.AfterGroup([self = weak_from_this(), rootID] {
      auto p = self.lock();
      if (!p) return;
      {
        std::lock_guard lock(p->smu_);
        p->wakesAfterGroup_.erase(rootID);
      }
      p->wakeSender(rootID);
    });
    return;
  }
  std::lock_guard lock(smu_);
  auto it = senders_.find(rootID);
  if (it != senders_.end()) it->second->wake();
}

std::shared_ptr<sender> peer::senderOf(const std::string& rootID) {
  std::lock_guard lock(smu_);
  auto it = senders_.find(rootID);
  return it == senders_.end() ? nullptr : it->second;
}

void peer::onRootState(const wire::RootState& rs) {
  auto r = e_->rootByID(rs.root_id());
  if (!r) {
    e_->log().Warn("peer announced unknown root",
                   {{"root", rs.root_id()}, {"path", rs.abs_path()}});
    return;
  }
  const std::string& ours = r->cfg().Path;
  bool shared = CleanPath(rs.abs_path()) == CleanPath(ours) ||
                (!rs.home_rel().empty() && rs.home_rel() == homeRel(ours));
  if (!shared && !e_->cfg().TestAllowPathMismatch) {
    e_->log().Error("root path mismatch; refusing root",
                    {{"root", rs.root_id()}, {"ours", ours}, {"theirs", rs.abs_path()}});
    return;
  }

  // These writes run on the hot reader, before the peer's Ready and so before the
  // root's sender, and before any change of this session reaches the root's actor.
  index::DB& db = e_->db();
  const std::string& rootID = rs.root_id();
  uint64_t acked = rs.acked_peer_seq();
  // A peer that has applied more of this journal than exists holds the numbers of a
  // journal this device has lost; everything here is new to it.
  if (auto cur = db.CurrentSeq(rootID); cur.ok() && acked > *cur) {
    e_->log().Warn("peer applied past the end of the journal; sending from the start",
                   {{"root", rootID}, {"device", id()}, {"acked", acked}, {"seq", *cur}});
    acked = 0;
  }
  // A peer whose journal ends below what was applied here has lost it: its new records
  // reuse those numbers and must not be taken for ones settled before.
  if (auto st = db.GetPeer(id(), rootID); st.ok() && rs.seq() < st->AppliedPeerSeq) {
    e_->log().Warn(
        "peer journal restarted; applying it from the start",
        {{"root", rootID}, {"device", id()}, {"seq", rs.seq()}, {"applied", st->AppliedPeerSeq}});
    (void)db.SetAppliedPeerSeq(id(), rootID, 0);
  }
  if (auto st = db.GetPeer(id(), rootID); st.ok() && acked > st->AckedSeq) {
    // The peer applied more than it acknowledged before the last session ended (its
    // Ack was lost with the session, or this device stopped before taking it): the
    // records in between get their agreed ancestors as an Ack would have given them,
    // on the root's actor before any change of this session, and only then is the
    // sequence stored as acknowledged. Stored first, a stop before the actor got to
    // them would lose those ancestors for good.
    r->enqueue([r, self = shared_from_this(), from = st->AckedSeq, acked] {
      r->takeAcknowledged(self, from, acked);
    });
  } else {
    (void)db.SetAckedSeq(id(), rootID, acked);
  }
  (void)db.SetSentSeq(id(), rootID, acked);

  auto s = std::make_shared<sender>(this, r, acked == 0 && rs.entries() != 0);
  std::shared_ptr<sender> old;
  {
    std::lock_guard lock(smu_);
    auto& slot = senders_[rootID];
    old = std::move(slot);
    slot = s;
  }
  // A root announced twice in one session: its first sender must not keep sending
  // beside the new one.
  if (old) old->retire();
}

void peer::startSenders() {
  auto self = shared_from_this();
  std::lock_guard lock(smu_);
  for (auto& [id, s] : senders_) {
    if (s->started) continue;
    s->started = true;
    e_->ptasks_.Go([self, s = s] { s->run(); });
  }
}

void peer::onAck(const wire::Ack& ack) {
  auto r = e_->rootByID(ack.root_id());
  if (!r) return;
  r->postAck(shared_from_this(), ack);
}

base::Error peer::sendHot(transport::Kind kind, const google::protobuf::MessageLite& msg) {
  return s_.hot->Send(kind, msg);
}
base::Error peer::sendHotBatch(std::span<const transport::Frame> frames) {
  return s_.hot->SendBatch(frames);
}
base::Error peer::sendBulk(transport::Kind kind, const google::protobuf::MessageLite& msg) {
  return s_.bulk->Send(kind, msg);
}

void peer::close() {
  std::call_once(closeOnce_, [this] {
    s_.hot->Close();
    s_.bulk->Close();
    done_.Raise();
    if (cancel_) cancel_();
    e_->dropPeer(this);
    e_->log().Info("peer disconnected", {{"device", id()}});
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    (void)e_->db().SetMeta("lastseen:" + id(), LocalRFC3339(now));
    closeStreams();
    closeInbox();
    auto self = shared_from_this();
    for (const auto& [id, r] : e_->roots_) {
      r->enqueue([r = r, self] { r->peerClosed(self.get()); });
    }
  });
}

}  // namespace velbrook::engine
