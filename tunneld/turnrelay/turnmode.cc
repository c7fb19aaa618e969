#include "tunneld/turnrelay/turnmode.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/fs.h"
#include "base/proc.h"
#include "base/options.h"

namespace velbrook::turnrelay {
namespace {

// 100.64.0.0/10.
bool InMeshRange(const std::array<uint8_t, 4>& ip) { return ip[0] == 100 && (ip[1] & 0xC0) == 64; }

std::optional<std::array<uint8_t, 4>> AsIPv4(const std::string& raw) {
  static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xff', '\xff'};
  std::array<uint8_t, 4> out;
  if (raw.size() == 4) {
    std::memcpy(out.data(), raw.data(), 4);
    return out;
  }
  if (raw.size() == 16 && std::memcmp(raw.data(), kMapped, 12) == 0) {
    std::memcpy(out.data(), raw.data() + 12, 4);
    return out;
  }
  return std::nullopt;
}

std::string IPText(const std::array<uint8_t, 4>& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}


}  // namespace

base::Result<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return base::ErrnoError("getifaddrs", errno);
  std::map<int, NetInterface> by_index;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    int index = static_cast<int>(if_nametoindex(a->ifa_name));
    if (index == 0) continue;
    NetInterface& ni = by_index[index];
    if (!ni.addresses) {
      ni.name = a->ifa_name;
      ni.index = index;
      ni.addresses.emplace();
    }
    ni.flags = a->ifa_flags;
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* s = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ni.addresses->emplace_back(reinterpret_cast<const char*>(&s->sin_addr), 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* s = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ni.addresses->emplace_back(reinterpret_cast<const char*>(&s->sin6_addr), 16);
    }
  }
  freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [i, ni] : by_index) out.push_back(std::move(ni));
  return out;
}

std::optional<std::array<uint8_t, 4>> tailnetInterfaceIPv4(const InterfaceLister& listInterfaces) {
  auto list = listInterfaces();
  if (!list.ok()) return std::nullopt;
  for (const auto& ni : *list) {
    if ((ni.flags & IFF_UP) == 0 || !ni.addresses) continue;
    for (const auto& raw : *ni.addresses) {
      auto v4 = AsIPv4(raw);
      if (v4 && InMeshRange(*v4)) return v4;
    }
  }
  return std::nullopt;
}

base::Result<turnRelayConfig> parseTurnRelayFlags(const std::vector<std::string>& args,
                                                  const std::string& defaultStateDir) {
  turnRelayConfig c;
  int64_t port = 0;
  base::FlagSet fs("turn");
  fs.String(&c.stateDir, "statedir", base::EnvOr("VELBROOK_TSNET_STATE_DIR", defaultStateDir),
            "directory holding turn.json");
  fs.Int(&port, "port", kTURNPort, "UDP port to serve TURN on");
  fs.Duration(&c.pollInterval, "poll", std::chrono::seconds(5),
              "how often to re-check the VPN address");
  VB_RETURN_IF_ERROR(fs.Parse(args));
  base::Error bad;
  if (port < 1 || port > 65535) {
    bad = base::Errorf("invalid value \"{}\" for flag -port: out of range 1-65535", port);
  } else if (c.pollInterval <= std::chrono::nanoseconds::zero()) {
    bad = base::Errorf("invalid value for flag -poll: must be positive");
  }
  if (bad) {
    std::fprintf(stderr, "%s\n%s", bad.message().c_str(), fs.Usage().c_str());
    return bad;
  }
  c.port = static_cast<int>(port);
  return c;
}

void turnRelay::Close() {
  if (server_) server_->Close();
  if (conn_) conn_->Close();
  server_.reset();
  conn_.reset();
}

base::Result<std::unique_ptr<turnRelay>> startTurnRelay(const std::string& address, int port,
                                                        const turnCredentials& creds) {
  auto local = turn::Endpoint::ParseIP(address, static_cast<uint16_t>(port));
  if (!local || local->v6) return base::Errorf("listen udp: invalid IPv4 address {}", address);
  auto conn_r = turn::ListenUDP(*local);
  if (!conn_r.ok()) {
    return base::WrapMessage(conn_r.error(), fmt::format("listen udp: {}", conn_r.error()));
  }
  std::shared_ptr<turn::PacketConn> conn = std::move(*conn_r);
  auto server = newTURNServer(conn, creds, address);
  if (!server.ok()) {
    conn->Close();
    return server.error();
  }
  return std::make_unique<turnRelay>(std::move(*server), std::move(conn));
}

base::Error runTurnRelay(const std::vector<std::string>& args, const TurnModeEnv& env) {
  VB_ASSIGN_OR_RETURN(turnRelayConfig cfg, parseTurnRelayFlags(args, env.defaultStateDir));
  if (base::Error e = base::MakeDirs(cfg.stateDir)) {
    return base::WrapMessage(e, fmt::format("create state dir: {}", e));
  }
  auto creds = loadOrCreateTurnCredentials(cfg.stateDir);
  if (!creds.ok()) {
    return base::WrapMessage(creds.error(), fmt::format("turn credentials: {}", creds.error()));
  }
  std::optional<std::array<uint8_t, 4>> current;
  std::unique_ptr<turnRelay> relay;
  for (;;) {
    auto found = tailnetInterfaceIPv4(env.listInterfaces);
    if (found != current) {
      if (relay) {
        relay->Close();
        relay.reset();
        env.log.Printf("turn relay stopped: tailnet address {} is gone", IPText(*current));
      }
      current = found;
      if (current) {
        std::string ip = IPText(*current);
        auto started = startTurnRelay(ip, cfg.port, *creds);
        if (started.ok()) {
          relay = std::move(*started);
          env.log.Printf("turn on tailnet {}:{} (user {})", ip, cfg.port, creds->Username);
        } else {
          env.log.Printf("turn relay on {}:{} failed: {} (retrying)", ip, cfg.port,
                         started.error());
          current.reset();
        }
      } else {
        env.log.Print("waiting for a tailnet address on a local interface");
      }
    }
    if (base::Error e = base::Sleep(env.ctx, cfg.pollInterval)) {
      if (relay) relay->Close();
      return e;
    }
  }
}

base::Error runTurnRelay(const std::vector<std::string>& args, const std::string& defaultStateDir,
                         const base::LineLogger& log) {
  TurnModeEnv env;
  env.defaultStateDir = defaultStateDir;
  env.log = log;
  return runTurnRelay(args, env);
}

}  // namespace velbrook::turnrelay
