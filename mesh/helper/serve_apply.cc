// ServeConfigurationManager: the engine's current serve configuration and its atomic
// replacement, through curl on the engine's local API, and the configure method.
#include "base/format.h"
#include "base/process.h"
#include "mesh/helper/profile_dns_migration.h"
#include "mesh/helper/serve_configuration.h"
#include "mesh/helper/text.h"

namespace mesh::helper {

base::Result<std::string> ServeConfigurationManager::RunCurl(
    const std::vector<std::string>& args) const {
  base::Command cmd;
  cmd.program = kCurl;
  cmd.args = args;
  // Both outputs are read together while curl runs.
  VB_ASSIGN_OR_RETURN(base::Output out, base::Run(base::Context::Background(), cmd));
  if (out.status.success()) return Utf8OrEmpty(std::move(out.out));
  std::string text(base::TrimASCIISpace(out.err));
  return ServeError::Command(text.empty() ? "Serve LocalAPI request failed." : text);
}

base::Result<Snapshot> ServeConfigurationManager::Snapshot() const {
  VB_ASSIGN_OR_RETURN(std::string out,
                      RunCurl({"--max-time", "5", "--connect-timeout", "2", "--include", "--silent",
                               "--show-error", "--unix-socket", socket_path, local_api_url}));
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) {
    return ServeError::Command("Serve LocalAPI returned malformed HTTP output.");
  }
  std::vector<std::string_view> lines;
  const std::string_view head(out.data(), end);
  for (size_t at = 0; at <= head.size();) {
    size_t eol = head.find("\r\n", at);
    if (eol == std::string_view::npos) eol = head.size();
    if (eol > at) lines.push_back(head.substr(at, eol - at));
    at = eol + 2;
  }
  if (lines.empty() || lines[0].find(" 200 ") == std::string_view::npos) {
    return ServeError::Command("Serve LocalAPI snapshot request failed.");
  }
  std::optional<std::string_view> etag;
  for (std::string_view line : lines) {
    if (line.size() < 5) continue;
    std::string name(line.substr(0, 5));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "etag:") continue;
    std::string_view value = line.substr(5);
    const size_t first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos
                ? std::string_view()
                : value.substr(first, value.find_last_not_of(" \t") - first + 1);
    etag = value;
    break;
  }
  if (!etag || etag->empty() || etag->find_first_of("\r\n") != std::string_view::npos) {
    return ServeError::Command("Serve LocalAPI did not return a valid ETag.");
  }
  VB_ASSIGN_OR_RETURN(base::Json config,
                      DecodeServeConfigBody(std::string_view(out).substr(end + 4)));
  VB_ASSIGN_OR_RETURN(std::string hash, ConfigHash(config));
  return helper::Snapshot{std::move(config), std::string(*etag), std::move(hash)};
}

namespace {

base::Result<std::string> SnapshotDocument(Snapshot s) {
  return SortedJson(base::Json{
      {"config", std::move(s.config)}, {"etag", std::move(s.etag)}, {"hash", std::move(s.hash)}});
}

}  // namespace

base::Result<std::string> ServeConfigurationManager::SnapshotJSON() const {
  VB_ASSIGN_OR_RETURN(struct Snapshot s, Snapshot());
  return SnapshotDocument(std::move(s));
}

base::Result<base::Json> ServeConfigurationManager::DecodeServeConfigBody(std::string_view text) {
  // RunCurl hands over only valid UTF-8, so the body is valid UTF-8 here.
  text = base::TrimASCIISpace(text);
  if (text.empty()) return base::Json::object();
  VB_ASSIGN_OR_RETURN(base::Json doc, ParseResponse(text));
  if (doc.is_null()) return base::Json::object();
  if (!doc.is_object())
    return ServeError::Command("Serve LocalAPI returned an invalid config object.");
  return doc;
}

base::Result<std::string> ServeConfigurationManager::Apply(std::string_view rules_json,
                                                           std::string_view dns_name,
                                                           const std::string& expected_etag,
                                                           const std::string& expected_hash) const {
  if (expected_etag.empty() || expected_hash.empty()) {
    return ServeError::Invalid("Atomic Serve apply requires an ETag and config hash.");
  }
  VB_ASSIGN_OR_RETURN(struct Snapshot before, Snapshot());
  // The expected ETag reaches the If-Match header only once it equals the engine's own,
  // which holds no line break.
  if (before.etag != expected_etag || before.hash != expected_hash) return ServeError::kDrift;
  VB_ASSIGN_OR_RETURN(base::Json config, Render(rules_json, dns_name));
  VB_ASSIGN_OR_RETURN(const std::string desired, ConfigHash(config));
  // The rendered object, never caller text: it starts with "{", so curl cannot take it
  // for "@file".
  VB_ASSIGN_OR_RETURN(const std::string body, SortedJson(config));
  VB_ASSIGN_OR_RETURN(std::string printed,
                      RunCurl({"--max-time",        "5",
                               "--connect-timeout", "2",
                               "--silent",          "--show-error",
                               "--output",          "/dev/null",
                               "--write-out",       "%{http_code}",
                               "--unix-socket",     socket_path,
                               "--request",         "POST",
                               "--header",          "Content-Type: application/json",
                               "--header",          "If-Match: " + expected_etag,
                               "--data-binary",     body,
                               local_api_url}));
  const std::string code(base::TrimASCIISpace(printed));
  if (code == "412") return ServeError::kDrift;
  if (code != "200")
    return ServeError::Command("Serve LocalAPI apply failed with HTTP " + code + ".");
  VB_ASSIGN_OR_RETURN(struct Snapshot after, Snapshot());
  if (after.hash != desired) {
    return ServeError::Command("Serve LocalAPI did not retain the requested configuration.");
  }
  return SnapshotDocument(std::move(after));
}

base::Result<std::string> ServeConfigurationManager::ConfigureServe(
    std::string_view rules_json, const std::string& expected_etag, const std::string& expected_hash,
    const std::function<base::Result<std::string>()>& self_dns_name) const {
  VB_ASSIGN_OR_RETURN(struct Snapshot now, Snapshot());
  if (now.etag != expected_etag || now.hash != expected_hash) return ServeError::kDrift;
  VB_ASSIGN_OR_RETURN(const std::string dns_name, self_dns_name());
  // Invalid rules fail before the profile or the routes are touched.
  VB_RETURN_IF_ERROR(Render(rules_json, dns_name).error());
  VB_RETURN_IF_ERROR(ProfileDNSMigration(socket_path).Refresh(dns_name));
  return Apply(rules_json, dns_name, expected_etag, expected_hash);
}

}  // namespace mesh::helper
