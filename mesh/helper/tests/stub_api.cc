#include "mesh/helper/tests/stub_api.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "mesh/helper/tests/stub_common.h"

namespace stub {

namespace {

std::string Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 412:
      return "Precondition Failed";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
  }
  return "Status";
}

struct Request {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
};

bool ReadRequest(base::Conn& conn, Request& r) {
  std::string data;
  std::vector<char> buf(65536);
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    auto n = conn.Read(buf.data(), buf.size());
    if (!n.ok()) return false;
    data.append(buf.data(), *n);
  }
  std::string head = data.substr(0, head_end);
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return false;
  r.method = line.substr(0, sp1);
  r.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t at = eol == std::string::npos ? head.size() : eol + 2;
  while (at < head.size()) {
    size_t e = head.find("\r\n", at);
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(at, e - at);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      size_t v = h.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(h.substr(0, colon), v == std::string::npos ? "" : h.substr(v));
    }
    at = e + 2;
  }
  size_t length = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
  r.body = data.substr(head_end + 4);
  while (r.body.size() < length) {
    auto n = conn.Read(buf.data(), buf.size());
    if (!n.ok()) return false;
    r.body.append(buf.data(), *n);
  }
  return true;
}

void Respond(base::Conn& conn, int status, const std::string& body, const std::string& extra = "") {
  std::string resp =
      "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n" + extra + "Connection: close\r\n\r\n" + body;
  [[maybe_unused]] base::Error e = conn.WriteAll(resp);
}

// A scenario value as a body: a string as it stands, anything else as JSON.
std::string Body(const base::Json& value) {
  return value.is_string() ? value.get<std::string>() : base::WriteJson(value);
}

base::Json CliOutput(const base::Json& scenario, const std::vector<std::string>& args) {
  const std::string& cmd = args.at(0);
  base::Json out = {{"stdout", ""}, {"stderr", ""}, {"exit", 0}};
  if (cmd == "status") out["stdout"] = DefaultStatus();
  if (cmd == "serve") out["stdout"] = "{}\n";
  if (scenario.contains("cli") && scenario["cli"].contains(cmd)) {
    for (const auto& [k, v] : scenario["cli"][cmd].items()) out[k] = v;
  }
  return out;
}

// The zone of the node's DNS name in the status document the tool prints.
std::string NodeZone(const base::Json& scenario) {
  auto doc = base::ParseJson(CliOutput(scenario, {"status"})["stdout"].get<std::string>());
  if (!doc.ok() || !doc->is_object() || !(*doc)["Self"].is_object()) return "";
  std::string name = (*doc)["Self"].value("DNSName", "");
  while (name.ends_with(".")) name.pop_back();
  size_t dot = name.find('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

}  // namespace

base::Result<std::unique_ptr<LocalApi>> LocalApi::Listen(const std::string& socket,
                                                         std::string dir) {
  ::unlink(socket.c_str());
  VB_ASSIGN_OR_RETURN(auto listener, base::ListenUnix(socket));
  return std::unique_ptr<LocalApi>(new LocalApi(std::move(listener), std::move(dir)));
}

LocalApi::LocalApi(std::unique_ptr<base::Listener> listener, std::string dir)
    : dir_(std::move(dir)),
      listener_(std::move(listener)),
      prefs_({{"WantRunning", false}, {"Persist", {{"UserProfile", {{"ID", "u1"}}}}}}) {}

LocalApi::~LocalApi() {
  Close();
  conns_.Wait();
}

void LocalApi::Close() { listener_->Close(); }

void LocalApi::Serve() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c.ok()) return;
    std::shared_ptr<base::Conn> conn = std::move(*c);
    conns_.Go([this, conn] {
      conn->SetDeadline(base::Clock::now() + std::chrono::seconds(10));
      Handle(*conn);
      conn->Close();
    });
  }
}

void LocalApi::Handle(base::Conn& conn) {
  Request r;
  if (!ReadRequest(conn, r)) return;
  base::Json scenario = Scenario(dir_);
  base::Json event = {{"event", "api"}, {"method", r.method}, {"path", r.path}};
  if (r.path != "/stub/cli") {
    if (!r.body.empty()) event["body"] = r.body;
    if (std::string tag = r.Header("If-Match"); !tag.empty()) event["if_match"] = tag;
  }
  Journal(dir_, event);
  base::Json api = scenario.value("api", base::Json::object());
  std::lock_guard lock(mu_);
  std::string etag = "\"sc-" + std::to_string(serve_generation_) + "\"";
  if (r.path == "/stub/cli" && r.method == "POST") {
    auto doc = base::ParseJson(r.body);
    if (!doc.ok() || !(*doc)["args"].is_array() || (*doc)["args"].empty()) {
      return Respond(conn, 400, "{}");
    }
    base::Json out = CliOutput(scenario, (*doc)["args"]);
    const std::string cmd = (*doc)["args"][0].get<std::string>();
    if (out["exit"] == 0 && (cmd == "up" || cmd == "down")) prefs_["WantRunning"] = cmd == "up";
    return Respond(conn, 200, base::WriteJson(out));
  }
  const std::string api_prefix = "/localapi/v0/";
  std::string path = r.path.starts_with(api_prefix) ? r.path.substr(api_prefix.size()) : "";
  if (path == "serve-config" && r.method == "GET") {
    if (api.contains("serve-config-raw")) {
      const base::Json& raw = api["serve-config-raw"];
      auto bytes = raw.is_object() ? base::BytesFromJson(raw["base64"])
                                   : base::Result<std::string>(raw.get<std::string>());
      if (bytes.ok()) [[maybe_unused]]
        base::Error e = conn.WriteAll(*bytes);
      return;
    }
    int forced = api.value("serve-config-get", 0);
    if (forced != 0) return Respond(conn, forced, "{\"error\":\"scripted\"}");
    return Respond(conn, 200, serve_config_, "ETag: " + etag + "\r\n");
  }
  if (path == "serve-config" && r.method == "POST") {
    int forced = api.value("serve-config-post", 0);
    if (forced != 0) return Respond(conn, forced, "{\"error\":\"scripted\"}");
    if (r.Header("If-Match") != etag) return Respond(conn, 412, "{\"error\":\"etag mismatch\"}");
    if (!base::ParseJson(r.body).ok()) return Respond(conn, 400, "{\"error\":\"bad config\"}");
    if (api.value("serve-config-keep", true)) {
      serve_config_ = r.body;
      ++serve_generation_;
    }
    return Respond(conn, 200, "");
  }
  if (path == "profiles/current" && r.method == "GET") {
    const char* key = started_ ? "profile_after_start" : "profile";
    if (scenario.contains(key)) return Respond(conn, 200, Body(scenario[key]));
    // The engine's own behaviour: the saved profile names the node's zone, and a start
    // keeps the profile it had.
    base::Json before = scenario.value("profile", base::Json::object());
    std::string id = before.is_object() && before.contains("ID") && before["ID"].is_string()
                         ? before["ID"].get<std::string>()
                         : "p1";
    return Respond(conn, 200,
                   base::WriteJson(base::Json{
                       {"ID", id}, {"NetworkProfile", {{"MagicDNSName", NodeZone(scenario)}}}}));
  }
  if (path == "prefs" && r.method == "GET") {
    if (scenario.contains("prefs")) return Respond(conn, 200, Body(scenario["prefs"]));
    return Respond(conn, 200, base::WriteJson(prefs_));
  }
  if (path == "start" && r.method == "POST") {
    int forced = api.value("start", 0);
    if (forced != 0) return Respond(conn, forced, "{\"error\":\"scripted\"}");
    auto doc = base::ParseJson(r.body);
    if (!doc.ok() || !(*doc)["UpdatePrefs"].is_object()) return Respond(conn, 400, "{}");
    for (const auto& [k, v] : (*doc)["UpdatePrefs"].items()) prefs_[k] = v;
    started_ = true;
    return Respond(conn, 200, "");
  }
  Respond(conn, 404, "{\"error\":\"not found\"}");
}

}  // namespace stub
