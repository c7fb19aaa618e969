// Stand-in for the engine daemon: takes exactly the helper's four arguments, listens on
// the socket and serves the local API over HTTP/1.1 (one request per connection), plus
// the private "/stub/cli" through which the stand-in tool gets its scripted output.
//
// Scenario "daemon": {"no_socket": true} never listens; {"hold_until": <file>} listens
// only once the file exists; {"ignore_term": true} ignores SIGTERM. "cli": {<command>:
// {"stdout","stderr","exit"}} scripts the tool; "api": {"serve-config-get" or
// "serve-config-post": <status>} forces an HTTP status.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mesh/helper/tests/stub_common.h"

namespace {

std::mutex mu;
std::string serve_config;  // empty: none stored
int serve_generation = 0;
base::Json prefs = {{"WantRunning", false}, {"Persist", {{"UserProfile", {{"ID", "u1"}}}}}};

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

std::string ETag() { return "\"sc-" + std::to_string(serve_generation) + "\""; }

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

bool ReadRequest(int fd, Request& r) {
  std::string data;
  char buf[65536];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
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
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    r.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void Respond(int fd, int status, const std::string& body, const std::string& extra = "") {
  std::string resp =
      "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n" + extra + "Connection: close\r\n\r\n" + body;
  size_t at = 0;
  while (at < resp.size()) {
    ssize_t n = ::send(fd, resp.data() + at, resp.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

base::Json CliOutput(const base::Json& scenario, const std::vector<std::string>& args) {
  const std::string& cmd = args.at(0);
  base::Json out = {{"stdout", ""}, {"stderr", ""}, {"exit", 0}};
  if (cmd == "status") out["stdout"] = stub::DefaultStatus();
  if (cmd == "serve") out["stdout"] = "{}\n";
  if (scenario.contains("cli") && scenario["cli"].contains(cmd)) {
    for (const auto& [k, v] : scenario["cli"][cmd].items()) out[k] = v;
  }
  return out;
}

void Serve(int fd) {
  Request r;
  if (!ReadRequest(fd, r)) return;
  base::Json scenario = stub::Scenario();
  stub::Journal({{"event", "api"}, {"method", r.method}, {"path", r.path}});
  base::Json api = scenario.value("api", base::Json::object());
  std::lock_guard lock(mu);
  if (r.path == "/stub/cli" && r.method == "POST") {
    auto doc = base::ParseJson(r.body);
    if (!doc.ok() || !(*doc)["args"].is_array() || (*doc)["args"].empty()) {
      return Respond(fd, 400, "{}");
    }
    return Respond(fd, 200, base::WriteJson(CliOutput(scenario, (*doc)["args"])));
  }
  const std::string api_prefix = "/localapi/v0/";
  std::string path = r.path.starts_with(api_prefix) ? r.path.substr(api_prefix.size()) : "";
  if (path == "serve-config" && r.method == "GET") {
    int forced = api.value("serve-config-get", 0);
    if (forced != 0) return Respond(fd, forced, "{\"error\":\"scripted\"}");
    return Respond(fd, 200, serve_config, "ETag: " + ETag() + "\r\n");
  }
  if (path == "serve-config" && r.method == "POST") {
    int forced = api.value("serve-config-post", 0);
    if (forced != 0) return Respond(fd, forced, "{\"error\":\"scripted\"}");
    if (r.Header("If-Match") != ETag()) return Respond(fd, 412, "{\"error\":\"etag mismatch\"}");
    if (!base::ParseJson(r.body).ok()) return Respond(fd, 400, "{\"error\":\"bad config\"}");
    serve_config = r.body;
    ++serve_generation;
    return Respond(fd, 200, "");
  }
  if (path == "profiles/current" && r.method == "GET") {
    return Respond(
        fd, 200,
        base::WriteJson(base::Json{{"ID", "p1"},
                                   {"NetworkProfile", {{"MagicDNSName", "mesh.velbrook.test"}}}}));
  }
  if (path == "prefs" && r.method == "GET") return Respond(fd, 200, base::WriteJson(prefs));
  if (path == "start" && r.method == "POST") {
    auto doc = base::ParseJson(r.body);
    if (!doc.ok() || !(*doc)["UpdatePrefs"].is_object()) return Respond(fd, 400, "{}");
    for (const auto& [k, v] : (*doc)["UpdatePrefs"].items()) prefs[k] = v;
    return Respond(fd, 200, "");
  }
  Respond(fd, 404, "{\"error\":\"not found\"}");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  stub::Journal({{"event", "daemon-start"}, {"args", args}, {"pid", ::getpid()}});
  if (args.size() != 4 || !args[0].starts_with("--socket=") || !args[1].starts_with("--state=") ||
      !args[2].starts_with("--statedir=") || args[3] != "--port=0") {
    std::fprintf(stderr, "stub-tailscaled: unexpected command line\n");
    return 2;
  }
  base::Json daemon = stub::Scenario().value("daemon", base::Json::object());
  if (daemon.value("ignore_term", false)) ::signal(SIGTERM, SIG_IGN);
  if (daemon.value("no_socket", false)) {
    for (;;) ::pause();
  }
  std::string hold = daemon.value("hold_until", "");
  while (!hold.empty() && ::access(hold.c_str(), F_OK) != 0) ::usleep(20000);
  std::string socket = args[0].substr(9);
  ::unlink(socket.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socket.c_str(), sizeof sa.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    std::perror("stub-tailscaled: listen");
    return 1;
  }
  std::fprintf(stderr, "stub-tailscaled: listening on %s\n", socket.c_str());
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c] {
      Serve(c);
      ::close(c);
    }).detach();
  }
}
