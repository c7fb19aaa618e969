#include "base/serve.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

AcceptFn Accepting(Listener& listener) {
  return [&listener]() -> Result<std::shared_ptr<Conn>> {
    auto c = listener.Accept();
    if (!c.ok()) return c.error();
    return std::shared_ptr<Conn>(std::move(*c));
  };
}

Error ServeConnections(const AcceptFn& accept, const ConnHandler& handle, size_t max_conns) {
  struct Active {
    std::thread thread;
    std::weak_ptr<Conn> conn;
  };
  std::mutex mu;
  std::map<uint64_t, Active> active;
  std::vector<uint64_t> finished;
  auto reap = [&] {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      for (uint64_t id : finished) {
        done.push_back(std::move(active[id].thread));
        active.erase(id);
      }
      finished.clear();
    }
    for (auto& t : done) t.join();
  };

  Error err;
  for (uint64_t next = 0;; ++next) {
    auto conn = accept();
    if (!conn.ok()) {
      err = conn.error();
      break;
    }
    reap();
    std::lock_guard lock(mu);
    if (max_conns != 0 && active.size() - finished.size() >= max_conns) {
      (*conn)->Close();
      continue;
    }
    auto& slot = active[next];
    slot.conn = *conn;
    slot.thread = std::thread([&, id = next, c = std::move(*conn)] {
      handle(c);
      c->Close();
      std::lock_guard lock(mu);
      finished.push_back(id);
    });
  }

  std::vector<std::thread> rest;
  {
    std::lock_guard lock(mu);
    for (auto& [id, a] : active) {
      if (auto c = a.conn.lock()) c->Close();
      rest.push_back(std::move(a.thread));
    }
    active.clear();
    finished.clear();
  }
  for (auto& t : rest) t.join();
  return err;
}

}  // namespace base
