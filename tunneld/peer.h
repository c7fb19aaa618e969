// peer: a short-lived ephemeral mesh node that fetches one HTTP URL over the mesh and/or
// carries loopback ports to ports of a mesh host, as a phone on the mesh would.
//
// runPeer runs on the main thread; each forward runs its accept loop on a thread of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "tunneld/meshnode/meshnode.h"

namespace velbrook::tunneld {

base::Error runPeer(const std::vector<std::string>& args);

struct meshResponse {
  int status = 0;
  std::string body;  // at most the limit's bytes
};

// GET of an http:// URL over a connection dialled through the node; timeout bounds the
// whole exchange, and at most limit bytes of the body are read. Redirects are not followed.
base::Result<meshResponse> meshGet(meshnode::MeshNode& node, std::string_view url,
                                   base::Duration timeout, size_t limit);

}  // namespace velbrook::tunneld
