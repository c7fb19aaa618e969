// The helper's protocol as every mesh program declares it: the selectors in protocol
// order, and the identities on both ends of the helper socket. Constants only.
#pragma once

#include <string>

#include "mesh/shared/xpc/xpc.h"

namespace mesh {

inline const xpc::Protocol kCorvaneDaemonProtocol = {
    "connectWithControlURL:authKey:hostname:reply:",
    "disconnectWithReply:",
    "logoutWithReply:",
    "statusWithReply:",
    "serveStatusWithReply:",
    "serveCapabilitiesWithReply:",
    "serveSnapshotWithReply:",
    "planServeWithRulesJSON:reply:",
    "configureServeWithRulesJSON:expectedETag:expectedHash:reply:",
    "configureServeWithRulesJSON:reply:",
    "versionWithReply:",
    "provenanceWithReply:",
};

// The protocol's methods by their place in kCorvaneDaemonProtocol.
enum class Method {
  kConnect,
  kDisconnect,
  kLogout,
  kStatus,
  kServeStatus,
  kServeCapabilities,
  kServeSnapshot,
  kPlanServe,
  kConfigureServe,
  kConfigureServeLegacy,
  kVersion,
  kProvenance,
};

inline constexpr const char* kHelperService = "/var/run/velbrook.corvane.helper.sock";
inline constexpr const char* kHelperIdentifier = "velbrook.corvane.helper";
inline constexpr const char* kAppIdentifier = "velbrook.corvane";
inline constexpr const char* kCtlIdentifier = "velbrook.corvane.ctl";

// The suite's code-signing team, a deployment setting of the build.
inline const std::string kTeam = VELBROOK_TEAM;

}  // namespace mesh
