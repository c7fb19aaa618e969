#include "sync/internal/ctl/records.h"

#include <optional>

#include "base/json.h"
#include "sync/internal/ctl/rawjson.h"

namespace velbrook::ctl {
namespace {

using base::Json;

template <typename T>
void Put(Json& obj, const char* key, const T& value) {
  if (value != T{}) obj[key] = value;
}

void PutBytes(Json& obj, const char* key, const std::string& bytes) {
  if (!bytes.empty()) obj[key] = base::JsonBytes(bytes);
}

// Reads obj[key] into *out when present and not null.
template <typename T>
base::Error Get(const Json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Error();
  auto value = base::JsonAs<T>(*it);
  if (!value.ok()) return base::Wrapf(value.error(), "key {}", key);
  *out = std::move(value).value();
  return base::Error();
}

base::Error GetBytes(const Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Error();
  auto value = base::BytesFromJson(*it);
  if (!value.ok()) return base::Wrapf(value.error(), "key {}", key);
  *out = std::move(value).value();
  return base::Error();
}

base::Result<Json> ParseObject(std::string_view line) {
  VB_ASSIGN_OR_RETURN(Json j, base::ParseJson(line));
  if (!j.is_object()) return base::Errorf("json: expected an object, got {}", j.type_name());
  return j;
}

}  // namespace

std::string Encode(const Request& r) {
  Json j = Json::object();
  j["op"] = r.Op;
  Put(j, "root", r.Root);
  Put(j, "path", r.Path);
  if (!r.Paths.empty()) j["paths"] = r.Paths;
  Put(j, "kind", r.Kind);
  Put(j, "timeout_ms", r.TimeoutMS);
  Put(j, "id", r.ID);
  Put(j, "choice", r.Choice);
  if (!r.Argv.empty()) j["argv"] = r.Argv;
  Put(j, "cwd", r.Cwd);
  PutBytes(j, "stdin", r.Stdin);
  Put(j, "eof", r.Eof);
  Put(j, "peer", r.Peer);
  Put(j, "port", r.Port);
  Put(j, "local_port", r.LocalPort);
  return base::WriteJson(j);
}

std::string Encode(const Response& r) {
  Json j = Json::object();
  j["ok"] = r.OK;
  Put(j, "error", r.Error);
  Put(j, "result", r.Result);
  Put(j, "lag", r.Lag);
  std::string text = base::WriteJson(j);
  if (r.Data.empty()) return text;
  // "data" is the last key: splice the compacted raw text in before the closing brace.
  auto data = CompactJson(r.Data);
  if (!data.ok()) return text;
  text.pop_back();
  text += ",\"data\":";
  text += *data;
  text += '}';
  return text;
}

std::string Encode(const ExecEvent& e) {
  Json j = Json::object();
  j["event"] = e.Event;
  Put(j, "stream", e.Stream);
  PutBytes(j, "data", e.Data);
  Put(j, "result", e.Result);
  Put(j, "message", e.Message);
  Put(j, "warning", e.Warning);
  Put(j, "peer", e.Peer);
  Put(j, "exit_code", e.ExitCode);
  Put(j, "error", e.Error);
  return base::WriteJson(j);
}

base::Result<Request> DecodeRequest(std::string_view line) {
  VB_ASSIGN_OR_RETURN(Json j, ParseObject(line));
  Request r;
  VB_RETURN_IF_ERROR(Get(j, "op", &r.Op));
  VB_RETURN_IF_ERROR(Get(j, "root", &r.Root));
  VB_RETURN_IF_ERROR(Get(j, "path", &r.Path));
  VB_RETURN_IF_ERROR(Get(j, "paths", &r.Paths));
  VB_RETURN_IF_ERROR(Get(j, "kind", &r.Kind));
  VB_RETURN_IF_ERROR(Get(j, "timeout_ms", &r.TimeoutMS));
  VB_RETURN_IF_ERROR(Get(j, "id", &r.ID));
  VB_RETURN_IF_ERROR(Get(j, "choice", &r.Choice));
  VB_RETURN_IF_ERROR(Get(j, "argv", &r.Argv));
  VB_RETURN_IF_ERROR(Get(j, "cwd", &r.Cwd));
  VB_RETURN_IF_ERROR(GetBytes(j, "stdin", &r.Stdin));
  VB_RETURN_IF_ERROR(Get(j, "eof", &r.Eof));
  VB_RETURN_IF_ERROR(Get(j, "peer", &r.Peer));
  VB_RETURN_IF_ERROR(Get(j, "port", &r.Port));
  VB_RETURN_IF_ERROR(Get(j, "local_port", &r.LocalPort));
  return r;
}

base::Result<Response> DecodeResponse(std::string_view line) {
  VB_ASSIGN_OR_RETURN(Json j, ParseObject(line));
  Response r;
  VB_RETURN_IF_ERROR(Get(j, "ok", &r.OK));
  VB_RETURN_IF_ERROR(Get(j, "error", &r.Error));
  VB_RETURN_IF_ERROR(Get(j, "result", &r.Result));
  VB_RETURN_IF_ERROR(Get(j, "lag", &r.Lag));
  // The parsed form would lose member order and number text; keep the raw bytes.
  VB_ASSIGN_OR_RETURN(std::optional<std::string_view> data, RawMember(line, "data"));
  if (data) r.Data = std::string(*data);
  return r;
}

base::Result<ExecEvent> DecodeExecEvent(std::string_view line) {
  VB_ASSIGN_OR_RETURN(Json j, ParseObject(line));
  ExecEvent e;
  VB_RETURN_IF_ERROR(Get(j, "event", &e.Event));
  VB_RETURN_IF_ERROR(Get(j, "stream", &e.Stream));
  VB_RETURN_IF_ERROR(GetBytes(j, "data", &e.Data));
  VB_RETURN_IF_ERROR(Get(j, "result", &e.Result));
  VB_RETURN_IF_ERROR(Get(j, "message", &e.Message));
  VB_RETURN_IF_ERROR(Get(j, "warning", &e.Warning));
  VB_RETURN_IF_ERROR(Get(j, "peer", &e.Peer));
  VB_RETURN_IF_ERROR(Get(j, "exit_code", &e.ExitCode));
  VB_RETURN_IF_ERROR(Get(j, "error", &e.Error));
  return e;
}

}  // namespace velbrook::ctl
