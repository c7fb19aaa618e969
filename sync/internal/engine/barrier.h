// Barriers: the waits that tell a caller a root is in step with the connected peers,
// and the probe exchange behind Settle.
//
// A probeTable belongs to one peer session and is safe for concurrent use: the
// probing task registers and waits, the hot-lane reader delivers replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/wakeup.h"

namespace velbrook::engine {

inline constexpr base::Duration kBarrierPoll = std::chrono::milliseconds(5);
inline constexpr base::Duration kPathPoll = std::chrono::milliseconds(20);
inline constexpr base::Duration kProbeDrain = std::chrono::milliseconds(200);

// A barrier's answer besides its error: how far the root is behind.
struct BarrierResult {
  uint64_t lag = 0;
  base::Error err;
};

// Probes of one session waiting for their reply, by probe id.
class probeTable {
 public:
  struct slot {
    base::Wakeup ready;
    std::optional<uint64_t> seq;  // guarded by the table's mutex
  };
  std::shared_ptr<slot> add(uint64_t id);
  // Puts seq into the probe's slot and forgets the id; false when it is not waited for.
  bool deliver(uint64_t id, uint64_t seq);
  void remove(uint64_t id);
  // The reply of a delivered slot.
  std::optional<uint64_t> take(const slot& s);

 private:
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<slot>> slots_;
};

}  // namespace velbrook::engine
