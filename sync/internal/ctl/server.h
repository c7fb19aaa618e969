// Server: the daemon's control socket. It listens on a unix stream socket, reads
// requests as JSON lines and answers each with one JSON line; "zuri-run" answers
// with a stream of event lines instead.
//
// Built and started by the daemon's main thread after the engine has started. Each
// connection runs on a task of its own; Stop (also run by the destructor) closes the
// listener, shuts down open connections and joins every task, and must run before
// the engine stops.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/actor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "sync/internal/ctl/records.h"
#include "sync/internal/engine/engine.h"

namespace velbrook::ctl {

class LineReader;

// The longest request line a connection may send; a longer one ends the connection.
inline constexpr size_t kMaxRequestLine = size_t{16} << 20;

class Server {
 public:
  Server(engine::Engine* e, std::string path) : E(e), Path(std::move(path)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { Stop(); }

  // Prepares the socket and redirect files, listens and starts serving until ctx
  // ends or Stop runs.
  base::Error Start(const base::Context& ctx);
  // Idempotent: closes the listener, removes the files, ends every connection.
  void Stop();

  // The path the socket listens on: Path, or a short one in /tmp for long paths.
  const std::string& listenPath() const { return listenPath_; }
  // The mode the socket file gets after listening (0600).
  void setModeForTest(mode_t mode) { mode_ = mode; }

  // The operations of one request line (all but "zuri-run").
  Response dispatch(const base::Context& ctx, const Request& req);

  struct Resolved {
    std::string root;
    std::string rel;
    bool found = false;
  };
  Resolved resolveRoot(const Request& req) const;

  // Device ids of the connected peers, then those of the "known_edges" meta value.
  std::vector<std::string> knownEdges() const;
  // The text sent with every "offline" outcome.
  std::string offlineMessage(const std::vector<std::string>& argv) const;

  engine::Engine* const E;
  const std::string Path;

 private:
  void closeListener();
  void acceptLoop();
  void handle(std::shared_ptr<base::Conn> conn);
  // Runs argv on the peer; further "stdin" lines are read from reader.
  void zuriRun(base::Conn& conn, LineReader& reader, const Request& req);

  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  base::Context::Registration onDone_;
  std::string listenPath_;
  std::string redirectPath_;
  int lfd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends the accept loop
  std::mutex mu_;    // lfd_ closing and conns_
  bool listening_ = false;
  std::set<std::shared_ptr<base::Conn>> conns_;
  base::TaskGroup tasks_;  // the accept loop and one task per connection
  std::atomic<bool> stopped_ = false;
  mode_t mode_ = 0600;
};

// The local time of an RFC 3339 stamp as "HH:MM"; empty when it does not parse.
std::string LocalClock(std::string_view rfc3339);

}  // namespace velbrook::ctl
