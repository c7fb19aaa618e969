// The operating-system side of the watcher: what a platform reports (rawEvent), the
// interface it implements, and the time source the watcher's debounce runs on.
//
// A platform is owned by its Watcher. Run is called once, on the watcher's task; Close
// and Latency may be called from any thread, Close also while Run is blocked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace velbrook::watch {

struct Options {
  base::Duration Debounce{};  // kDefaultDebounce when zero
  // True drops the events of a relative path; the platform also adds no watch for a
  // directory it rejects. Called on the platform's task.
  std::function<bool(std::string_view rel)> Skip;
  // Called each time a batch has gone into the watcher's out(), on the timer's task and
  // under the watcher's lock: it must be quick and may use out() but no other part of
  // the watcher. A consumer that takes one batch for each call needs no task of its own
  // waiting on out().
  std::function<void()> OnBatch;
  // Where the platform warns (a full watch table); standard error by default.
  base::Logger Log;
};

// One change as the platform saw it.
struct rawEvent {
  std::string rel;   // relative path; "." or empty for the root
  std::string from;  // rename source, when the platform paired the rename itself
  bool isDir = false;
  bool rescan = false;
  bool renamed = false;  // a rename half paired by time (no from)
  bool created = false;
  bool movedIn = false;  // arrived by a rename whose source is outside the tree
};

class platform {
 public:
  virtual ~platform() = default;
  // Adds watches for the directory dir (relative) and everything below it.
  virtual base::Error AddDir(std::string_view dir) = 0;
  // Stops the event source; Run returns. Idempotent.
  virtual base::Error Close() = 0;
  virtual base::Duration Latency() const = 0;
  // Whether every event that happened before the call has been handed to Run's
  // callback (none waits to be read or paired). A platform that cannot tell says no.
  virtual bool Idle() { return false; }
  // Delivers events to callback until ctx ends or Close.
  virtual void Run(const base::Context& ctx,
                   const std::function<void(const rawEvent&)>& callback) = 0;
};

// Clock and one-shot timers. Timer callbacks must be quick; Stop of a timer whose
// callback is already running does not wait for it.
class timeSource {
 public:
  virtual ~timeSource() = default;
  virtual base::Clock::time_point Now() = 0;
  virtual uint64_t After(base::Clock::time_point when, std::function<void()> fn) = 0;
  virtual void Stop(uint64_t id) = 0;
};

// The steady clock and the process's shared timer thread.
std::shared_ptr<timeSource> realTime();

// The inotify platform for root; Options::Skip decides which directories get watches.
base::Result<std::unique_ptr<platform>> newPlatform(std::string root, const Options& options);

}  // namespace velbrook::watch
