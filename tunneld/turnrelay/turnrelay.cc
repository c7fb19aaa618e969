#include "tunneld/turnrelay/turnrelay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/net.h"
#include "tunneld/turn/client.h"

namespace velbrook::turnrelay {
namespace {

constexpr std::string_view kProbeMarker = "velbrook-turnprobe";  // 18 bytes
static_assert(kProbeMarker.size() == 18);
constexpr auto kProbeTimeout = std::chrono::seconds(5);

base::Error Prefixed(const base::Error& e, std::string_view prefix) {
  return base::WrapMessage(e, fmt::format("{}: {}", prefix, e));
}

class MeshPacket final : public turn::PacketConn {
 public:
  explicit MeshPacket(std::shared_ptr<meshnode::PacketConn> c) : c_(std::move(c)) {}
  base::Result<std::pair<size_t, turn::Endpoint>> ReadFrom(char* buf, size_t n) override {
    for (;;) {
      auto r = c_->ReadFrom(buf, n);
      if (!r.ok()) return r.error();
      if (auto from = turn::Endpoint::Parse(r->second)) return std::pair{r->first, *from};
    }
  }
  base::Error WriteTo(std::string_view data, const turn::Endpoint& to) override {
    return c_->WriteTo(data, to.ToString());
  }
  void SetReadDeadline(base::Deadline d) override { c_->SetReadDeadline(d); }
  void Close() override { c_->Close(); }
  turn::Endpoint LocalAddr() const override {
    return turn::Endpoint::Parse(c_->local_address()).value_or(turn::Endpoint{});
  }

 private:
  std::shared_ptr<meshnode::PacketConn> c_;
};

class MeshConnected final : public turn::ConnectedSocket {
 public:
  explicit MeshConnected(std::shared_ptr<meshnode::DatagramConn> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return c_->Read(buf, n); }
  base::Error Write(std::string_view d) override { return c_->Write(d); }
  void SetReadDeadline(base::Deadline d) override { c_->SetReadDeadline(d); }
  void Close() override { c_->Close(); }
  turn::Endpoint LocalAddr() const override {
    return turn::Endpoint::Parse(c_->local_address()).value_or(turn::Endpoint{});
  }
  turn::Endpoint RemoteAddr() const override {
    return turn::Endpoint::Parse(c_->remote_address()).value_or(turn::Endpoint{});
  }

 private:
  std::shared_ptr<meshnode::DatagramConn> c_;
};

// serve's servers, kept for the life of the process.
std::mutex& ServeMu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::unique_ptr<turn::Server>>& ServeServers() {
  static std::vector<std::unique_ptr<turn::Server>> servers;
  return servers;
}

std::string TurnAddress(std::string_view ip) {
  return base::JoinHostPort(ip, std::to_string(kTURNPort));
}

}  // namespace

std::shared_ptr<turn::PacketConn> meshPacketConn(std::shared_ptr<meshnode::PacketConn> conn) {
  return std::make_shared<MeshPacket>(std::move(conn));
}

std::shared_ptr<turn::ConnectedSocket> meshConnectedSocket(
    std::shared_ptr<meshnode::DatagramConn> conn) {
  return std::make_shared<MeshConnected>(std::move(conn));
}

std::string randomHex(size_t n) {
  auto bytes = base::RandomBytes(n);
  if (!bytes.ok()) {
    std::fprintf(stderr, "velbrook-tunneld: random source: %s\n", bytes.error().message().c_str());
    std::exit(1);
  }
  return base::HexEncode(*bytes);
}

base::Error writePrivateFile(const std::string& path, std::string_view data) {
  std::filesystem::path p(path);
  std::string tmpl = (p.parent_path() / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return base::ErrnoError(fmt::format("create {}", tmpl), errno);
  std::string tmp(name.data());
  auto fail = [&](std::string_view what) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return base::ErrnoError(fmt::format("{} {}", what, tmp), e);
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("write");
    off += static_cast<size_t>(w);
  }
  if (fchmod(fd, 0600) != 0) return fail("chmod");
  if (fsync(fd) != 0) return fail("sync");
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::ErrnoError(fmt::format("close {}", tmp), e);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::ErrnoError(fmt::format("rename {}", path), e);
  }
  return {};
}

std::string encodeTurnCredentials(const turnCredentials& c) {
  base::Json j = base::Json::object();
  j["username"] = c.Username;
  j["password"] = c.Password;
  j["port"] = c.Port;
  j["realm"] = c.Realm;
  return base::WriteJson(j, 2) + "\n";
}

namespace {

// The credentials of a readable, decodable file with a user name and password.
std::optional<turnCredentials> ReadCredentials(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = base::ParseJson(ss.str());
  if (!j.ok() || !j->is_object()) return std::nullopt;
  turnCredentials c;
  for (const auto& [k, v] : j->items()) {
    if (k == "username" || k == "password" || k == "realm") {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      std::string s = v.get<std::string>();
      if (k == "username") c.Username = s;
      if (k == "password") c.Password = s;
    } else if (k == "port") {
      if (v.is_null()) continue;
      if (!v.is_number_integer()) return std::nullopt;
    }
  }
  if (c.Username.empty() || c.Password.empty()) return std::nullopt;
  c.Port = kTURNPort;
  c.Realm = kRealm;
  return c;
}

}  // namespace

base::Result<turnCredentials> loadOrCreateTurnCredentials(const std::string& stateDir) {
  std::string path = (std::filesystem::path(stateDir) / kCredentialsFile).string();
  if (auto c = ReadCredentials(path)) return *c;
  turnCredentials c;
  c.Username = randomHex(8);
  c.Password = randomHex(16);
  VB_RETURN_IF_ERROR(writePrivateFile(path, encodeTurnCredentials(c)));
  return c;
}

base::Result<std::unique_ptr<turn::Server>> newTURNServer(std::shared_ptr<turn::PacketConn> conn,
                                                          const turnCredentials& creds,
                                                          std::string_view relayIP) {
  auto relay = turn::Endpoint::ParseIP(relayIP, 0);
  if (!relay) return base::Errorf("turn server: invalid relay address {}", relayIP);
  std::string key = turn::LongTermKey(creds.Username, kRealm, creds.Password);
  turn::ServerConfig cfg;
  cfg.realm = kRealm;
  cfg.auth = [user = creds.Username, key](std::string_view name, std::string_view,
                                          const turn::Endpoint&) -> std::optional<std::string> {
    if (name != user) return std::nullopt;
    return key;
  };
  cfg.listeners.push_back({std::move(conn), turn::StaticRelayAddress(*relay)});
  auto server = turn::Server::New(std::move(cfg));
  if (!server.ok()) return Prefixed(server.error(), "turn server");
  return std::move(*server);
}

base::Result<turnCredentials> startTURN(meshnode::MeshNode& node, const std::string& stateDir,
                                        std::string_view ipv4Address) {
  auto creds = loadOrCreateTurnCredentials(stateDir);
  if (!creds.ok()) return Prefixed(creds.error(), "turn credentials");
  std::string addr = TurnAddress(ipv4Address);
  auto ln = node.ListenPacket(ipv4Address, kTURNPort);
  if (!ln.ok()) return Prefixed(ln.error(), fmt::format("listen tailnet udp {}", addr));
  std::shared_ptr<turn::PacketConn> conn = meshPacketConn(*ln);
  auto server = newTURNServer(conn, *creds, "127.0.0.1");
  if (!server.ok()) {
    conn->Close();
    return server.error();
  }
  std::lock_guard lock(ServeMu());
  ServeServers().push_back(std::move(*server));
  return *creds;
}

base::Result<base::Json> runTurnProbe(const base::Context& ctx, meshnode::MeshNode& node,
                                      const turnCredentials& creds, std::string_view ipv4Address) {
  auto echo_r = turn::ListenUDP(*turn::Endpoint::Parse("127.0.0.1:0"));
  if (!echo_r.ok()) return Prefixed(echo_r.error(), "echo listen");
  std::shared_ptr<turn::PacketConn> echo = std::move(*echo_r);
  std::thread echo_task([echo] {
    char buf[1500];
    for (;;) {
      auto r = echo->ReadFrom(buf, sizeof buf);
      if (!r.ok()) {
        if (base::Is(r.error(), base::kClosed)) return;
        continue;
      }
      (void)echo->WriteTo(std::string_view(buf, r->first), r->second);
    }
  });
  // Released last, in the order of the setup's reverse.
  struct EchoGuard {
    std::shared_ptr<turn::PacketConn>& e;
    std::thread& t;
    ~EchoGuard() {
      e->Close();
      t.join();
    }
  } echo_guard{echo, echo_task};

  auto [pctx, cancel] = base::WithTimeout(ctx, kProbeTimeout);
  struct CancelGuard {
    std::function<void()>& f;
    ~CancelGuard() { f(); }
  } cancel_guard{cancel};
  std::string turn_addr = TurnAddress(ipv4Address);

  auto dialed = node.DialUDP(pctx, turn_addr);
  if (!dialed.ok()) return Prefixed(dialed.error(), fmt::format("dial tailnet turn {}", turn_addr));
  struct ConnGuard {
    std::shared_ptr<meshnode::DatagramConn> c;
    ~ConnGuard() { c->Close(); }
  } conn_guard{*dialed};

  std::shared_ptr<turn::PacketConn> packet = turn::AsPacketConn(meshConnectedSocket(*dialed));
  auto client_r =
      turn::Client::New({turn_addr, turn_addr, creds.Username, creds.Password, kRealm, packet});
  if (!client_r.ok()) return Prefixed(client_r.error(), "turn client");
  struct ClientGuard {
    std::unique_ptr<turn::Client> c;
    ~ClientGuard() { c->Close(); }
  } client_guard{std::move(*client_r)};
  if (base::Error e = client_guard.c->Listen()) return Prefixed(e, "turn client listen");

  auto relay_r = client_guard.c->Allocate(pctx);
  if (!relay_r.ok()) return Prefixed(relay_r.error(), "turn allocate");
  struct RelayGuard {
    std::unique_ptr<turn::PacketConn> r;
    ~RelayGuard() { r->Close(); }
  } relay_guard{std::move(*relay_r)};
  turn::PacketConn& relay = *relay_guard.r;

  auto start = base::Clock::now();
  if (base::Error e = relay.WriteTo(kProbeMarker, echo->LocalAddr())) {
    return Prefixed(e, "relay write");
  }
  relay.SetReadDeadline(base::Clock::now() + kProbeTimeout);
  char buf[1500];
  auto got = relay.ReadFrom(buf, sizeof buf);
  if (!got.ok()) return Prefixed(got.error(), "relay read");
  if (std::string_view(buf, got->first) != kProbeMarker) {
    return base::Errorf("relay echoed {} unexpected bytes", got->first);
  }
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - start);
  base::Json out = base::Json::object();
  out["ok"] = true;
  out["relay_addr"] = relay.LocalAddr().ToString();
  out["rtt_ms"] = static_cast<double>(us.count()) / 1000.0;
  out["turn_addr"] = turn_addr;
  return out;
}

}  // namespace velbrook::turnrelay
