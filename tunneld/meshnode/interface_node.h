// The mesh node backed by the network interfaces of its network namespace: the node's
// addresses are those an up interface holds in 100.64.0.0/10 and fd7a::/16, its sockets
// are real kernel sockets bound to them, and its map comes from the coordination server at
// the control URL (the protocol in control.h). The identity is kept in one 0600 file of the
// state folder. No mesh protocol, no encryption: a peer is known by its source address.
#pragma once

#include <memory>

#include "tunneld/meshnode/meshnode.h"

namespace velbrook::meshnode {

// The file in the state folder that holds the node's identity.
inline constexpr char kIdentityFile[] = "mesh-identity.json";

std::unique_ptr<MeshNode> NewInterfaceMeshNode();

}  // namespace velbrook::meshnode
