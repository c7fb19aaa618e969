// Watches one directory, not its subdirectories, for file events: the latency bench's
// observer. A DirWatcher belongs to one thread; Next blocks on it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace velbrook::synccli {

enum class DirOp { kCreate, kWrite, kRename, kRemove, kOverflow };

struct DirEvent {
  std::string path;  // dir joined with the entry name; dir itself for kOverflow
  DirOp op = DirOp::kWrite;
};

class DirWatcher {
 public:
  virtual ~DirWatcher() = default;
  // The next event, or nullopt once deadline passes without one. kOverflow says that
  // the kernel dropped events.
  virtual base::Result<std::optional<DirEvent>> Next(base::Clock::time_point deadline) = 0;
};

// The inotify watcher; fails when dir cannot be watched (it is missing, or no watch
// can be added).
base::Result<std::unique_ptr<DirWatcher>> WatchDir(const std::string& dir);

}  // namespace velbrook::synccli
