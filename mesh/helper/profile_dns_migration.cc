#include "mesh/helper/profile_dns_migration.h"

#include <vector>

#include "base/process.h"
#include "mesh/helper/serve_configuration.h"
#include "mesh/helper/text.h"

namespace mesh::helper {

namespace {

constexpr const char* kLocalAPI = "http://local-tailscaled.sock/localapi/v0/";

// "NetworkProfile"."MagicDNSName" and "ID" of a saved profile, when both are strings.
struct Profile {
  std::string id;
  std::string zone;
};

std::optional<Profile> ReadProfile(const base::Json& doc) {
  if (!doc.contains("ID") || !doc["ID"].is_string()) return std::nullopt;
  if (!doc.contains("NetworkProfile") || !doc["NetworkProfile"].is_object()) return std::nullopt;
  const base::Json& network = doc["NetworkProfile"];
  if (!network.contains("MagicDNSName") || !network["MagicDNSName"].is_string()) {
    return std::nullopt;
  }
  return Profile{doc["ID"].get<std::string>(), network["MagicDNSName"].get<std::string>()};
}

}  // namespace

base::Result<base::Json> ProfileDNSMigration::Request(const std::string& method,
                                                      const std::string& path,
                                                      const std::optional<base::Json>& body) const {
  base::Command cmd;
  cmd.program = kCurl;
  cmd.args = {"--max-time",    "10",         "--fail",    "--silent", "--show-error",
              "--unix-socket", socket_path_, "--request", method,     kLocalAPI + path};
  base::RunOptions opts;
  if (body) {
    cmd.args.insert(cmd.args.end(),
                    {"--header", "Content-Type: application/json", "--data-binary", "@-"});
    opts.input = base::WriteJson(*body);
  }
  // stdin is written while stdout and stderr are drained; stderr goes unused.
  VB_ASSIGN_OR_RETURN(base::Output out, base::Run(base::Context::Background(), cmd, opts));
  if (!out.status.success()) {
    return ServeError::Command("Corvane profile DNS upgrade failed during " + path + ".");
  }
  if (out.out.empty()) return base::Json::object();
  VB_ASSIGN_OR_RETURN(base::Json doc, ParseResponse(out.out));
  if (!doc.is_object()) return ServeError::Command("Invalid Corvane profile upgrade response.");
  return doc;
}

base::Error ProfileDNSMigration::Refresh(std::string_view dns_name) const {
  const std::string zone = DeviceZone(dns_name);
  if (zone.empty()) return ServeError::Invalid("Corvane device DNS zone is unavailable.");
  VB_ASSIGN_OR_RETURN(const base::Json saved, Request("GET", "profiles/current", std::nullopt));
  const std::optional<Profile> before = ReadProfile(saved);
  if (!before || before->id.empty()) {
    return ServeError::Invalid("Corvane saved DNS profile is unavailable.");
  }
  if (before->zone == zone) return {};
  VB_ASSIGN_OR_RETURN(base::Json prefs, Request("GET", "prefs", std::nullopt));
  if (!prefs.contains("WantRunning") || !prefs["WantRunning"].is_boolean() ||
      !prefs["WantRunning"].get<bool>()) {
    return ServeError::Invalid("Connect Velbrook VPN before upgrading its DNS profile.");
  }
  prefs.erase("Persist");
  VB_RETURN_IF_ERROR(
      Request("POST", "start", base::Json{{"UpdatePrefs", std::move(prefs)}}).error());
  VB_ASSIGN_OR_RETURN(const base::Json now, Request("GET", "profiles/current", std::nullopt));
  const std::optional<Profile> after = ReadProfile(now);
  if (!after || after->zone != zone || after->id != before->id) {
    return ServeError::Command(
        "Corvane DNS profile did not converge; Serve routes were not changed.");
  }
  return {};
}

}  // namespace mesh::helper
