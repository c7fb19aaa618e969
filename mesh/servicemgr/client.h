// Client of the service manager: what a program of a bundle uses to register, query and
// unregister the daemons its bundle describes, by property-list name only (the daemon
// finds the bundle from the calling process). Safe for concurrent use; every call is one
// connection. Completions of UnregisterAsync run on a thread the client owns and joins
// in its destructor.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/actor.h"
#include "base/json.h"
#include "base/result.h"
#include "mesh/servicemgr/protocol.h"

namespace mesh::servicemgr {

class Client {
 public:
  using Outcome = std::optional<ServiceError>;

  explicit Client(std::string socket_path = ClientSocket());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Like the platform's status, never an error: notFound also when the daemon cannot
  // be asked (a later Register then reports why).
  ServiceStatus Status(const std::string& plist_name);
  Outcome Register(const std::string& plist_name);
  // Returns once the job is removed; its process may still be stopping.
  Outcome Unregister(const std::string& plist_name);
  // done runs once the job's process has ended, or after the daemon's wait (2 s by
  // default) while it is still stopping.
  void UnregisterAsync(const std::string& plist_name, std::function<void(Outcome)> done);
  // Leaves the approval notice in the daemon's log.
  void OpenApprovalSettings();

  // Root only: enables a job that waits for approval.
  Outcome Approve(const std::string& label);
  base::Result<JobInfo> Print(const std::string& label);

 private:
  // One request and its reply; an unreachable daemon is an internal failure.
  base::Result<base::Json> Exchange(const base::Json& request);
  Outcome Simple(const base::Json& request);

  std::string socket_path_;
  base::TaskGroup pending_;
};

}  // namespace mesh::servicemgr
