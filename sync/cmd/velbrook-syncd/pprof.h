// The profiling listener: plain-text run-time figures over HTTP, for a developer on
// the machine. It serves read-only figures (threads with their CPU times, allocator
// statistics, mailbox depths) and never configuration values. Owned by the daemon's
// main thread, which starts and stops it; its one serving thread is joined by Stop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/net.h"

namespace velbrook::engine {
class Engine;
}

namespace velbrook::syncd {

class Pprof {
 public:
  Pprof(engine::Engine* e, base::Logger log) : e_(e), log_(std::move(log)) {}
  Pprof(const Pprof&) = delete;
  Pprof& operator=(const Pprof&) = delete;
  ~Pprof() { Stop(); }

  // Listens on addr and serves on a thread of its own; a listener that cannot be
  // opened is logged and otherwise ignored.
  void Start(std::string_view addr);
  void Stop();
  // The bound address; empty when not listening.
  std::string address() const { return listener_ ? listener_->address() : ""; }

  // The body for a request path, or nothing for an unknown path.
  std::optional<std::string> Page(std::string_view path) const;

 private:
  void Serve();
  void Answer(base::Conn& c) const;

  engine::Engine* const e_;
  const base::Logger log_;
  std::unique_ptr<base::Listener> listener_;
  std::thread thread_;
};

}  // namespace velbrook::syncd
