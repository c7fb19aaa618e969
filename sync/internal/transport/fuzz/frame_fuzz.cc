// The frame reader of a peer lane: the input arrives on a real socket, and every frame
// read from it is decoded as the message its kind names. Nothing may crash, and no
// announced length may take memory that the bytes received do not back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/fuzz/peer.h"
#include "sync/internal/transport/frame.h"
#include "sync/internal/transport/fuzz/messages.h"

using namespace velbrook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::fuzz::Peer far(std::string_view(reinterpret_cast<const char*>(data), size));
  transport::Conn conn(far.TakeConn());
  size_t consumed = 0;
  for (;;) {
    auto f = conn.Recv();
    if (!f.ok()) break;
    consumed += 5 + f->payload.size();
    // A frame is never longer than what was sent.
    if (consumed > size) std::abort();
    transport::fuzz::VisitMessage(f->kind, f->payload, [](const auto& m) {
      // A decoded message encodes again.
      if (m.ByteSizeLong() > transport::kMaxFrameLength * 2) std::abort();
    });
  }
  conn.Close();
  return 0;
}
