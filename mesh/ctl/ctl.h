// corvane-ctl: one command per run against the helper, its reply printed unchanged on
// standard output. Commands, argument checks, messages and exit codes live here; the
// program's main only supplies the client and the streams. Runs on one thread; the
// client's calls block it until the helper answers or the connection drops.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "mesh/shared/daemon_client.h"

namespace mesh::ctl {

inline constexpr const char* kUsage =
    "usage: corvane-ctl "
    "status|serve-status|serve-capabilities|serve-snapshot|serve-plan <rulesJSON>|serve-apply "
    "<rulesJSON> <etag> <hash>|version|provenance";
// The helper whose provenance may be read: its version reply, compared whole.
inline constexpr const char* kExpectedHelperVersion = "corvane-helper 0.21 (tailscaled 1.102.2)";

// The wrappers of this program over the client's generic call: one selector each, the
// helper's optional reply, or a text that is always present.
using Reply = DaemonClient::Reply;
Reply statusJSON(DaemonClient& c);
Reply serveStatusJSON(DaemonClient& c);
Reply serveCapabilitiesJSON(DaemonClient& c);
Reply serveSnapshotJSON(DaemonClient& c);
Reply planServeJSON(DaemonClient& c, const std::string& rulesJSON);
Reply configureServeJSON(DaemonClient& c, const std::string& rulesJSON,
                         const std::string& expectedETag, const std::string& expectedHash);
Reply configureServeLegacyJSON(DaemonClient& c, const std::string& rulesJSON);
base::Result<std::string> version(DaemonClient& c);
base::Result<std::string> provenanceJSON(DaemonClient& c);

// Runs the command line args (without the program's path) and returns the exit code: 0
// when the helper answered, also with an error object or none; 1 for usage errors, a
// failed call and a helper of another version before provenance.
int Run(const std::vector<std::string>& args, DaemonClient& client, std::ostream& out,
        std::ostream& err);

}  // namespace mesh::ctl
