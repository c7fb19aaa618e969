// The header line of a git-bridge connection, read from a real socket the way the
// bridge reads it, and parsed from the input's bytes directly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/fuzz/peer.h"
#include "sync/internal/engine/streams.h"

using namespace velbrook;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = engine::parseBridgeHeader(input);
  if (parsed) {
    // The three fields and the rest are all taken from the input.
    size_t total =
        parsed->root.size() + parsed->repo.size() + parsed->peer.size() + 3 + parsed->rest.size();
    if (total > size) std::abort();
    if (parsed->root.find('\t') != std::string::npos) std::abort();
  }
  base::fuzz::Peer far(input);
  auto conn = far.TakeConn();
  auto read = engine::readBridgeHeader(*conn);
  // What the connection gives within the limit is what a direct parse gives.
  if (read && !parsed) std::abort();
  if (read && parsed &&
      (read->root != parsed->root || read->repo != parsed->repo || read->peer != parsed->peer)) {
    std::abort();
  }
  conn->Close();
  return 0;
}
