// A small protocol for the socket layer's tests.
#pragma once

#include "mesh/shared/xpc/xpc.h"

namespace mesh::xpc::testing {

inline const Protocol kProtocol = {"echoWithText:reply:", "holdWithReply:", "releaseWithReply:",
                                   "noneWithReply:", "pairWithA:b:reply:"};

}  // namespace mesh::xpc::testing
