// The accept loop of every stream server: one thread per accepted connection, each
// closed when its handler returns.
//
// ServeConnections runs on the calling thread; it returns once accept fails, after
// closing the connections still open and joining their threads. Handlers run
// concurrently, one per connection.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "base/net.h"

namespace base {

// Next connection of a listener; an error ends the accept loop.
using AcceptFn = std::function<Result<std::shared_ptr<Conn>>()>;
using ConnHandler = std::function<void(const std::shared_ptr<Conn>&)>;

AcceptFn Accepting(Listener& listener);

// Accepts until accept fails and runs handle for each connection on a thread of its own.
// With max_conns set, a connection accepted while that many are open is closed at once.
// Returns the accept error after closing open connections and joining their threads.
Error ServeConnections(const AcceptFn& accept, const ConnHandler& handle, size_t max_conns = 0);

}  // namespace base
