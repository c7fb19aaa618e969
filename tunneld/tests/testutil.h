// Socket helpers shared by the tunnel daemon's tests. Each object belongs to the test thread
// that made it; a Server runs its fn on a thread of its own until it ends.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/net.h"

namespace velbrook::tunneld::testing {

// The context of calls that a test never cancels.
inline const base::Context kBg = base::Context::Background();

// What c gives until its end or an error.
inline std::string ReadToEnd(base::Conn& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = c.Read(buf, sizeof buf);
    if (!n.ok()) return out;
    out.append(buf, *n);
  }
}

// A listener served by fn on a thread until the object ends; a null one serves nothing.
struct Server {
  std::unique_ptr<base::Listener> ln;
  std::thread thread;
  template <typename Fn>
  Server(std::unique_ptr<base::Listener> l, Fn fn) : ln(std::move(l)) {
    if (ln) thread = std::thread([this, fn] { fn(*ln); });
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    if (!ln) return;
    ln->Close();
    thread.join();
  }
};

}  // namespace velbrook::tunneld::testing
