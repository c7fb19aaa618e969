#include "sync/cmd/velbrook-sync/cli.h"

#include <sys/auxv.h>

#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/options.h"
#include "sync/cmd/velbrook-sync/bench.h"
#include "sync/internal/ctl/client.h"
#include "sync/internal/ctl/cliutil.h"
#include "sync/internal/ctl/version.h"
#include "sync/internal/hooks/hooks.h"

namespace velbrook::synccli {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using ctl::Err;
using ctl::Out;

int Usage() {
  Err(UsageText());
  return 2;
}

ctl::Request Op(std::string op) {
  ctl::Request r;
  r.Op = std::move(op);
  return r;
}

// The common reply handling: a failed call or "ok" false prints the error and gives 1.
std::optional<ctl::Response> Ask(const ctl::Request& req, base::Duration timeout, int* status) {
  auto resp = ctl::Client(ctl::DefaultSocketPath()).Call(req, timeout);
  if (!resp.ok()) {
    Err(fmt::format("velbrook-sync: {}\n", resp.error().message()));
    *status = 1;
    return std::nullopt;
  }
  if (!resp->OK) {
    Err(fmt::format("velbrook-sync: {}\n", resp->Error));
    *status = 1;
    return std::nullopt;
  }
  *status = 0;
  return std::move(resp).value();
}

enum class Print { kNothing, kIndented, kAsReceived, kResolved };

int Simple(const ctl::Request& req, base::Duration timeout, Print print) {
  int status = 0;
  auto resp = Ask(req, timeout, &status);
  if (!resp) return status;
  switch (print) {
    case Print::kIndented:
      Out(ctl::IndentedData(resp->Data));
      break;
    case Print::kAsReceived:
      Out(resp->Data + "\n");
      break;
    case Print::kResolved:
      Out("resolved\n");
      break;
    case Print::kNothing:
      break;
  }
  return 0;
}

int Barrier(const Args& args) {
  base::FlagSet flags("barrier");
  std::string kind, root;
  std::chrono::nanoseconds timeout{};
  flags.String(&kind, "kind", "settle", "flush | settle | path");
  flags.Duration(&timeout, "timeout", 300ms, "max wait");
  flags.String(&root, "root", "", "root id (else resolved from path or cwd)");
  if (auto code = ctl::ParseOptions(flags, args)) return *code;

  ctl::Request req = Op("barrier");
  req.Kind = kind;
  req.Root = root;
  if (!flags.Args().empty()) {
    req.Path = ctl::AbsPath(flags.Args()[0]);
  } else if (root.empty()) {
    req.Path = ctl::WorkingDir();
  }
  req.TimeoutMS = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  auto resp = ctl::Client(ctl::DefaultSocketPath()).Call(req, timeout);
  if (!resp.ok()) return 0;  // no daemon: the caller must not wait or fail
  if (!resp->OK) {
    Err(fmt::format("velbrook-sync: {}\n", resp->Error));
    return 1;
  }
  if (resp->Result != "ok") {
    Err(fmt::format("velbrook-sync: barrier {} (lag {})\n", resp->Result, resp->Lag));
  }
  return 0;
}

int Nudge(const Args& args) {
  ctl::Request req = Op("nudge");
  for (const auto& a : args) req.Paths.push_back(ctl::AbsPath(a));
  (void)ctl::Client(ctl::DefaultSocketPath()).Call(req, 1s);
  return 0;
}

int Resolve(const Args& args) {
  if (args.size() < 2) return Usage();
  ctl::Request req = Op("resolve");
  const std::string& id = args[0];
  int64_t v = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  req.ID = (ec == std::errc() && end == id.data() + id.size()) ? v : 0;
  req.Choice = args[1];
  return Simple(req, 10s, Print::kResolved);
}

int WithRootOption(const std::string& command, const Args& args, base::Duration timeout,
                   Print print) {
  base::FlagSet flags(command);
  std::string root;
  flags.String(&root, "root", "", "root id");
  if (auto code = ctl::ParseOptions(flags, args)) return *code;
  ctl::Request req = Op(command);
  req.Root = root;
  return Simple(req, timeout, print);
}

// The root whose path is the working directory or one of its parents; the last match
// of the status list wins. A root only matches on a whole path component.
base::Result<std::string> RootOfWorkingDir() {
  int status = 0;
  auto resp = Ask(Op("status"), 2s, &status);
  if (!resp) return base::Error::New("status");
  std::string cwd = ctl::WorkingDir();
  std::string found;
  try {
    auto data = nlohmann::json::parse(resp->Data);
    if (data.is_object() && data.contains("roots") && data["roots"].is_array()) {
      for (const auto& r : data["roots"]) {
        if (!r.is_object()) continue;
        std::string path = r.value("path", "");
        if (path.empty()) continue;
        bool under = cwd == path || (cwd.compare(0, path.size(), path) == 0 &&
                                     (path.back() == '/' || cwd[path.size()] == '/'));
        if (under) found = r.value("id", "");
      }
    }
  } catch (const std::exception&) {
    // Unreadable data matches no root; the daemon then answers for the empty root.
  }
  return found;
}

int DeleteGuard(const std::string& command, const Args& args) {
  base::FlagSet flags(command);
  std::string root;
  flags.String(&root, "root", "", "root id");
  if (auto code = ctl::ParseOptions(flags, args)) return *code;
  if (root.empty()) {
    auto found = RootOfWorkingDir();
    if (!found.ok()) return 1;
    root = *found;
  }
  ctl::Request req = Op(command);
  req.Root = root;
  return Simple(req, 30s, Print::kAsReceived);
}

// The path this program was started with, made absolute against the start directory;
// symbolic links stay as they are.
std::string ClientPath() {
  std::string path;
  if (const char* p = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); p) path = p;
  if (path.empty() || path[0] == '/') return path;
  if (path.rfind("./", 0) == 0) path.erase(0, 2);
  return ctl::WorkingDir() + "/" + path;
}

int InstallHooks(const Args& args) {
  base::FlagSet flags("install-hooks");
  std::vector<std::string> files;
  flags.StringList(&files, "claude-settings",
                   "Claude settings.json to merge hooks into (repeatable; default "
                   "~/.claude/settings.json)");
  if (auto code = ctl::ParseOptions(flags, args)) return *code;
  std::string home = ctl::HomeDir();
  auto join = [&](const std::string& rest) { return home.empty() ? rest : home + "/" + rest; };
  if (files.empty()) files.push_back(join(".claude/settings.json"));
  std::string velbrook = join(".velbrook");
  if (base::Error e = hooks::Install(velbrook, ClientPath(), files)) {
    Err(fmt::format("velbrook-sync: {}\n", e.message()));
    return 1;
  }
  Out(fmt::format("hooks installed under {}/hooks; shell snippet: source {}/hooks/{}\n", velbrook,
                  velbrook, hooks::kSnippetName));
  return 0;
}

}  // namespace

std::string UsageText() {
  return "usage: velbrook-sync <command> [args]\n"
         "  status                          daemon status (JSON)\n"
         "  metrics                         counters (JSON)\n"
         "  barrier [--kind flush|settle|path] [--timeout 300ms] [--root ID] [path]\n"
         "  nudge <abs-path>...             process paths now\n"
         "  conflicts                       list open conflicts (JSON)\n"
         "  resolve <id> <a|b>              keep ours (a) or take theirs (b)\n"
         "  rescan [abs-path]               targeted rescan\n"
         "  bench latency --dir D --count N  measure propagation (writer) / --observe\n"
         "  install-hooks [--claude-settings F]...  install Claude Code hooks + shell snippet "
         "under ~/.velbrook/hooks\n"
         "  held-deletes | release-deletes | discard-deletes [--root ID]  mass-delete guard "
         "controls\n"
         "  fetch <path>                    hydrate a stub (or its whole bundle) from the hub\n"
         "  stubs [--root ID]               list entries known here but not on disk\n"
         "  stale-locks                     repositories with git lock files left by a process "
         "that died\n"
         "Environment: VELBROOK_SYNC_SOCKET overrides the socket path.\n";
}

int Main(const Args& argv) {
  if (argv.empty()) return Usage();
  const std::string& cmd = argv[0];
  Args args(argv.begin() + 1, argv.end());
  if (cmd == "--version" || cmd == "version") {
    Out(std::string(ctl::kVersion) + "\n");
    return 0;
  }
  if (cmd == "status" || cmd == "metrics" || cmd == "conflicts") {
    return Simple(Op(cmd), 2s, Print::kIndented);
  }
  if (cmd == "stale-locks") return Simple(Op(cmd), 10s, Print::kIndented);
  if (cmd == "barrier") return Barrier(args);
  if (cmd == "nudge") return Nudge(args);
  if (cmd == "resolve") return Resolve(args);
  if (cmd == "rescan") {
    ctl::Request req = Op("rescan");
    req.Path = args.empty() ? ctl::WorkingDir() : ctl::AbsPath(args[0]);
    return Simple(req, 2s, Print::kNothing);
  }
  if (cmd == "fetch") {
    if (args.empty()) return Usage();
    ctl::Request req = Op("hydrate");
    req.Path = ctl::AbsPath(args[0]);
    return Simple(req, 10s, Print::kAsReceived);
  }
  if (cmd == "stubs") return WithRootOption("stubs", args, 10s, Print::kIndented);
  if (cmd == "held-deletes" || cmd == "release-deletes" || cmd == "discard-deletes") {
    return DeleteGuard(cmd, args);
  }
  if (cmd == "install-hooks") return InstallHooks(args);
  if (cmd == "bench") return Bench(args, UsageText());
  return Usage();
}

}  // namespace velbrook::synccli
