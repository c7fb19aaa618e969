// The engine's configuration records, filled by the daemon's entry point and
// completed with defaults by New. Plain values; copied into the Engine, which never
// changes them afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace base {
class Timers;
}

namespace velbrook::judge {
struct Client;
}

namespace velbrook::engine {

using Duration = std::chrono::nanoseconds;

// One synchronised directory tree.
struct RootConfig {
  std::string ID;    // shared with the peer
  std::string Path;  // absolute path of the root directory
  std::vector<std::string> Pins;
  std::vector<std::string> Ignore;  // ignore patterns
};

// Placement thresholds; zero (or empty) selects the default New fills in.
struct PlacementConfig {
  int64_t LazyThreshold = 0;    // bytes
  int64_t PinnedThreshold = 0;  // bytes
  int64_t LowWaterBytes = 0;    // bytes
  Duration PinGrace{0};
  std::string Anchor;
  Duration EvictAfter{0};
};

inline constexpr int64_t kDefaultInlineLimit = 262144;
inline constexpr Duration kDefaultDebounce = std::chrono::milliseconds(15);
inline constexpr int64_t kDefaultLazyThreshold = 104857600;     // 100 MiB
inline constexpr int64_t kDefaultPinnedThreshold = 1073741824;  // 1 GiB
inline constexpr int64_t kDefaultLowWaterBytes = 10737418240;   // 10 GiB
inline constexpr Duration kDefaultPinGrace = std::chrono::hours(1);
inline constexpr const char* kDefaultAnchor = "hub";
inline constexpr Duration kDefaultEvictAfter = std::chrono::hours(24 * 14);
// The maintenance loop's short tick: stuck deferrals, content held back for space.
inline constexpr Duration kDefaultMaintenancePeriod = std::chrono::seconds(60);

// Commands and ports a peer may reach when the configuration names none.
const std::vector<std::string>& DefaultExecAllow();
const std::vector<uint32_t>& DefaultForwardAllow();

struct Config {
  std::string DeviceID;
  std::string SyncGroup;
  std::string Role;  // "hub" or "zuri"; anything else neither listens nor dials
  std::string PairSecret;
  std::string OwnerJWT;
  std::string StateDir;
  std::vector<RootConfig> Roots;
  std::string ListenHot;
  std::string ListenBulk;
  std::string PeerHot;
  std::string PeerBulk;
  int64_t InlineLimit = 0;  // bytes
  Duration Debounce{0};
  std::optional<base::Logger> Logger;  // the process's default logger when absent
  bool NoWatch = false;
  // Absent: the default list. An empty list allows nothing.
  std::optional<std::vector<std::string>> ExecAllow;
  bool GitObserveOnly = false;
  std::shared_ptr<const judge::Client> Judge;  // none: conflicts are never judged
  // Absent: the default list. An empty list allows nothing.
  std::optional<std::vector<uint32_t>> ForwardAllow;
  std::optional<bool> HasDisplay;
  PlacementConfig Placement;
  std::string GitSocketPath;
  // The executable git starts as its remote shell in git-bridge mode; empty: this one.
  std::string GitBridgeExe;
  bool Trace = false;
  bool TestAllowPathMismatch = false;
  // Called by the scan's walker before it reads each folder (by its path in the root);
  // tests hold a scan there.
  std::function<void(const std::string& dir)> TestBeforeScanDir;
  // Called before a remote batch's files are renamed into place; tests hold them there.
  std::function<void()> TestBeforePlace;
  // The short maintenance tick; tests shorten it so as not to wait a real minute.
  Duration MaintenancePeriod{0};
  // Platform layers; empty selects the Linux one. FreeBytes answers the bytes free to
  // unprivileged users on the file system holding a path, -1 when the query fails.
  std::function<int64_t(const std::string& path)> FreeBytes;
  std::function<int64_t()> WallNowNS;  // the wall clock in Unix ns
  base::Timers* Timers = nullptr;      // the maintenance loop's timers; not owned
};

// Fills the zero fields of cfg with their defaults.
void ApplyDefaults(Config& cfg);

}  // namespace velbrook::engine
