// The companion's settings record and its connection-history entries, with their JSON
// documents. Reading is strict: every key of the record must be there with a value of its
// type, or the whole document is refused. Plain values, owned by whoever holds them.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "base/json.h"

namespace velbrook::settings {

// A room connection. Two entries are the same entry when url and token are equal; the
// order, hash and identity follow the same two fields.
struct ConnectionHistory {
  double updated = 0;  // seconds since 2001-01-01 00:00:00 UTC
  std::string url;
  std::string token;
  bool e2ee = false;
  std::string e2eeKey;
  std::optional<std::string> roomSid;
  std::optional<std::string> roomName;
  std::optional<std::string> participantSid;
  std::optional<std::string> participantIdentity;
  std::optional<std::string> participantName;

  bool operator==(const ConnectionHistory& o) const { return url == o.url && token == o.token; }
  bool operator<(const ConnectionHistory& o) const {
    return url != o.url ? url < o.url : token < o.token;
  }
  size_t hash() const;
  // Room name, participant identity (each when present) and url, joined with spaces.
  std::string description() const;
};

struct Preferences {
  std::string url;
  std::string token;
  std::string e2eeKey;
  bool isE2eeEnabled = false;
  bool autoSubscribe = true;
  bool simulcast = true;
  bool adaptiveStream = true;
  bool dynacast = true;
  bool reportStats = true;
  bool singlePeerConnection = false;
  bool videoViewVisible = true;
  bool showInformationOverlay = false;
  bool preferSampleBufferRendering = false;
  int64_t videoViewMode = 0;
  bool videoViewMirrored = false;
  std::set<ConnectionHistory> connectionHistory;

  bool operator==(const Preferences& o) const;
};

// The companion's one settings item: this service and key.
inline constexpr char kService[] = "velbrooktech.zevov.VaduZidEruvizevu";
inline constexpr char kPreferencesKey[] = "preferences";

void to_json(base::Json& j, const ConnectionHistory& h);
void from_json(const base::Json& j, ConnectionHistory& h);
void to_json(base::Json& j, const Preferences& p);
void from_json(const base::Json& j, Preferences& p);

}  // namespace velbrook::settings

template <>
struct std::hash<velbrook::settings::ConnectionHistory> {
  size_t operator()(const velbrook::settings::ConnectionHistory& h) const { return h.hash(); }
};
