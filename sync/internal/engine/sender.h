// sender: streams one root's journal to one peer as Change frames on the hot lane.
//
// Created by peer::onRootState, started on the peer's Ready, ended by the peer's done
// or a failed drain (which closes the session). run is the sender's task; wake may be
// called from any thread and merges any number of wake-ups into one drain.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/wakeup.h"
#include "sync/internal/index/records.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::engine {

class peer;
class root;

inline constexpr int64_t kSendBatchRecords = 256;
inline constexpr uint64_t kUnackedWindow = 4096;
// No batch is started either while the inline content of the batches sent and not yet
// acknowledged passes this: the peer holds what it has received until it has applied
// it, and 4096 changes of up to 256 KiB each would be a whole GiB there.
inline constexpr int64_t kUnackedContentLimit = int64_t{128} << 20;
inline constexpr int64_t kBatchContentLimit = 4194304;
inline constexpr base::Duration kIdleDrain = std::chrono::seconds(1);
inline constexpr uint64_t kCompactStep = 5000;

class sender {
 public:
  sender(peer* p, std::shared_ptr<root> r, bool seeding);

  // Until the peer's done: wait for a wake-up or kIdleDrain, then drain.
  void run();
  // Sends everything that may be sent now; an error when sending or the index failed.
  base::Error drain();
  // The Change of one record, or none when it is to be skipped.
  std::optional<wire::Change> changeFor(const index::Record& rec);
  void wake() { wake_.Notify(); }
  // Ends the task without a further drain: a newer sender of the same root took over.
  void retire() {
    retired_.store(true);
    wake_.Notify();
  }
  bool seeding() const { return seeding_.load(); }

  bool started = false;  // guarded by the peer's smu

 private:
  // The session ended or a newer sender took over.
  bool stopped() const;
  // The inline content of a regular file's record, or none.
  std::optional<std::string> fileContent(const index::Record& rec);

  peer* const p_;
  const std::shared_ptr<root> r_;
  std::atomic<bool> seeding_;
  std::atomic<bool> retired_ = false;
  base::Wakeup wake_;
  // The batches sent with inline content and not yet acknowledged, oldest first: the
  // last sequence each covered and its content bytes. Used by drain only.
  std::deque<std::pair<uint64_t, int64_t>> unacked_;
  int64_t unackedBytes_ = 0;
};

}  // namespace velbrook::engine
