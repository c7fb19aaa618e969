// The records of the service manager's control socket, shared by its daemon and its
// client: the registration statuses, the platform errors they fail with, and the
// request and reply lines. Values and plain functions; safe on any thread.
//
// One request per connection, one JSON object a line each way:
//   {"op":"status","name":"<plist>"}            -> {"status":"enabled"}
//   {"op":"register"|"unregister"|"unregister_async","name":"<plist>"} -> {}
//   {"op":"open_approval_settings"}             -> {}
//   {"op":"approve","label":"<label>"}          -> {}            (root only)
//   {"op":"print","label":"<label>"}            -> {"job":{...}}
// and {"error":{"domain":…,"code":…,"description":…}} for a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace mesh::servicemgr {

inline constexpr const char* kDefaultSocket = "/var/run/velbrook-servicemgr.sock";
// Names another control socket for the clients (tests, a second daemon).
inline constexpr const char* kSocketVariable = "VELBROOK_SERVICEMGR_SOCKET";
inline constexpr const char* kDefaultRegistry = "/var/lib/velbrook-servicemgr";
inline constexpr const char* kDefaultServiceDir = "/var/run";
inline constexpr size_t kMaxLine = 64u << 10;

// The registration status of a daemon description for its caller.
enum class ServiceStatus { kNotRegistered, kEnabled, kRequiresApproval, kNotFound };

// "notRegistered", "enabled", "requiresApproval", "notFound".
std::string_view StatusName(ServiceStatus status);
// The control socket clients use: kSocketVariable when set, otherwise kDefaultSocket.
std::string ClientSocket();
std::optional<ServiceStatus> ParseStatus(std::string_view name);

inline constexpr const char* kErrorDomain = "SMAppServiceErrorDomain";

// The codes of kErrorDomain that this layer gives.
enum ErrorCode : int64_t {
  kRegistrationPending = 1,  // the label's earlier job is still stopping
  kInternalFailure = 2,      // the daemon failed, or cannot be reached
  kInvalidSignature = 3,     // bundle, description or program not root-owned or writable
  kAuthorizationFailure = 4,
  kToolNotValid = 5,  // the program lies outside the bundle
  kJobNotFound = 6,
  kJobPlistNotFound = 8,
  kInvalidPlist = 10,
  kAlreadyRegistered = 12,  // the label is registered from another bundle
};

// A failed registration call as the platform reports it.
struct ServiceError {
  std::string domain = kErrorDomain;
  int64_t code = kInternalFailure;
  std::string description;
};

ServiceError MakeError(int64_t code, std::string description);
base::Json ErrorReply(const ServiceError& e);
// The error of a reply, if it carries one; a reply that is not an object or has a
// malformed error member is an internal failure.
std::optional<ServiceError> ReplyError(const base::Json& reply);

// What print shows of a registered job.
struct JobInfo {
  std::string label;
  std::string path;     // the description's file
  std::string program;  // absolute
  bool running = false;
  int64_t pid = 0;
  bool spawn_failed = false;
  // The last end: nothing before the first, else an exit code or a signal.
  std::optional<int64_t> last_exit_code;
  std::optional<int64_t> last_signal;
};

base::Json ToJson(const JobInfo& job);
std::optional<JobInfo> JobFromJson(const base::Json& doc);

}  // namespace mesh::servicemgr
