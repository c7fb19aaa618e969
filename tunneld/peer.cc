#include "tunneld/peer.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/format.h"
#include "base/options.h"
#include "tunneld/forward.h"
#include "tunneld/http/http.h"
#include "tunneld/meshnode/interface_node.h"
#include "tunneld/tunneld.h"
#include "tunneld/voicetest.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeerUpTimeout = 120s;
constexpr auto kFetchTimeout = 15s;
constexpr size_t kBodyLimit = 65536;

struct parsedURL {
  std::string authority;  // host[:port] as written, for the Host header
  std::string address;    // host:port to dial
  std::string target;     // path and query
};

base::Result<parsedURL> ParseHTTPURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return base::Errorf("unsupported URL {} (want http://host[:port]/path)", base::Quote(url));
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?#");
  parsedURL u;
  u.authority = std::string(rest.substr(0, end));
  std::string_view target = end == rest.npos ? "" : rest.substr(end);
  target = target.substr(0, target.find('#'));
  u.target = target.empty() || target[0] != '/' ? "/" + std::string(target) : std::string(target);
  if (u.authority.empty() || u.authority.find('@') != std::string::npos) {
    return base::Errorf("invalid host in URL {}", base::Quote(url));
  }
  // A port is present when the text after the last ":" is outside any brackets.
  size_t colon = u.authority.rfind(':');
  size_t bracket = u.authority.rfind(']');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  u.address = has_port ? u.authority : u.authority + ":80";
  return u;
}

// Closes the forwards' listeners and joins their threads when runPeer returns.
struct Forwards {
  std::vector<std::unique_ptr<base::Listener>> listeners;
  std::vector<std::thread> threads;
  ~Forwards() {
    for (auto& l : listeners) l->Close();
    for (auto& t : threads) t.join();
  }
};

}  // namespace

base::Result<meshResponse> meshGet(meshnode::MeshNode& node, std::string_view url,
                                   base::Duration timeout, size_t limit) {
  VB_ASSIGN_OR_RETURN(parsedURL u, ParseHTTPURL(url));
  const auto deadline = base::Clock::now() + timeout;
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
  auto conn = node.DialTCP(ctx, u.address);
  cancel();
  if (!conn.ok()) return conn.error();
  (*conn)->SetDeadline(deadline);
  meshResponse out;
  auto r = http::StreamRoundTrip(**conn, {"GET", u.target, {}, "", ""}, u.authority,
                                 [&](std::string_view piece) {
                                   out.body.append(piece.substr(0, limit - out.body.size()));
                                   return out.body.size() < limit;
                                 });
  (*conn)->Close();
  if (!r.ok()) return r.error();
  out.status = r->status;
  return out;
}

base::Error runPeer(const std::vector<std::string>& args) {
  std::string hostname, state_dir, auth_key, control_url, url, host, forward;
  base::FlagSet fs("peer");
  fs.String(&hostname, "hostname", "velbrook-phone-sim", "tailnet hostname for the simulated peer");
  fs.String(&state_dir, "statedir", defaultStateDir("tsnet-peer"), "directory for peer node state");
  fs.String(&auth_key, "authkey", "",
            "Tailscale auth key (defaults to $TS_AUTHKEY_PEER, then $TS_AUTHKEY)");
  fs.String(&control_url, "control-url", EnvOr("VELBROOK_TSNET_CONTROL_URL", ""),
            "coordination server URL");
  fs.String(&url, "url", "",
            "tailnet URL to fetch, e.g. http://<node>:18080/api/health/ (another node's app)");
  fs.String(&host, "host", "", "tailnet host for --forward targets");
  fs.String(&forward, "forward", "",
            "comma-separated localPort=tailnetPort loopback forwards (keeps running), e.g. "
            "17880=7880,17881=7881; this is what TailscaleKit's loopback proxy does on iOS");
  VB_RETURN_IF_ERROR(fs.Parse(args));
  if (url.empty() && forward.empty()) return base::Errorf("--url or --forward is required");
  if (!forward.empty() && host.empty()) return base::Errorf("--forward requires --host");
  // The keys' defaults are filled in after parsing so that the option list never shows them.
  if (auth_key.empty()) auth_key = EnvOr("TS_AUTHKEY_PEER", EnvOr("TS_AUTHKEY", ""));

  auto node = meshnode::NewInterfaceMeshNode();
  struct Closer {
    meshnode::MeshNode* n;
    ~Closer() { n->Close(); }
  } closer{node.get()};
  node->Configure({hostname, state_dir, auth_key, control_url, true, {}});
  if (base::Error e = MakeDirs(state_dir)) {
    return base::WrapMessage(e, fmt::format("create state dir: {}", e));
  }
  auto [up_ctx, cancel_up] = base::WithTimeout(base::Context::Background(), kPeerUpTimeout);
  auto st = node->Up(up_ctx);
  cancel_up();
  if (!st.ok()) return base::WrapMessage(st.error(), fmt::format("tailnet up: {}", st.error()));
  base::PrintLine(fmt::format("peer joined tailnet as {} ({})", st->Self ? st->Self->DNSName : "",
                              base::FormatList(st->TailscaleIPs)));

  // Declared after the node so that the forwards stop before the node closes.
  Forwards fwds;
  if (!forward.empty()) {
    std::string_view rest = forward;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view raw = rest.substr(0, comma);
      std::string_view entry = base::TrimASCIISpace(raw);
      size_t eq = entry.find('=');
      if (eq == entry.npos) {
        return base::Errorf("bad --forward entry {} (want localPort=tailnetPort)",
                            base::Quote(raw));
      }
      std::string local(entry.substr(0, eq)), remote(entry.substr(eq + 1));
      auto ln = base::ListenTCP("127.0.0.1:" + local);
      if (!ln.ok()) {
        return base::WrapMessage(ln.error(),
                                 fmt::format("listen 127.0.0.1:{}: {}", local, ln.error()));
      }
      std::string target = joinTarget(host, remote);
      fwds.listeners.push_back(std::move(*ln));
      fwds.threads.emplace_back([n = node.get(), l = fwds.listeners.back().get(), target] {
        loopbackForward(*n, *l, target);
      });
      base::PrintLine(fmt::format("forwarding 127.0.0.1:{} -> {} (over tailnet)", local, target));
      if (comma == rest.npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (url.empty()) {
    for (;;) pause();
  }

  const auto start = base::Clock::now();
  auto resp = meshGet(*node, url, kFetchTimeout, kBodyLimit);
  if (!resp.ok()) {
    return base::WrapMessage(resp.error(), fmt::format("fetch {}: {}", url, resp.error()));
  }
  auto elapsed = std::chrono::round<std::chrono::milliseconds>(base::Clock::now() - start);
  base::PrintLine(
      fmt::format("GET {} -> {} in {}", url, resp->status, base::FormatDuration(elapsed)));
  base::PrintLine(resp->body);
  if (resp->status != 200) return base::Errorf("unexpected status {}", resp->status);
  return {};
}

}  // namespace velbrook::tunneld
