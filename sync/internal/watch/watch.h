// Watcher: watches one root directory tree and delivers debounced batches of changed
// relative paths.
//
// The engine makes one Watcher per root, runs Run on a task of its own and consumes
// out() on the root's actor, told of each batch by Options::OnBatch. Close, Latency and
// out() may be called from any thread; the object must outlive its Run call. Events of
// paths that Options::Skip rejects never enter a batch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "sync/internal/watch/platform.h"

namespace velbrook::watch {

// Batches that may wait for the consumer before new ones are held back.
inline constexpr size_t kOutCapacity = 64;
// Debounce used when Options::Debounce is zero.
inline constexpr base::Duration kDefaultDebounce = std::chrono::milliseconds(15);
// The two halves of a rename reported by time alone must be closer than this.
inline constexpr base::Duration kRenameWindow = std::chrono::milliseconds(50);
// A batch is delivered at the latest this long after its first event, however busy
// the tree stays.
inline constexpr base::Duration kMaxHold = std::chrono::seconds(1);

// One entry of a delivered batch.
struct Event {
  std::string Path;      // relative path; empty only for a rescan of the whole root
  std::string FromPath;  // rename source when this is the destination of a paired rename
  bool Rescan = false;   // scan the subtree at Path instead of the single path
  // Path's last event in the batch was its arrival by a rename from outside the tree:
  // whatever wrote it had finished, so it is not a growing file.
  bool MovedIn = false;
  bool operator==(const Event&) const = default;
};

using Batch = std::vector<Event>;

// Whether the base name of path is a temporary file that is never journaled.
bool IsTempName(std::string_view path);

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  // Watches root through inotify; the watches are in place when New returns.
  static base::Result<std::shared_ptr<Watcher>> New(std::string root, Options options);
  // The same over a given platform and time source (tests script both).
  static std::shared_ptr<Watcher> NewWith(std::string root, Options options,
                                          std::unique_ptr<platform> p,
                                          std::shared_ptr<timeSource> clock);

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  // Handles platform events until ctx ends or the platform stops (Close), then closes
  // out(). Returns when done.
  void Run(const base::Context& ctx);

  // Stops the platform; a running Run returns.
  base::Error Close();
  // The delay a user should allow for an event to arrive.
  base::Duration Latency() const;
  // How many batches have been handed to out() so far. A consumer that counts the
  // batches it has finished knows from the two whether it has caught up.
  uint64_t Delivered() const { return delivered_.load(std::memory_order_acquire); }
  // Whether every event that happened before the call is in a delivered batch: the
  // platform has nothing unread and no batch waits for its debounce. Then Delivered,
  // read after Idle, counts them all. Any thread.
  bool Idle();

  // The batches; closed once Run has ended.
  base::Channel<Batch>& out() { return out_; }

 private:
  struct pending {
    std::string from;
    bool rescan = false;
    bool movedIn = false;  // as of the path's last event
  };

  Watcher(std::string root, Options options, std::unique_ptr<platform> p,
          std::shared_ptr<timeSource> clock);

  void handle(const rawEvent& ev);
  void arm();       // mu_ held
  void schedule();  // a timer for due_; mu_ held
  void flush(uint64_t timerSeq);
  void closeOut();

  const std::string root_;
  const Options opts_;
  const std::unique_ptr<platform> p_;
  const std::shared_ptr<timeSource> clock_;
  base::Channel<Batch> out_{kOutCapacity};
  std::atomic<uint64_t> delivered_ = 0;

  std::mutex mu_;
  std::unordered_map<std::string, pending> pend_;
  uint64_t timer_ = 0;               // timeSource id of the armed timer; 0 when none
  uint64_t timerSeq_ = 0;            // identifies the armed timer to its callback
  base::Clock::time_point firstAt_;  // first event since the last flush
  base::Clock::time_point due_;      // when the pending batch is to be flushed
  std::string lastRenameFrom_;
  base::Clock::time_point lastRenameAt_;
  bool closed_ = false;
};

}  // namespace velbrook::watch
