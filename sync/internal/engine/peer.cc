#include "sync/internal/engine/peer.h"

#include "sync/internal/engine/engine.h"

namespace velbrook::engine {

std::shared_ptr<peer> peer::newPeer(Engine* e, transport::Session s) {
  return std::shared_ptr<peer>(new peer(e, std::move(s)));
}

peer::peer(Engine* e, transport::Session s)
    : e_(e), s_(std::move(s)), connectedAt_(std::chrono::system_clock::now()) {}

void peer::start() {
  auto self = shared_from_this();
  e_->ptasks_.Go([self] { self->readLane(*self->s_.hot); });
  e_->ptasks_.Go([self] { self->readLane(*self->s_.bulk); });
}

void peer::readLane(transport::Conn& lane) {
  for (;;) {
    auto frame = lane.Recv();
    if (!frame.ok()) break;
    e_->Metrics.BytesReceived.fetch_add(static_cast<int64_t>(frame->payload.size()),
                                        std::memory_order_relaxed);
    // Frames are dispatched by the session protocol; until then they are read and
    // dropped so that the lanes keep flowing.
  }
  close();
}

void peer::close() {
  std::call_once(closeOnce_, [this] {
    s_.hot->Close();
    s_.bulk->Close();
    e_->dropPeer(this);
    done_.Raise();
  });
}

}  // namespace velbrook::engine
