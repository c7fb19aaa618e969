// The fixed relays of the tunnel daemon: mesh connections to a TCP address on the Mac, and
// loopback connections to a mesh address through the node.
//
// Each function runs its accept loop on the calling thread and one thread per relayed
// connection (with its copy threads), all joined before it returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/net.h"
#include "tunneld/meshnode/meshnode.h"

namespace velbrook::tunneld {

// Relays every connection accepted on the mesh listener to target; the first direction to
// end closes both. Returns when accepting fails, after logging it.
void forwardTCP(meshnode::Listener& listener, const std::string& target);

// Relays every connection accepted on the loopback listener to target over the mesh. A
// failed dial writes "forward dial <target>: <error>" to errors (standard error by default).
void loopbackForward(meshnode::MeshNode& node, base::Listener& listener, const std::string& target,
                     const std::function<void(std::string_view)>& errors = {});

}  // namespace velbrook::tunneld
