// A scripted stand-in for the helper on the helper socket, for the tests of its clients:
//
//   mesh_scripted_service <socket> <journal> [<scenario.json>]
//
// Started without arguments as a service manager's job (VELBROOK_SERVICE_LISTEN_FD=3), it
// serves the socket handed over, with "scripted-scenario.json" and "scripted-journal.jsonl"
// in its bundle's Resources folder.
// It listens like the helper (lock, mode 0666, the same admission of clients) and
// answers the helper's protocol as the scenario says. Run it under setpriv to make it a
// listener of another uid. Scenario members, all optional:
//   "identifier", "team": what the hello announces (default: the helper's)
//   "selectors": the selector list the hello announces (default: the helper's protocol)
//   "no_hello": true: accept connections and never send the hello
//   "methods": {"<selector>": {
//       "reply": text or null: the answer (default "corvane-helper 0.21 (tailscaled
//                1.102.2)" for the version, "{}" for provenance, none otherwise)
//       "repeat": N: the reply text N times over
//       "echo": true: the answer is the call's arguments as a compact JSON list
//       "delay_ms": N: answer that much later, from another thread
//       "hold": N: keep answers back until N calls of the selector wait, then answer
//                them newest first
//       "die": true: exit with status 3 as the call arrives}}
// The journal gets one JSON line per event: {"event":"listening"}, {"event":"accept",
// "pid":N}, {"event":"call","method":"…","args":[…]} and {"event":"refused","why":"…"}.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/net.h"
#include "mesh/shared/daemon_protocol.h"

namespace {

using base::Json;

std::string journal_path;
std::mutex journal_mu;

void Journal(const Json& event) {
  std::string line = base::WriteJson(event) + "\n";
  std::lock_guard lock(journal_mu);
  int fd = ::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string Text(const Json& doc, const char* key, std::string fallback) {
  return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : fallback;
}

class Script {
 public:
  explicit Script(Json doc) : doc_(std::move(doc)) {}

  void Handle(mesh::xpc::Call call, const std::string& selector) {
    Journal({{"event", "call"}, {"method", selector}, {"args", call.args}});
    Json spec = Json::object();
    if (doc_.contains("methods") && doc_["methods"].contains(selector)) {
      spec = doc_["methods"][selector];
    }
    if (spec.value("die", false)) ::_exit(3);
    std::optional<std::string> reply = Default(selector);
    if (spec.contains("reply")) {
      reply = spec["reply"].is_string() ? std::optional(spec["reply"].get<std::string>())
                                        : std::nullopt;
    }
    if (reply && spec.contains("repeat")) {
      std::string one = *reply;
      reply->clear();
      for (int i = 0; i < spec["repeat"].get<int>(); ++i) *reply += one;
    }
    if (spec.value("echo", false)) reply = base::WriteJson(Json(call.args));
    if (int hold = spec.value("hold", 0); hold > 0) {
      std::vector<std::pair<mesh::xpc::Reply, std::optional<std::string>>> ready;
      {
        std::lock_guard lock(mu_);
        auto& waiting = held_[selector];
        waiting.emplace_back(call.reply, reply);
        if (static_cast<int>(waiting.size()) < hold) return;
        ready.swap(waiting);
      }
      for (auto it = ready.rbegin(); it != ready.rend(); ++it) it->first(it->second);
      return;
    }
    if (int delay = spec.value("delay_ms", 0); delay > 0) {
      std::thread([r = call.reply, reply, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        r(reply);
      }).detach();
      return;
    }
    call.reply(reply);
  }

 private:
  static std::optional<std::string> Default(const std::string& selector) {
    if (selector == "versionWithReply:") return "corvane-helper 0.21 (tailscaled 1.102.2)";
    if (selector == "provenanceWithReply:") return "{}";
    return std::nullopt;
  }

  const Json doc_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::pair<mesh::xpc::Reply, std::optional<std::string>>>> held_;
};

// Accepts and keeps every connection open without a word.
int Mute(const std::string& socket) {
  auto fd = base::ListenUnixFd(socket, 0666);
  if (!fd.ok()) {
    std::fprintf(stderr, "%s\n", fd.error().message().c_str());
    return 1;
  }
  Journal({{"event", "listening"}});
  std::vector<int> open;
  for (;;) {
    int c = ::accept4(*fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    Journal({{"event", "accept"}});
    open.push_back(c);
  }
}

}  // namespace

// The arguments of a job started from a bundle: <exe>/../Resources for the files.
std::vector<std::string> JobArguments() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe(self, n > 0 ? static_cast<size_t>(n) : 0);
  std::string resources = exe.substr(0, exe.rfind('/')) + "/../Resources/";
  return {exe, "-", resources + "scripted-journal.jsonl", resources + "scripted-scenario.json"};
}

int main(int argc, char** argv) {
  std::vector<std::string> job;
  if (argc == 1 && std::getenv(mesh::xpc::kListenFdVariable) != nullptr) {
    job = JobArguments();
    static std::vector<char*> pointers;
    for (auto& a : job) pointers.push_back(a.data());
    argc = static_cast<int>(job.size());
    argv = pointers.data();
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <socket> <journal> [<scenario.json>]\n", argv[0]);
    return 64;
  }
  ::signal(SIGPIPE, SIG_IGN);
  journal_path = argv[2];
  Json doc = Json::object();
  if (argc > 3) {
    auto text = base::ReadFile(argv[3]);
    auto parsed = text.ok() ? base::ParseJson(*text) : base::Result<Json>(text.error());
    if (!parsed.ok() || !parsed->is_object()) {
      std::fprintf(stderr, "bad scenario %s\n", argv[3]);
      return 64;
    }
    doc = std::move(*parsed);
  }
  if (doc.value("no_hello", false)) return Mute(argv[1]);

  mesh::xpc::ServerOptions opts;
  opts.socket_path = argv[1];
  opts.self = {Text(doc, "identifier", mesh::kHelperIdentifier), Text(doc, "team", mesh::kTeam)};
  opts.protocol = doc.contains("selectors") ? doc["selectors"].get<mesh::xpc::Protocol>()
                                            : mesh::kCorvaneDaemonProtocol;
  opts.requirement = {mesh::kTeam, {mesh::kAppIdentifier, mesh::kCtlIdentifier}};
  opts.log = [](std::string_view why) { Journal({{"event", "refused"}, {"why", why}}); };
  opts.admitted = [](const mesh::xpc::Peer& peer) {
    Journal({{"event", "accept"}, {"pid", peer.pid}});
  };
  const mesh::xpc::Protocol protocol = opts.protocol;
  Script script(doc);
  auto server = mesh::xpc::Server::Listen(std::move(opts), [&](mesh::xpc::Call call) {
    std::string selector = protocol[static_cast<size_t>(call.method)];
    script.Handle(std::move(call), selector);
  });
  if (!server.ok()) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  Journal({{"event", "listening"}});
  (*server)->Serve();
  return 0;
}
