#include "sync/cmd/zuri/cli.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "sync/internal/ctl/client.h"
#include "sync/internal/ctl/cliutil.h"
#include "sync/internal/ctl/version.h"

namespace velbrook::zuri {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using ctl::Err;
using ctl::Out;

constexpr int kOffline = 75;
constexpr base::Duration kRunTimeout = 600s;

int Usage() {
  Err(UsageText());
  return 2;
}

ctl::Client DaemonClient() { return ctl::Client(ctl::DefaultSocketPath()); }

ctl::Request Op(std::string op) {
  ctl::Request r;
  r.Op = std::move(op);
  return r;
}

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// This daemon is the laptop's, or there is no daemon and this is no remote session.
bool isDisplayMachine() {
  auto resp = DaemonClient().Call(Op("zuri-status"), 2s);
  if (!resp.ok()) return !EnvSet("SSH_CONNECTION");
  try {
    auto data = nlohmann::json::parse(resp->Data);
    return data.at("self").at("role") == "zuri";
  } catch (const std::exception&) {
    return false;
  }
}

int RunLocal(const std::string& program, const Args& args) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.in = cmd.out = cmd.err = base::Stdio::kInherit;
  auto proc = base::Process::Start(cmd);
  if (!proc.ok()) {
    Err(fmt::format("zuri: {}\n", proc.error().message()));
    return 1;
  }
  auto status = (*proc)->Wait(base::Context::Background());
  if (!status.ok()) {
    Err(fmt::format("zuri: {}\n", status.error().message()));
    return 1;
  }
  return status->signal != 0 ? 255 : status->code;
}

// Standard input is forwarded unless it is a terminal or another character device.
std::shared_ptr<ctl::Input> ForwardedStdin() {
  struct stat st {};
  if (::fstat(0, &st) != 0 || S_ISCHR(st.st_mode)) return nullptr;
  return ctl::FdInput(0);
}

int Run(const Args& args) {
  if (args.empty()) return Usage();
  Args rest(args.begin() + 1, args.end());
  for (std::string& a : rest) {
    if (!fileLike(a)) continue;
    if (std::string abs = ctl::AbsPath(a); !abs.empty()) a = abs;
  }
  const char* local = std::getenv("ZURI_LOCAL");
  if ((local && std::string_view(local) == "1") || isDisplayMachine()) {
    return RunLocal(args[0], rest);
  }
  Args argv = rest;
  argv.insert(argv.begin(), args[0]);
  auto ev = DaemonClient().Exec(argv, ctl::WorkingDir(), ForwardedStdin(), Out, Err, kRunTimeout);
  if (!ev.ok()) {
    Err(fmt::format("zuri: sync daemon not running here: {}\n", ev.error().message()));
    return 1;
  }
  if (ev->Result == "ok") {
    if (!ev->Warning.empty()) Err(fmt::format("zuri: warning: {}\n", ev->Warning));
    if (!ev->Error.empty()) Err(fmt::format("zuri: {}\n", ev->Error));
    return static_cast<int>(ev->ExitCode);
  }
  if (ev->Result == "offline") {
    Err(fmt::format("zuri: {}\n", ev->Message));
    return kOffline;
  }
  Err(fmt::format("zuri: {} {}\n", ev->Result, ev->Error));
  return 1;
}

int Status() {
  auto resp = DaemonClient().Call(Op("zuri-status"), 5s);
  if (!resp.ok()) {
    Err(fmt::format("zuri: sync daemon not running here: {}\n", resp.error().message()));
    return 1;
  }
  Out(ctl::IndentedData(resp->Data));
  return 0;
}

int Where(const Args& args) {
  if (args.empty()) return Usage();
  ctl::Request req = Op("where");
  req.Path = ctl::AbsPath(args[0]);
  auto resp = DaemonClient().Call(req, 5s);
  if (!resp.ok()) {
    Err(fmt::format("zuri: {}\n", resp.error().message()));
    return 1;
  }
  Out(ctl::IndentedData(resp->Data));
  return 0;
}

std::optional<int64_t> Decimal(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The forward reply's data.
struct ForwardReply {
  std::string result, message, local, peer;
  bool stopped = false;
};

base::Result<ForwardReply> DecodeForward(const std::string& data) {
  ForwardReply f;
  if (data.empty() || data == "null") return f;
  try {
    auto j = nlohmann::json::parse(data);
    auto str = [&](const char* key) {
      return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
    };
    f.result = str("result");
    f.message = str("message");
    f.local = str("local");
    f.peer = str("peer");
    f.stopped = j.contains("stopped") && j["stopped"].is_boolean() && j["stopped"].get<bool>();
  } catch (const std::exception& e) {
    return base::Errorf("forward reply: {}", e.what());
  }
  return f;
}

int Forward(const Args& args) {
  if (args.empty()) return Usage();
  const std::string& word = args[0];
  if (word == "list") {
    auto resp = DaemonClient().Call(Op("forward-list"), 5s);
    if (!resp.ok()) {
      Err(fmt::format("zuri: {}\n", resp.error().message()));
      return 1;
    }
    Out(ctl::IndentedData(resp->Data));
    return 0;
  }
  if (word != "start" && word != "stop") return Usage();
  if (args.size() < 2) return Usage();
  auto port = Decimal(args[1]);
  if (!port || *port < 1 || *port > 65535) {
    Err(fmt::format("zuri: bad port {}\n", args[1]));
    return 2;
  }
  int64_t local_port = 0;
  for (size_t i = 2; i + 1 < args.size(); ++i) {
    if (args[i] == "--local") local_port = Decimal(args[i + 1]).value_or(0);
  }
  ctl::Request req = Op("forward-" + word);
  req.Port = static_cast<uint32_t>(*port);
  req.LocalPort = local_port;
  auto resp = DaemonClient().Call(req, 10s);
  if (!resp.ok()) {
    Err(fmt::format("zuri: sync daemon not running here: {}\n", resp.error().message()));
    return 1;
  }
  if (!resp->OK) {
    Err(fmt::format("zuri: {}\n", resp->Error));
    return 1;
  }
  auto fr = DecodeForward(resp->Data);
  if (!fr.ok()) {
    Err(fmt::format("zuri: {}\n", fr.error().message()));
    return 1;
  }
  if (fr->result == "offline") {
    Err(fmt::format("zuri: {}\n", fr->message));
    return kOffline;
  }
  if (word == "start") {
    Out(fmt::format("forwarding {} here to {}'s 127.0.0.1:{} (stop with: zuri forward stop {})\n",
                    fr->local, fr->peer, *port, *port));
  } else if (fr->stopped) {
    Out(fmt::format("stopped forward of port {}\n", *port));
  } else {
    Out(fmt::format("no forward for port {}\n", *port));
  }
  return 0;
}

}  // namespace

bool fileLike(const std::string& arg) {
  if (arg.empty()) return false;
  struct stat st {};
  if (::stat(arg.c_str(), &st) == 0) return true;
  return arg[0] == '/' || arg[0] == '.' || arg[0] == '~';
}

std::string UsageText() {
  return "usage: zuri <command>\n"
         "  run <cmd> [args...]   run an allowlisted command on the laptop (open, pbcopy, "
         "pbpaste, say, osascript, devicectl, xcrun simctl)\n"
         "  status                is the laptop reachable, what can it run, does it have a "
         "display\n"
         "  where <path>          is this path synced, present here, agreed with the laptop\n"
         "  forward start <port> [--local N]   reach the laptop's 127.0.0.1:<port> at "
         "127.0.0.1:<port> here (until stopped)\n"
         "  forward stop <port>   end a forward\n"
         "  forward list          active forwards\n"
         "Environment: VELBROOK_SYNC_SOCKET overrides the daemon socket. ZURI_LOCAL=1 forces "
         "local execution.\n";
}

int Main(const Args& argv) {
  if (argv.empty()) return Usage();
  const std::string& cmd = argv[0];
  Args args(argv.begin() + 1, argv.end());
  if (cmd == "--version" || cmd == "version") {
    Out(std::string(ctl::kVersion) + "\n");
    return 0;
  }
  if (cmd == "run") return Run(args);
  if (cmd == "status") return Status();
  if (cmd == "where") return Where(args);
  if (cmd == "forward") return Forward(args);
  return Usage();
}

}  // namespace velbrook::zuri
