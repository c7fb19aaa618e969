#include "tunneld/voicetest.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include "base/format.h"
#include "base/json.h"
#include "base/options.h"
#include "tunneld/http/http.h"
#include "tunneld/meshnode/addr.h"
#include "tunneld/meshnode/interface_node.h"
#include "tunneld/tunneld.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr auto kVoiceUpTimeout = 1800s;
constexpr auto kVoiceDialTimeout = 30s;
constexpr auto kLateEchoes = 750ms;
// The round-trip list reserves rate x seconds up to this many samples; it grows past it.
constexpr size_t kMaxReserve = 1 << 20;
// The hosted coordination service's login pages.
constexpr std::string_view kHostedLoginOrigin = "https://login.tailscale.com";

// A stream or datagram connection of the mesh layer or of base.
template <typename C>
class wrappedConn final : public voiceConn {
 public:
  explicit wrappedConn(std::shared_ptr<C> c) : c_(std::move(c)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return c_->Read(buf, n); }
  base::Error Write(std::string_view data) override {
    if constexpr (std::is_same_v<C, base::Conn>) {
      return c_->WriteAll(data);
    } else {
      return c_->Write(data);
    }
  }
  void SetReadDeadline(base::Deadline d) override { c_->SetReadDeadline(d); }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<C> c_;
};

// A plain UDP socket connected to one remote address.
class directUdp final : public voiceConn {
 public:
  explicit directUdp(std::unique_ptr<meshnode::UdpSocket> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = s_->RecvFrom(buf, n);
    if (!r.ok()) return r.error();
    return r->first;
  }
  base::Error Write(std::string_view data) override { return s_->SendTo(data, nullptr); }
  void SetReadDeadline(base::Deadline d) override { s_->SetReadDeadline(d); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<meshnode::UdpSocket> s_;
};

int64_t UnixNanos() {
  return std::chrono::duration_cast<nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds from whole microseconds.
double Millis(nanoseconds d) {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000;
}

// Integral values as JSON integers, so that they print as 100 rather than 100.0.
nlohmann::json Number(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15) return int64_t(v);
  return v;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == s.npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A UDP socket address from "host:port"; names are looked up, an empty host is 0.0.0.0.
base::Result<meshnode::SockAddr> ResolveUDP(std::string_view address) {
  VB_ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(address));
  auto& [host, port_text] = hp;
  char* end = nullptr;
  long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return base::Errorf("address {}: invalid port", address);
  }
  if (host.empty()) host = "0.0.0.0";
  if (auto sa = meshnode::MakeSockAddr(host, uint16_t(port))) return *sa;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Errorf("lookup {}: {}", host, gai_strerror(rc));
  }
  meshnode::SockAddr sa;
  if (res != nullptr && res->ai_addrlen <= sizeof sa.ss) {
    std::memcpy(&sa.ss, res->ai_addr, res->ai_addrlen);
    sa.len = res->ai_addrlen;
  }
  freeaddrinfo(res);
  if (sa.len == 0) return base::Errorf("lookup {}: no address", host);
  if (sa.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&sa.ss)->sin6_port = htons(uint16_t(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&sa.ss)->sin_port = htons(uint16_t(port));
  }
  return sa;
}

base::Result<std::unique_ptr<meshnode::UdpSocket>> ListenUDP(std::string_view address) {
  VB_ASSIGN_OR_RETURN(auto local, ResolveUDP(address));
  auto s = meshnode::UdpSocket::Open(local, nullptr);
  if (!s.ok()) return base::Wrapf(s.error(), "listen udp {}", address);
  return s;
}

base::Result<std::unique_ptr<voiceConn>> DialDirect(std::string_view transport,
                                                    const std::string& address) {
  if (transport == "tcp") {
    auto c = base::DialTCP(base::Context::Background(), address, kVoiceDialTimeout);
    if (!c.ok()) return c.error();
    return streamVoiceConn(std::move(*c));
  }
  if (transport == "udp") {
    VB_ASSIGN_OR_RETURN(auto remote, ResolveUDP(address));
    auto local = meshnode::MakeSockAddr(remote.family() == AF_INET6 ? "::" : "0.0.0.0", 0);
    auto s = meshnode::UdpSocket::Open(*local, &remote);
    if (!s.ok()) return s.error();
    return std::unique_ptr<voiceConn>(std::make_unique<directUdp>(std::move(*s)));
  }
  return base::Errorf("unknown network {}", transport);
}

base::Result<std::unique_ptr<voiceConn>> DialMesh(meshnode::MeshNode& node,
                                                  std::string_view transport,
                                                  const std::string& address) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kVoiceDialTimeout);
  std::unique_ptr<voiceConn> out;
  base::Error err;
  if (transport == "tcp") {
    auto c = node.DialTCP(ctx, address);
    if (c.ok()) out = streamVoiceConn(*c);
    err = c.ok() ? base::Error() : c.error();
  } else if (transport == "udp") {
    auto c = node.DialUDP(ctx, address);
    if (c.ok()) out = datagramVoiceConn(*c);
    err = c.ok() ? base::Error() : c.error();
  } else {
    err = base::Errorf("unknown network {}", transport);
  }
  cancel();
  if (err) return err;
  return out;
}

// Closes the node when the run ends, whichever way.
struct NodeCloser {
  meshnode::MeshNode* node = nullptr;
  ~NodeCloser() {
    if (node) node->Close();
  }
};

base::Result<meshnode::Status> UpNode(meshnode::MeshNode& node) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kVoiceUpTimeout);
  auto st = node.Up(ctx);
  cancel();
  if (!st.ok()) return base::WrapMessage(st.error(), fmt::format("tailnet up: {}", st.error()));
  return st;
}

// The flags both roles end with: the node's state folder, auth key and coordination server,
// and --direct, the baseline without a node.
struct nodeFlags {
  std::string state_dir, auth_key, control_url, direct;

  // Adds them to fs after its own flags and parses args; an empty --authkey falls back to
  // $TS_AUTHKEY.
  base::Error Parse(base::FlagSet& fs, const std::vector<std::string>& args,
                    std::string_view state_name, std::string direct_usage) {
    fs.String(&state_dir, "statedir", defaultStateDir(state_name), "directory for node state");
    fs.String(&auth_key, "authkey", "", "Tailscale auth key");
    fs.String(&control_url, "control-url", EnvOr("VELBROOK_TSNET_CONTROL_URL", ""),
              "coordination server URL");
    fs.String(&direct, "direct", "", std::move(direct_usage));
    VB_RETURN_IF_ERROR(fs.Parse(args));
    if (auth_key.empty()) auth_key = EnvOr("TS_AUTHKEY", "");
    return {};
  }
};

[[noreturn]] void BlockForever() {
  for (;;) pause();
}

}  // namespace

std::unique_ptr<voiceConn> streamVoiceConn(std::shared_ptr<base::Conn> conn) {
  return std::make_unique<wrappedConn<base::Conn>>(std::move(conn));
}

std::unique_ptr<voiceConn> datagramVoiceConn(std::shared_ptr<meshnode::DatagramConn> conn) {
  return std::make_unique<wrappedConn<meshnode::DatagramConn>>(std::move(conn));
}

std::string joinTarget(std::string_view host, std::string_view port) {
  if (host.find(':') != host.npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void putVoiceHeader(char* frame, uint64_t seq, int64_t unix_ns) {
  auto u = uint64_t(unix_ns);
  for (int i = 0; i < 8; i++) {
    frame[i] = char(seq >> (56 - 8 * i));
    frame[8 + i] = char(u >> (56 - 8 * i));
  }
}

voiceHeader readVoiceHeader(const char* frame) {
  uint64_t seq = 0, u = 0;
  for (int i = 0; i < 8; i++) {
    seq = seq << 8 | uint8_t(frame[i]);
    u = u << 8 | uint8_t(frame[8 + i]);
  }
  return {seq, int64_t(u)};
}

nlohmann::json voiceReport(uint64_t sent, uint64_t received, const std::vector<nanoseconds>& rtts,
                           int64_t rate, int64_t size, uint64_t warmup_frames) {
  nlohmann::json r = nlohmann::json::object();
  const uint64_t n = rtts.size();
  r["frames_sent"] = sent;
  r["frames_received"] = received;
  r["loss_pct"] = Number(sent == 0 ? 0 : 100.0 * double(sent - std::min(received, sent)) / sent);
  r["measured_frames"] = n;
  r["rate_fps"] = rate;
  r["frame_bytes"] = size;
  r["warmup_excluded"] = warmup_frames;
  if (n == 0) {
    r["error"] = "no frames measured";
    return r;
  }
  const uint64_t m = sent - std::min(warmup_frames, sent);
  r["measured_loss_pct"] = Number(n < m ? 100.0 * double(m - n) / double(m) : 0);
  // One sample has no pair to differ from: its jitter is 0.
  double jitter = 0;
  for (size_t i = 1; i < n; i++)
    jitter += Millis(rtts[i] > rtts[i - 1] ? rtts[i] - rtts[i - 1] : rtts[i - 1] - rtts[i]);
  r["jitter_ms_mean"] = Number(n > 1 ? jitter / double(n - 1) : 0);
  std::vector<nanoseconds> sorted = rtts;
  std::sort(sorted.begin(), sorted.end());
  r["rtt_ms"] = {{"p50", Number(Millis(sorted[n / 2]))},
                 {"p95", Number(Millis(sorted[n * 95 / 100]))},
                 {"p99", Number(Millis(sorted[n * 99 / 100]))},
                 {"max", Number(Millis(sorted[n - 1]))}};
  return r;
}

nlohmann::json runVoiceLoad(voiceConn& conn, std::string_view transport, nanoseconds duration,
                            nanoseconds warmup, int64_t rate, int64_t size) {
  const nanoseconds interval = std::max(nanoseconds(1), nanoseconds(1'000'000'000 / rate));
  const uint64_t warmup_frames = uint64_t(warmup / interval);
  const bool stream = transport == "tcp";

  std::mutex mu;
  uint64_t received = 0;
  std::vector<nanoseconds> rtts;
  const auto whole_seconds =
      uint64_t(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  rtts.reserve(size_t(std::min<uint64_t>(uint64_t(rate) * whole_seconds, kMaxReserve)));

  std::thread receiver([&] {
    std::vector<char> buf(stream ? size_t(size) : kVoiceDatagram);
    for (;;) {
      size_t got = 0;
      if (stream) {
        while (got < buf.size()) {
          auto n = conn.Read(buf.data() + got, buf.size() - got);
          if (!n.ok()) return;
          got += *n;
        }
      } else {
        auto n = conn.Read(buf.data(), buf.size());
        if (!n.ok()) return;
        got = *n;
      }
      if (got < kVoiceHeader) continue;
      voiceHeader h = readVoiceHeader(buf.data());
      int64_t now = UnixNanos();
      std::lock_guard lock(mu);
      received++;
      if (h.seq > warmup_frames) rtts.push_back(nanoseconds(now - h.unix_ns));
    }
  });

  // An absolute schedule: tick k is due at start + k x interval. After a stall only the
  // latest tick that fell due is sent at once; older missed ticks are skipped, not sent
  // in a burst.
  std::string frame(size_t(size), '\0');
  uint64_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t k = 1;;) {
    const auto tick = start + k * interval;
    std::this_thread::sleep_until(tick);
    if (tick - start > duration) break;
    putVoiceHeader(frame.data(), sent + 1, UnixNanos());
    if (conn.Write(frame)) break;
    sent++;
    k = std::max(k + 1, int64_t((std::chrono::steady_clock::now() - start) / interval));
  }

  std::this_thread::sleep_for(kLateEchoes);
  conn.SetReadDeadline(base::Clock::now());
  receiver.join();

  std::lock_guard lock(mu);
  return voiceReport(sent, received, rtts, rate, size, warmup_frames);
}

namespace {

void EchoStream(const std::shared_ptr<base::Conn>& c) {
  char buf[32 * 1024];
  for (;;) {
    auto n = c->Read(buf, sizeof buf);
    if (!n.ok() || c->WriteAll(std::string_view(buf, *n))) break;
  }
  c->Close();
}

}  // namespace

void echoAccept(meshnode::Listener& listener) {
  (void)http::ServeConnections([&] { return listener.Accept(); }, EchoStream);
}

void echoAccept(base::Listener& listener) {
  (void)http::ServeConnections(http::Accepting(listener), EchoStream);
}

void echoAccept(meshnode::FlowListener& listener) {
  std::mutex mu;
  std::vector<std::shared_ptr<meshnode::DatagramConn>> conns;
  std::vector<std::thread> threads;
  for (;;) {
    auto c = listener.Accept();
    if (!c.ok()) break;
    std::lock_guard lock(mu);
    conns.push_back(*c);
    threads.emplace_back([c = *c] {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = c->Read(buf.data(), buf.size());
        if (!n.ok() || c->Write(std::string_view(buf.data(), *n))) break;
      }
      c->Close();
    });
  }
  {
    std::lock_guard lock(mu);
    for (auto& c : conns) c->Close();
  }
  for (auto& t : threads) t.join();
}

void echoPacket(meshnode::UdpSocket& socket) {
  char buf[kVoiceDatagram];
  for (;;) {
    auto r = socket.RecvFrom(buf, sizeof buf);
    if (!r.ok()) return;
    auto hp = base::SplitHostPort(r->second);
    if (!hp.ok()) continue;
    auto to = meshnode::MakeSockAddr(hp->first, uint16_t(std::stoi(hp->second)));
    if (to) (void)socket.SendTo(std::string_view(buf, r->first), &*to);
  }
}

base::Error runVoiceTest(const std::vector<std::string>& args) {
  if (args.empty()) return base::Errorf("usage: voicetest <serve|client> [flags]");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "serve") return voiceTestServe(rest);
  if (args[0] == "client") return voiceTestClient(rest);
  return base::Errorf("unknown voicetest role {} (expected \"serve\" or \"client\")",
                      base::Quote(args[0]));
}

base::Error voiceTestServe(const std::vector<std::string>& args) {
  std::string hostname;
  nodeFlags flags;
  base::FlagSet fs("voicetest serve");
  fs.String(&hostname, "hostname", "velbrook-voice-echo", "tailnet hostname for the echo node");
  VB_RETURN_IF_ERROR(
      flags.Parse(fs, args, "tsnet-voice",
                  "skip the tailnet node and echo on this local address instead (baseline mode)"));
  const auto& [state_dir, auth_key, control_url, direct] = flags;

  if (!direct.empty()) {
    auto tcp = base::ListenTCP(direct);
    if (!tcp.ok()) return tcp.error();
    auto udp = ListenUDP(direct);
    if (!udp.ok()) return udp.error();
    std::thread([l = std::move(*tcp)] { echoAccept(*l); }).detach();
    std::thread([s = std::move(*udp)] { echoPacket(*s); }).detach();
    base::PrintLine(fmt::format("baseline echo up on {} (tcp+udp)", direct));
    BlockForever();
  }

  auto node = meshnode::NewInterfaceMeshNode();
  NodeCloser closer{node.get()};
  node->Configure({hostname, state_dir, auth_key, control_url, true, loginURLLogf});
  VB_RETURN_IF_ERROR(MakeDirs(state_dir));
  VB_ASSIGN_OR_RETURN(meshnode::Status st, UpNode(*node));
  auto tcp = node->ListenTCP(kVoicePort);
  if (!tcp.ok()) return base::WrapMessage(tcp.error(), fmt::format("listen tcp: {}", tcp.error()));
  auto udp = node->ListenUDPFlows(kVoicePort);
  if (!udp.ok()) return base::WrapMessage(udp.error(), fmt::format("listen udp: {}", udp.error()));
  std::thread([l = *tcp] { echoAccept(*l); }).detach();
  std::thread([l = *udp] { echoAccept(*l); }).detach();
  base::PrintLine(fmt::format("voice echo up at {} (tcp+udp :{})", st.Self ? st.Self->DNSName : "",
                              kVoicePort));
  BlockForever();
}

base::Error voiceTestClient(const std::vector<std::string>& args) {
  std::string host, proto;
  nodeFlags flags;
  nanoseconds duration{}, warmup{};
  int64_t rate = 0, size = 0;
  base::FlagSet fs("voicetest client");
  fs.String(&host, "host", "", "echo node tailnet host (DNS name or IP)");
  fs.String(&proto, "proto", "udp,tcp", "comma-separated transports to test over one tailnet join");
  fs.Duration(&duration, "duration", 15s, "measurement duration");
  fs.Duration(&warmup, "warmup", 3s,
              "initial period excluded from stats (path setup, DERP->direct upgrade)");
  fs.Int(&rate, "rate", 50, "frames per second (50 = 20ms voice cadence)");
  fs.Int(&size, "size", 160, "frame size in bytes");
  VB_RETURN_IF_ERROR(
      flags.Parse(fs, args, "tsnet-voice-client",
                  "skip the tailnet node and dial this local address instead (baseline mode)"));
  const auto& [state_dir, auth_key, control_url, direct] = flags;
  if (size < int64_t(kVoiceHeader)) return base::Errorf("--size must be at least 16");
  // The receive buffer holds one datagram of 2048 bytes, and a TCP frame is read whole.
  if (size > int64_t(kVoiceDatagram)) return base::Errorf("--size must be at most 2048");
  if (rate < 1) return base::Errorf("--rate must be at least 1");
  if (duration < nanoseconds(0)) return base::Errorf("--duration must not be negative");
  if (warmup < nanoseconds(0)) return base::Errorf("--warmup must not be negative");
  std::vector<std::string> transports = Split(proto, ',');

  std::unique_ptr<meshnode::MeshNode> node;
  NodeCloser closer;
  std::function<base::Result<std::unique_ptr<voiceConn>>(const std::string&)> dial;
  std::function<std::string(const std::string&)> label;
  if (!direct.empty()) {
    dial = [&, direct = direct](const std::string& t) { return DialDirect(t, direct); };
    label = [direct = direct](const std::string& t) {
      return fmt::format("direct {} {}", t, direct);
    };
  } else {
    if (host.empty()) return base::Errorf("--host is required (or use --direct for baseline)");
    node = meshnode::NewInterfaceMeshNode();
    closer.node = node.get();
    node->Configure(
        {"velbrook-voice-client", state_dir, auth_key, control_url, true, loginURLLogf});
    VB_RETURN_IF_ERROR(MakeDirs(state_dir));
    VB_RETURN_IF_ERROR(UpNode(*node).error());
    const std::string target = joinTarget(host, std::to_string(kVoicePort));
    dial = [&, target](const std::string& t) { return DialMesh(*node, t, target); };
    label = [&](const std::string& t) { return fmt::format("tsnet {} {}", t, host); };
  }

  for (const std::string& raw : transports) {
    const std::string t(base::TrimASCIISpace(raw));
    auto conn = dial(t);
    if (!conn.ok()) {
      return base::WrapMessage(conn.error(), fmt::format("dial {}: {}", t, conn.error()));
    }
    nlohmann::json report = runVoiceLoad(**conn, t, duration, warmup, rate, size);
    (*conn)->Close();
    report["transport"] = label(t);
    base::PrintLine(base::WriteJson(report, 1));
  }
  return {};
}

std::optional<std::string> loginURLLine(std::string_view line) {
  if (line.find(kHostedLoginOrigin) == line.npos) return std::nullopt;
  return std::string(base::TrimASCIISpace(line));
}

void loginURLLogf(std::string_view line) {
  if (auto l = loginURLLine(line)) {
    std::string out = *l + "\n";
    (void)!write(STDERR_FILENO, out.data(), out.size());
  }
}

}  // namespace velbrook::tunneld
