#include "tunneld/tunneld.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/net.h"
#include "base/options.h"
#include "tunneld/forward.h"
#include "tunneld/forwards.h"
#include "tunneld/http/http.h"
#include "tunneld/localapi.h"
#include "tunneld/meshnode/addr.h"
#include "tunneld/meshnode/interface_node.h"
#include "tunneld/peer.h"
#include "tunneld/turnrelay/turnmode.h"
#include "tunneld/turnrelay/turnrelay.h"
#include "tunneld/voicetest.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kProxyPort = 18080;
constexpr uint16_t kRelayPorts[] = {7880, 7881};
constexpr uint16_t kTURNPort = 3478;
constexpr auto kUpTimeout = 300s;

}  // namespace

namespace {

// What runServe started, stopped again when it returns with an error.
struct Services {
  std::unique_ptr<meshnode::MeshNode> node;
  std::unique_ptr<localAPI> api;
  std::unique_ptr<forwardManager> forwards;  // destroyed after the threads that use it end
  std::unique_ptr<base::Listener> api_listener;
  std::vector<std::shared_ptr<meshnode::Listener>> mesh_listeners;
  std::vector<std::thread> threads;

  ~Services() {
    if (api_listener) api_listener->Close();
    for (auto& l : mesh_listeners) l->Close();
    if (node) node->Close();
    for (auto& t : threads) t.join();
  }
};

}  // namespace

const base::LineLogger& Log() {
  static const base::LineLogger logger;
  return logger;
}

std::string defaultStateDir(std::string_view name) {
  const char* home = getenv("HOME");
  std::filesystem::path base = home != nullptr && *home != '\0'
                                   ? std::filesystem::path(home) / ".velbrook"
                                   : std::filesystem::path(".velbrook");
  return (base / std::string(name)).string();
}

std::string hostnameFrom(std::string_view host) {
  host = host.substr(0, host.find('.'));
  std::string dashed;
  while (!host.empty()) {
    char32_t r = 0;
    size_t n = base::DecodeRune(host, &r);
    if (n == 0) n = 1;  // an invalid byte counts as one character
    unsigned char c = static_cast<unsigned char>(host[0]);
    if (n == 1 && c < 0x80) {
      char lower = char(std::tolower(c));
      dashed += (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') ? lower : '-';
    } else {
      dashed += '-';
    }
    host.remove_prefix(n);
  }
  std::string out;
  size_t start = 0;
  while (start <= dashed.size()) {
    size_t dash = dashed.find('-', start);
    if (dash == std::string::npos) dash = dashed.size();
    if (dash > start) {
      if (!out.empty()) out += '-';
      out += dashed.substr(start, dash - start);
    }
    start = dash + 1;
  }
  return out.empty() ? "velbrook-mac" : out + "-velbrook";
}

std::string defaultHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  return hostnameFrom(buf);
}

base::Result<std::string> resolveVelbrookLocalAddr(std::string_view value) {
  if (value.empty()) return std::string("127.0.0.1:7999");
  std::string_view digits = value;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  long port = 0;
  bool ok = !digits.empty() && digits.size() <= 10;
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
    if (ok) port = port * 10 + (c - '0');
  }
  if (negative) port = -port;
  if (!ok || port < 1 || port > 65535) {
    return base::Errorf("invalid VELBROOK_ZEVOV_CLI_PORT: {}", base::Quote(value));
  }
  return fmt::format("127.0.0.1:{}", port);
}

base::Result<serveConfig> parseServeFlags(const std::vector<std::string>& args) {
  serveConfig c;
  base::FlagSet fs("serve");
  fs.String(&c.hostname, "hostname", EnvOr("VELBROOK_TSNET_HOSTNAME", defaultHostname()),
            "tailnet hostname for this node");
  fs.String(&c.stateDir, "statedir", EnvOr("VELBROOK_TSNET_STATE_DIR", defaultStateDir("tsnet")),
            "directory for tsnet state");
  // The key's default is filled in after parsing so that the option list never shows it.
  fs.String(&c.authKey, "authkey", "", "Tailscale auth key (defaults to $TS_AUTHKEY)");
  fs.String(&c.controlURL, "control-url", EnvOr("VELBROOK_TSNET_CONTROL_URL", ""),
            "coordination server URL (empty = Tailscale hosted)");
  fs.String(&c.localAPI, "local-api", EnvOr("VELBROOK_TUNNELD_LOCAL_API", "127.0.0.1:7998"),
            "loopback address for the control API");
  fs.Bool(&c.ephemeral, "ephemeral", false, "register as an ephemeral node");
  VB_RETURN_IF_ERROR(fs.Parse(args));
  if (c.authKey.empty()) c.authKey = EnvOr("TS_AUTHKEY", "");
  return c;
}

base::Error runServe(const std::vector<std::string>& args) {
  VB_ASSIGN_OR_RETURN(serveConfig cfg, parseServeFlags(args));

  Services s;
  s.node = meshnode::NewInterfaceMeshNode();
  s.node->Configure(meshnode::Config{cfg.hostname, cfg.stateDir, cfg.authKey, cfg.controlURL,
                                     cfg.ephemeral, /*logf=*/{}});
  if (base::Error e = MakeDirs(cfg.stateDir)) {
    return base::WrapMessage(e, fmt::format("create state dir: {}", e));
  }
  auto token = loadOrCreateControlToken(cfg.stateDir);
  if (!token.ok()) {
    return base::WrapMessage(token.error(), fmt::format("control token: {}", token.error()));
  }
  if (base::Error e = s.node->Start()) {
    return base::WrapMessage(e, fmt::format("local client: {}", e));
  }
  auto lc = s.node->GetLocalClient();
  if (!lc.ok()) return base::WrapMessage(lc.error(), fmt::format("local client: {}", lc.error()));
  VB_ASSIGN_OR_RETURN(std::string app,
                      resolveVelbrookLocalAddr(EnvOr("VELBROOK_ZEVOV_CLI_PORT", "")));

  s.api = std::make_unique<localAPI>(s.node.get(), *lc, *token, app);
  auto ln = base::ListenTCP(cfg.localAPI);
  if (!ln.ok()) {
    return base::WrapMessage(
        ln.error(),
        fmt::format("listen local api {} (another velbrook-tunneld already running?): {}",
                    cfg.localAPI, ln.error()));
  }
  s.api_listener = std::move(*ln);
  s.threads.emplace_back([api = s.api.get(), l = s.api_listener.get()] {
    base::Error e = api->Serve(*l);
    if (e && !base::Is(e, base::kClosed)) Log().Printf("local api stopped: {}", e);
  });
  Log().Printf("control api on http://{}", cfg.localAPI);

  auto [up_ctx, cancel_up] = base::WithTimeout(base::Context::Background(), kUpTimeout);
  auto status = s.node->Up(up_ctx);
  cancel_up();
  if (!status.ok()) {
    return base::WrapMessage(status.error(), fmt::format("tailnet up: {}", status.error()));
  }
  const std::string self_name = status->Self ? status->Self->DNSName : "";
  Log().Printf("joined tailnet as {} ({})", self_name, base::FormatList(status->TailscaleIPs));

  auto listen = [&](uint16_t port) -> base::Result<std::shared_ptr<meshnode::Listener>> {
    auto l = s.node->ListenTCP(port);
    if (!l.ok())
      return base::WrapMessage(l.error(), fmt::format("listen tailnet :{}: {}", port, l.error()));
    s.mesh_listeners.push_back(*l);
    return *l;
  };
  VB_ASSIGN_OR_RETURN(auto proxy_ln, listen(kProxyPort));
  s.threads.emplace_back([proxy_ln, app] {
    base::Error e =
        http::ServeReverseProxy([proxy_ln] { return proxy_ln->Accept(); },
                                [app]() -> base::Result<std::shared_ptr<base::Conn>> {
                                  auto c = base::DialTCP(base::Context::Background(), app, 10s);
                                  if (!c.ok()) return c.error();
                                  return std::shared_ptr<base::Conn>(std::move(*c));
                                });
    if (e) Log().Printf("velbrook forward stopped: {}", e);
  });
  for (uint16_t port : kRelayPorts) {
    VB_ASSIGN_OR_RETURN(auto relay_ln, listen(port));
    std::string target = fmt::format("127.0.0.1:{}", port);
    s.threads.emplace_back([relay_ln, target] { forwardTCP(*relay_ln, target); });
  }

  std::string ipv4;
  for (const auto& ip : status->TailscaleIPs) {
    if (meshnode::IsIPv4(ip)) {
      ipv4 = ip;
      break;
    }
  }
  if (ipv4.empty()) return base::Errorf("start turn: node has no IPv4 tailnet address");
  auto turn = turnrelay::startTURN(*s.node, cfg.stateDir, ipv4);
  if (!turn.ok())
    return base::WrapMessage(turn.error(), fmt::format("start turn: {}", turn.error()));
  s.api->setTurnCredentials(std::make_shared<const turnrelay::turnCredentials>(*turn));

  s.forwards =
      newForwardManager(s.node.get(), *lc, {kProxyPort, kRelayPorts[0], kRelayPorts[1], kTURNPort});
  s.api->setForwards(s.forwards.get());
  s.api->markForwardsUp();

  Log().Printf("forwarding tailnet :{} -> {}, :{} -> {}, :{} -> {}; turn on tailnet :{} (user {})",
               kProxyPort, app, kRelayPorts[0], fmt::format("127.0.0.1:{}", kRelayPorts[0]),
               kRelayPorts[1], fmt::format("127.0.0.1:{}", kRelayPorts[1]), kTURNPort,
               turn->Username);
  for (;;) pause();
}

base::Error Run(const std::vector<std::string>& args) {
  std::string command = "serve";
  std::vector<std::string> rest = args;
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    command = args[0];
    rest.assign(args.begin() + 1, args.end());
  }
  if (command == "serve") return runServe(rest);
  if (command == "peer") return runPeer(rest);
  if (command == "voicetest") return runVoiceTest(rest);
  if (command == "turn") return turnrelay::runTurnRelay(rest, defaultStateDir("tsnet"), Log());
  return base::Errorf(
      "unknown subcommand {} (expected \"serve\", \"turn\", \"peer\", or \"voicetest\")",
      base::Quote(command));
}

}  // namespace velbrook::tunneld
