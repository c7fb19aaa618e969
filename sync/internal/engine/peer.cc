#include "sync/internal/engine/peer.h"

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/sender.h"

namespace velbrook::engine {

std::shared_ptr<peer> peer::newPeer(Engine* e, transport::Session s) {
  return std::shared_ptr<peer>(new peer(e, std::move(s)));
}

peer::peer(Engine* e, transport::Session s)
    : e_(e),
      s_(std::move(s)),
      streams_(newPeerStreams()),
      connectedAt_(std::chrono::system_clock::now()) {}

peer::~peer() = default;

void peer::start() {
  std::tie(ctx_, cancel_) = base::WithCancel(e_->ctx_);
  auto self = shared_from_this();
  e_->ptasks_.Go([self] { self->readHot(); });
  e_->ptasks_.Go([self] { self->readBulk(); });
}

void peer::readHot() {
  for (;;) {
    auto frame = s_.hot->Recv();
    if (!frame.ok()) break;
    e_->Metrics.BytesReceived.fetch_add(static_cast<int64_t>(frame->payload.size()),
                                        std::memory_order_relaxed);
  }
  close();
}

void peer::readBulk() {
  for (;;) {
    auto frame = s_.bulk->Recv();
    if (!frame.ok()) break;
    e_->Metrics.BytesReceived.fetch_add(static_cast<int64_t>(frame->payload.size()),
                                        std::memory_order_relaxed);
  }
  close();
}

void peer::pingLoop() {}
void peer::drainInbox() {}
void peer::post(std::function<void()> f) { (void)f; }
void peer::closeInbox() {}
void peer::wakeSender(const std::string& rootID) { (void)rootID; }
void peer::onRootState(const wire::RootState& rs) { (void)rs; }
void peer::startSenders() {}
void peer::onAck(const wire::Ack& ack) { (void)ack; }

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
  });
}

}  // namespace velbrook::engine
