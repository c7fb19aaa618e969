// ServeConfigurationManager: the helper's serve rules, their rendering into the engine's
// serve configuration, the documents of the serve methods, and the snapshot and atomic
// apply of that configuration through curl on the engine's local API.
//
// The helper makes one manager for each serve call, on its queue thread; a manager
// keeps nothing between calls and has no shared state. Rendering, the config hash and
// the documents are in serve_render.cc; the snapshot, the apply and the sequence of the
// configure method in serve_apply.cc. Every document is sorted JSON (SortedJson).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace mesh::helper {

inline constexpr const char* kLocalAPIURL = "http://local-tailscaled.sock/localapi/v0/serve-config";
inline constexpr const char* kCurl = "/usr/bin/curl";

// The helper's serve failures. The description of invalid and command is their message;
// each keeps its case as the cause, so Is(err, ServeError::kInvalid) tells the case.
struct ServeError {
  static const base::Error kInvalid;
  static const base::Error kCommand;
  // The drift error itself.
  static const base::Error kDrift;
  static base::Error Invalid(std::string message);
  static base::Error Command(std::string message);
};

// Compact JSON with the member names of every object in ascending byte order, "/"
// inside strings written "\/", UTF-8 as it stands. Text that is not valid UTF-8 fails
// with ServeError::Command("Unable to encode Serve configuration JSON.").
base::Result<std::string> SortedJson(const base::Json& value);

// The reply of a failed serve method: {"error": description} as sorted JSON, or the
// fixed failure object when that cannot be written.
std::string ErrorObject(const std::string& description);

// The lower-case hex SHA-256 of the configuration's sorted JSON.
base::Result<std::string> ConfigHash(const base::Json& config);

// The addresses of a host name as text.
using DNSAddresses = std::function<std::set<std::string>(const std::string& host)>;
// The system resolver's addresses (any family); none when the name does not resolve.
std::set<std::string> SystemDNSAddresses(const std::string& host);

// The labels of a DNS name, empty pieces dropped.
std::vector<std::string> DNSLabels(std::string_view name);
// The labels after the first one, joined with ".".
std::string DeviceZone(std::string_view dns_name);

// Validation helpers of the rendering.
// The lower-cased name without its one trailing dot, or the invalid DNS-name error.
base::Result<std::string> CanonicalDNSName(std::string_view name);
bool ValidASCIILabel(std::string_view label);
bool ValidServiceLabel(std::string_view label);
// A publication port: a JSON number (not a boolean) whose integer part lies in
// 49152-65535. value is null when the member is missing.
base::Result<int> DynamicPort(const base::Json* value);
// The "Web" host names under which a published host is routed on node.
std::vector<std::string> HTTPLookupHosts(const std::string& host, const std::string& node);

struct Snapshot {
  base::Json config;  // an empty object when the engine has none
  std::string etag;   // exactly as the engine sent it, quotes included
  std::string hash;   // ConfigHash(config)
};

struct ServeConfigurationManager {
  std::string socket_path;
  DNSAddresses dns_addresses = SystemDNSAddresses;
  std::string local_api_url = kLocalAPIURL;

  base::Result<base::Json> Render(std::string_view rules_json, std::string_view dns_name) const;
  // {"config","hash"} of the rendered rules; nothing is applied.
  base::Result<std::string> PlanJSON(std::string_view rules_json, std::string_view dns_name) const;
  static base::Result<std::string> CapabilitiesJSON();

  // curl with these arguments: its output on exit status 0 (empty when not UTF-8), else
  // a command error with its trimmed standard error.
  base::Result<std::string> RunCurl(const std::vector<std::string>& args) const;
  base::Result<struct Snapshot> Snapshot() const;
  // {"config","etag","hash"} of Snapshot().
  base::Result<std::string> SnapshotJSON() const;
  static base::Result<base::Json> DecodeServeConfigBody(std::string_view text);
  // Writes the rendered rules when the engine still holds the configuration with the
  // expected ETag and hash; returns the applied document read back afterwards.
  base::Result<std::string> Apply(std::string_view rules_json, std::string_view dns_name,
                                  const std::string& expected_etag,
                                  const std::string& expected_hash) const;
  // The configure method: drift check, the node's name, rendering, the profile's DNS
  // zone, then Apply; nothing is changed unless every step before the apply passed.
  base::Result<std::string> ConfigureServe(
      std::string_view rules_json, const std::string& expected_etag,
      const std::string& expected_hash,
      const std::function<base::Result<std::string>()>& self_dns_name) const;
};

}  // namespace mesh::helper
