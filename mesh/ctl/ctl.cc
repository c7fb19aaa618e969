#include "mesh/ctl/ctl.h"

#include <functional>
#include <map>

namespace mesh::ctl {

Reply statusJSON(DaemonClient& c) { return c.Call(Method::kStatus); }
Reply serveStatusJSON(DaemonClient& c) { return c.Call(Method::kServeStatus); }
Reply serveCapabilitiesJSON(DaemonClient& c) { return c.Call(Method::kServeCapabilities); }
Reply serveSnapshotJSON(DaemonClient& c) { return c.Call(Method::kServeSnapshot); }
Reply planServeJSON(DaemonClient& c, const std::string& rulesJSON) {
  return c.Call(Method::kPlanServe, {rulesJSON});
}
Reply configureServeJSON(DaemonClient& c, const std::string& rulesJSON,
                         const std::string& expectedETag, const std::string& expectedHash) {
  return c.Call(Method::kConfigureServe, {rulesJSON, expectedETag, expectedHash});
}
Reply configureServeLegacyJSON(DaemonClient& c, const std::string& rulesJSON) {
  return c.Call(Method::kConfigureServeLegacy, {rulesJSON});
}
base::Result<std::string> version(DaemonClient& c) { return c.CallText(Method::kVersion); }
base::Result<std::string> provenanceJSON(DaemonClient& c) {
  return c.CallText(Method::kProvenance);
}

namespace {

using Args = std::vector<std::string>;

struct Command {
  // The argument count with the command itself, and its message; 0: any count.
  size_t argc = 0;
  const char* count_message = nullptr;
  std::function<Reply(DaemonClient&, const Args&)> call;
};

Reply Present(base::Result<std::string> r) {
  if (!r.ok()) return r.error();
  return std::optional<std::string>(std::move(*r));
}

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"status", {0, nullptr, [](DaemonClient& c, const Args&) { return statusJSON(c); }}},
      {"serve-status",
       {0, nullptr, [](DaemonClient& c, const Args&) { return serveStatusJSON(c); }}},
      {"serve-capabilities",
       {0, nullptr, [](DaemonClient& c, const Args&) { return serveCapabilitiesJSON(c); }}},
      {"serve-snapshot",
       {0, nullptr, [](DaemonClient& c, const Args&) { return serveSnapshotJSON(c); }}},
      {"serve-plan",
       {2, "serve-plan requires one rules JSON argument",
        [](DaemonClient& c, const Args& a) { return planServeJSON(c, a[1]); }}},
      {"serve-apply",
       {4, "serve-apply requires rules JSON, expected ETag, and expected hash",
        [](DaemonClient& c, const Args& a) { return configureServeJSON(c, a[1], a[2], a[3]); }}},
      {"serve-set",
       {2, "serve-set requires one legacy rules JSON argument",
        [](DaemonClient& c, const Args& a) { return configureServeLegacyJSON(c, a[1]); }}},
      {"version", {0, nullptr, [](DaemonClient& c, const Args&) { return Present(version(c)); }}},
  };
  return commands;
}

}  // namespace

int Run(const std::vector<std::string>& args, DaemonClient& client, std::ostream& out,
        std::ostream& err) {
  if (args.empty()) {
    err << kUsage << "\n";
    return 1;
  }
  const std::string& name = args[0];
  Reply reply = base::Error::New("no call");
  if (name == "provenance") {
    auto running = version(client);
    if (running.ok() && *running != kExpectedHelperVersion) {
      err << "Running helper needs updating before provenance can be read\n";
      return 1;
    }
    reply = running.ok() ? Present(provenanceJSON(client)) : Reply(running.error());
  } else {
    auto it = Commands().find(name);
    if (it == Commands().end()) {
      err << "unknown command: " << name << "\n";
      return 1;
    }
    const Command& cmd = it->second;
    if (cmd.argc != 0 && args.size() != cmd.argc) {
      err << cmd.count_message << "\n";
      return 1;
    }
    reply = cmd.call(client, args);
  }
  if (!reply.ok()) {
    err << "error: " << reply.error().message() << "\n";
    return 1;
  }
  out << reply->value_or("") << "\n";
  return 0;
}

}  // namespace mesh::ctl
