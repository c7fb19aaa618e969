// The engine's status and metric records, as the control socket's "status" and
// "metrics" replies carry them. Plain values built by Engine::Status and
// Engine::MetricsSnapshot on the caller's thread; any thread may read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace velbrook::engine {

struct RootStatus {
  std::string ID;
  std::string Path;
  int64_t Entries = 0;
  uint64_t Seq = 0;
  int64_t Pending = 0;
  bool Scanning = false;
  int64_t Deferred = 0;
  double DeferredOldestS = 0;
  int64_t HeldForSpace = 0;  // files not written for lack of free space
};

struct PeerRootStatus {
  uint64_t SentSeq = 0;
  uint64_t AckedSeq = 0;
  uint64_t AppliedPeerSeq = 0;
};

struct PeerStatus {
  std::string Device;
  std::string Role;
  std::string Connected;  // RFC 3339, local zone, whole seconds
  double RTTms = 0;
  std::map<std::string, PeerRootStatus> Roots;  // every configured root
};

struct Status {
  std::string Device;
  std::string Role;
  int64_t UptimeS = 0;
  std::vector<RootStatus> Roots;
  std::vector<PeerStatus> Peers;
  int64_t Conflicts = 0;
};

struct MetricsSnapshot {
  int64_t LocalChanges = 0;
  int64_t RemoteApplied = 0;
  int64_t Conflicts = 0;
  int64_t Merges = 0;
  int64_t BytesSent = 0;
  int64_t BytesReceived = 0;
  int64_t ContentFetches = 0;
  int64_t EchoesDropped = 0;
  double ApplyMSTotal = 0;
};

// One root's cached entry count; at is 0 until the first read.
struct cachedCount {
  std::atomic<int64_t> n = 0;
  std::atomic<int64_t> at = 0;  // Unix nanoseconds of the last read
  std::atomic<bool> busy = false;
};

// A refresh of a cached entry count is due once it is older than this.
inline constexpr int64_t kEntryCountMaxAgeNS = 30'000'000'000;

// Time as RFC 3339 text in the local zone, whole seconds ("2026-01-02T15:04:05+01:00").
std::string LocalRFC3339(int64_t unix_seconds);

void to_json(base::Json& j, const RootStatus& s);
void to_json(base::Json& j, const PeerRootStatus& s);
void to_json(base::Json& j, const PeerStatus& s);
void to_json(base::Json& j, const Status& s);
void to_json(base::Json& j, const MetricsSnapshot& m);

}  // namespace velbrook::engine
