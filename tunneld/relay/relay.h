// The copy pump between two stream connections, used by the fixed relays, the proxy's
// upgraded connections and the run-time forwards.
//
// Relay blocks its caller and runs one copy thread per direction, joined before it returns.
#pragma once

#include <string_view>

#include "base/net.h"

namespace velbrook::relay {

enum class EndMode {
  // The first direction to end closes both connections.
  kCloseBoth,
  // An ended direction half-closes its writer; both close once both directions end.
  kHalfClose,
};

// Copies a to b and b to a until the end mode says both are done, then closes both.
// to_b and to_a are bytes already read from a and from b (for example, buffered by a
// parser); they are written first.
void Relay(base::Conn& a, base::Conn& b, EndMode mode, std::string_view to_b = {},
           std::string_view to_a = {});

}  // namespace velbrook::relay
