#include "mesh/servicemgr/protocol.h"

#include <array>
#include <utility>

#include "base/proc.h"

namespace mesh::servicemgr {

namespace {

constexpr std::array<std::pair<ServiceStatus, std::string_view>, 4> kNames = {{
    {ServiceStatus::kNotRegistered, "notRegistered"},
    {ServiceStatus::kEnabled, "enabled"},
    {ServiceStatus::kRequiresApproval, "requiresApproval"},
    {ServiceStatus::kNotFound, "notFound"},
}};

}  // namespace

std::string_view StatusName(ServiceStatus status) {
  for (const auto& [s, name] : kNames) {
    if (s == status) return name;
  }
  return "notFound";
}

std::string ClientSocket() { return base::EnvOr(kSocketVariable, kDefaultSocket); }

std::optional<ServiceStatus> ParseStatus(std::string_view name) {
  for (const auto& [s, n] : kNames) {
    if (n == name) return s;
  }
  return std::nullopt;
}

ServiceError MakeError(int64_t code, std::string description) {
  ServiceError e;
  e.code = code;
  e.description = std::move(description);
  return e;
}

base::Json ErrorReply(const ServiceError& e) {
  return {{"error", {{"domain", e.domain}, {"code", e.code}, {"description", e.description}}}};
}

std::optional<ServiceError> ReplyError(const base::Json& reply) {
  if (!reply.is_object()) return MakeError(kInternalFailure, "service manager: malformed reply");
  auto it = reply.find("error");
  if (it == reply.end()) return std::nullopt;
  const base::Json& e = *it;
  if (!e.is_object() || !e.contains("domain") || !e["domain"].is_string() || !e.contains("code") ||
      !e["code"].is_number_integer() || !e.contains("description") ||
      !e["description"].is_string()) {
    return MakeError(kInternalFailure, "service manager: malformed error reply");
  }
  ServiceError out;
  out.domain = e["domain"].get<std::string>();
  out.code = e["code"].get<int64_t>();
  out.description = e["description"].get<std::string>();
  return out;
}

base::Json ToJson(const JobInfo& job) {
  base::Json doc = {{"label", job.label},     {"path", job.path},
                    {"program", job.program}, {"running", job.running},
                    {"pid", job.pid},         {"spawn_failed", job.spawn_failed}};
  base::SetOptional(doc, "last_exit_code", job.last_exit_code);
  base::SetOptional(doc, "last_signal", job.last_signal);
  return doc;
}

std::optional<JobInfo> JobFromJson(const base::Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  JobInfo job;
  try {
    job.label = doc.at("label").get<std::string>();
    job.path = doc.at("path").get<std::string>();
    job.program = doc.at("program").get<std::string>();
    job.running = doc.at("running").get<bool>();
    job.pid = doc.at("pid").get<int64_t>();
    job.spawn_failed = doc.at("spawn_failed").get<bool>();
    if (doc.contains("last_exit_code")) job.last_exit_code = doc["last_exit_code"].get<int64_t>();
    if (doc.contains("last_signal")) job.last_signal = doc["last_signal"].get<int64_t>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return job;
}

}  // namespace mesh::servicemgr
