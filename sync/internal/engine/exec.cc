#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/peer.h"

namespace velbrook::engine {

struct peerStreams {};

std::shared_ptr<peerStreams> newPeerStreams() { return std::make_shared<peerStreams>(); }

void peer::onExecRequest(const wire::ExecRequest&) {}
void peer::onExecData(const wire::ExecData&) {}
void peer::closeStreams() {}

wire::PeerInfo localPeerInfo(const Engine&) { return wire::PeerInfo(); }

}  // namespace velbrook::engine
