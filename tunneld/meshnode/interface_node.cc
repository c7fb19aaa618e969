#include "tunneld/meshnode/interface_node.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/channel.h"
#include "tunneld/http/http.h"
#include "tunneld/meshnode/addr.h"
#include "tunneld/meshnode/control.h"
#include "tunneld/meshnode/dns.h"
#include "tunneld/meshnode/udp.h"

namespace velbrook::meshnode {

const base::Error kNodeClosed = base::Error::New("mesh node closed");

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr char kVersion[] = "velbrook-meshnode 1.0";
constexpr auto kRetryPause = 500ms;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

PeerStatus ToPeerStatus(const control::Node& n) {
  return PeerStatus{n.id, n.hostname, n.dns_name, n.addresses, n.online};
}

// "ip:port" split into a normalised IP and a port number.
base::Result<std::pair<std::string, uint16_t>> SplitAddress(std::string_view address) {
  VB_ASSIGN_OR_RETURN(auto hp, base::SplitHostPort(address));
  int port = 0;
  try {
    port = std::stoi(hp.second);
  } catch (...) {
    port = -1;
  }
  if (port < 0 || port > 65535) return base::Errorf("invalid port in {}", address);
  return std::pair<std::string, uint16_t>(hp.first, uint16_t(port));
}

// Connects fd (non-blocking) to sa until ctx ends.
base::Error ConnectWithContext(int fd, const SockAddr& sa, const base::Context& ctx) {
  if (connect(fd, sa.get(), sa.len) == 0) return {};
  if (errno != EINPROGRESS) return base::ErrnoError("connect", errno);
  base::detail::Waker wake;
  auto reg = ctx.OnDone([&wake] { wake.Wake(); });
  for (;;) {
    if (base::Error e = ctx.err()) return e;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
    int timeout = -1;
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - base::Clock::now());
      timeout = std::max<int>(0, int(left.count()) + 1);
    }
    if (poll(p, 2, timeout) < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
    if (p[0].revents == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::ErrnoError("connect", err);
    return {};
  }
}

class InterfaceNode;

// TCP on one port of every node address; one accept thread per address.
class TcpListener : public Listener {
 public:
  TcpListener(InterfaceNode* node, uint16_t port) : node_(node), port_(port) {}
  ~TcpListener() override { Close(); }
  base::Error Open(const std::vector<std::string>& addresses);
  base::Result<std::shared_ptr<base::Conn>> Accept() override {
    auto c = accepted_.Recv(base::Context::Background());
    if (!c.ok()) return base::kClosed;
    return *c;
  }
  void Close() override {
    std::lock_guard lock(close_mu_);
    accepted_.Close();
    for (auto& l : listeners_) l->Close();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::string address() const override { return ":" + std::to_string(port_); }

 private:
  void AcceptLoop(base::Listener* l);

  InterfaceNode* node_;
  uint16_t port_;
  std::mutex close_mu_;
  std::vector<std::unique_ptr<base::Listener>> listeners_;
  std::vector<std::thread> threads_;
  base::Channel<std::shared_ptr<base::Conn>> accepted_{16};
};

class Packet : public PacketConn {
 public:
  Packet(InterfaceNode* node, std::unique_ptr<UdpSocket> s) : node_(node), sock_(std::move(s)) {}
  base::Result<std::pair<size_t, std::string>> ReadFrom(char* buf, size_t n) override;
  base::Error WriteTo(std::string_view data, std::string_view address) override {
    VB_ASSIGN_OR_RETURN(auto hp, SplitAddress(address));
    auto sa = MakeSockAddr(hp.first, hp.second);
    if (!sa) return base::Errorf("write udp: bad address {}", address);
    return sock_->SendTo(data, &*sa);
  }
  void SetReadDeadline(base::Deadline d) override { sock_->SetReadDeadline(d); }
  void Close() override { sock_->Close(); }
  std::string local_address() const override { return sock_->local_address(); }

 private:
  InterfaceNode* node_;
  std::unique_ptr<UdpSocket> sock_;
};

class DialedUdp : public DatagramConn {
 public:
  explicit DialedUdp(std::unique_ptr<UdpSocket> s) : sock_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = sock_->RecvFrom(buf, n);
    if (!r.ok()) return r.error();
    return r->first;
  }
  base::Error Write(std::string_view d) override { return sock_->SendTo(d, nullptr); }
  void SetReadDeadline(base::Deadline d) override { sock_->SetReadDeadline(d); }
  void Close() override { sock_->Close(); }
  std::string local_address() const override { return sock_->local_address(); }
  std::string remote_address() const override { return sock_->remote_address(); }

 private:
  std::unique_ptr<UdpSocket> sock_;
};

class Flows;

// One remote address:port of a flow listener.
class FlowConn : public DatagramConn {
 public:
  FlowConn(std::weak_ptr<Flows> owner, std::shared_ptr<UdpSocket> sock, SockAddr remote,
           std::string remote_text)
      : owner_(std::move(owner)),
        sock_(sock),
        remote_(remote),
        remote_text_(std::move(remote_text)) {}
  ~FlowConn() override { Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    base::Context ctx = base::Context::Background();
    std::function<void()> cancel = [] {};
    if (auto d = deadline()) std::tie(ctx, cancel) = base::WithDeadline(ctx, *d);
    auto d = inbox_.Recv(ctx);
    cancel();
    if (!d.ok()) return base::Is(d.error(), base::kChannelClosed) ? base::kClosed : base::kTimeout;
    size_t k = std::min(n, d->size());
    memcpy(buf, d->data(), k);
    return k;
  }
  base::Error Write(std::string_view d) override {
    if (inbox_.closed()) return base::kClosed;
    return sock_->SendTo(d, &remote_);
  }
  void SetReadDeadline(base::Deadline d) override {
    std::lock_guard lock(mu_);
    deadline_ = d;
  }
  void Close() override;
  std::string local_address() const override { return sock_->local_address(); }
  std::string remote_address() const override { return remote_text_; }
  // False when the inbox is full or closed; the datagram is dropped, as the network may.
  bool Deliver(std::string d) { return inbox_.TrySend(std::move(d)); }

 private:
  base::Deadline deadline() {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  std::weak_ptr<Flows> owner_;
  std::shared_ptr<UdpSocket> sock_;
  SockAddr remote_;
  std::string remote_text_;
  base::Channel<std::string> inbox_{256};
  std::mutex mu_;
  base::Deadline deadline_;
};

class Flows : public FlowListener, public std::enable_shared_from_this<Flows> {
 public:
  explicit Flows(InterfaceNode* node) : node_(node) {}
  ~Flows() override { Close(); }
  base::Error Open(const std::vector<std::string>& addresses, uint16_t port);
  void StartReaders() {
    for (auto& s : sockets_) threads_.emplace_back([this, s] { ReadLoop(s); });
  }
  base::Result<std::shared_ptr<DatagramConn>> Accept() override {
    auto c = accepted_.Recv(base::Context::Background());
    if (!c.ok()) return base::kClosed;
    return std::shared_ptr<DatagramConn>(*c);
  }
  void Close() override {
    std::lock_guard lock(close_mu_);
    accepted_.Close();
    for (auto& s : sockets_) s->Close();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  void Forget(const std::string& remote) {
    std::lock_guard lock(mu_);
    flows_.erase(remote);
  }

 private:
  void ReadLoop(const std::shared_ptr<UdpSocket>& sock);

  InterfaceNode* node_;
  std::mutex close_mu_;
  std::vector<std::shared_ptr<UdpSocket>> sockets_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<FlowConn>> flows_;
  base::Channel<std::shared_ptr<FlowConn>> accepted_{64};
};

void FlowConn::Close() {
  if (inbox_.closed()) return;
  inbox_.Close();
  if (auto owner = owner_.lock()) owner->Forget(remote_text_);
}

class InterfaceNode : public MeshNode, public LocalClient {
 public:
  InterfaceNode() = default;
  ~InterfaceNode() override { Close(); }

  void Configure(Config config) override {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }
  base::Error Start() override;
  base::Result<LocalClient*> GetLocalClient() override {
    VB_RETURN_IF_ERROR(Start());
    return static_cast<LocalClient*>(this);
  }
  base::Result<Status> Up(const base::Context& ctx) override;
  base::Result<std::shared_ptr<Listener>> ListenTCP(uint16_t port) override;
  base::Result<std::shared_ptr<PacketConn>> ListenPacket(std::string_view ipv4,
                                                         uint16_t port) override;
  base::Result<std::shared_ptr<FlowListener>> ListenUDPFlows(uint16_t port) override;
  base::Result<std::shared_ptr<base::Conn>> DialTCP(const base::Context& ctx,
                                                    std::string_view address) override;
  base::Result<std::shared_ptr<DatagramConn>> DialUDP(const base::Context& ctx,
                                                      std::string_view address) override;
  void Close() override;

  base::Result<Status> GetStatus(const base::Context&) override {
    std::lock_guard lock(mu_);
    return StatusLocked();
  }
  base::Result<PeerStatus> WhoIs(const base::Context& ctx, std::string_view address) override;
  base::Result<std::string> QueryDNS(const base::Context& ctx, std::string_view name,
                                     std::string_view type) override;
  base::Error Start(const base::Context& ctx, std::string_view auth_key) override;
  base::Error StartLoginInteractive(const base::Context& ctx) override;
  base::Error Logout(const base::Context& ctx) override;

  // Whether a connection or datagram from remote ("ip:port") may reach a listener.
  bool Admits(const std::string& remote) {
    auto ip = NormalizeIP(remote);
    std::lock_guard lock(mu_);
    return state_ == "Running" && ip && NodeByIPLocked(*ip) != nullptr;
  }
  void Track(std::function<bool(bool close)> closer) {
    std::lock_guard lock(mu_);
    std::erase_if(tracked_, [](auto& c) { return !c(false); });
    tracked_.push_back(std::move(closer));
  }
  template <typename T>
  void TrackShared(const std::shared_ptr<T>& p) {
    Track([w = std::weak_ptr<T>(p)](bool close) {
      auto s = w.lock();
      if (s && close) s->Close();
      return s != nullptr;
    });
  }

 private:
  Status StatusLocked() const;
  const control::Node* NodeByIPLocked(const std::string& ip) const;
  base::Result<SockAddr> ResolveLocked(std::string_view address, int* family) const;
  base::Result<SockAddr> LocalFor(int family) const;
  // The remote address of a dial and the node address to send from.
  base::Result<std::pair<SockAddr, SockAddr>> DialEnds(std::string_view address);
  std::vector<std::string> Addresses() const {
    std::lock_guard lock(mu_);
    return addresses_;
  }

  // Control side, on the control thread.
  void ControlLoop();
  void Step(const base::Context& ctx);
  base::Result<std::pair<int, json>> Call(const base::Context& ctx, const std::string& path,
                                          const json& body);
  base::Error RunMap(const base::Context& ctx, const control::Identity& id);
  // A connection to the coordination server and its "host:port".
  base::Result<std::unique_ptr<base::Conn>> DialControl(const base::Context& ctx,
                                                        std::string* hostport);
  void SetIdentity(const control::Identity& id);
  void DropIdentity();
  void Restart();  // ends the control thread's current step; caller holds mu_
  // Answers a Start with a key that waits on the steps of generation gen: the first answer
  // counts. Caller holds mu_.
  void SettleStart(uint64_t gen, std::string error) {
    if (settled_gen_ == gen) return;
    settled_gen_ = gen;
    settle_error_ = std::move(error);
    cv_.notify_all();
  }
  void DoLogout(const base::Context& ctx, const std::optional<control::Identity>& id);
  std::string IdentityPath() const {
    return (std::filesystem::path(config_.state_dir) / kIdentityFile).string();
  }
  void Log(const std::string& line) {
    if (config_.logf) config_.logf(line);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Config config_;
  bool started_ = false;
  bool closed_ = false;
  std::string state_ = "NoState";
  std::string auth_url_;
  std::string last_error_;  // a refusal of the configured key; ends Up
  // The key came through the local client's Start, which reports its refusal instead.
  bool client_key_ = false;
  bool want_interactive_ = false;
  uint64_t generation_ = 0;
  // The last step that settled a Start with a key, and its refusal or failure.
  uint64_t settled_gen_ = 0;
  std::string settle_error_;
  std::optional<control::Identity> identity_;
  // Read in the node's network namespace: at Start and by the control thread.
  std::vector<std::string> addresses_;
  bool logout_requested_ = false;
  uint64_t logouts_done_ = 0;
  std::string logout_error_;
  std::optional<control::Map> map_;
  std::function<void()> cancel_step_;
  std::pair<base::Context, std::function<void()>> root_ =
      base::WithCancel(base::Context::Background());
  std::thread control_;
  std::vector<std::function<bool(bool)>> tracked_;
};

base::Error TcpListener::Open(const std::vector<std::string>& addresses) {
  for (const auto& ip : addresses) {
    auto sa = MakeSockAddr(ip, port_);
    int fd = socket(sa->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::ErrnoError("socket", errno);
    auto l = std::make_unique<base::Listener>(fd, true, "");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sa->family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, sa->get(), sa->len) != 0 || listen(fd, 128) != 0) {
      return base::ErrnoError(
          fmt::format("listen {}", base::JoinHostPort(ip, std::to_string(port_))), errno);
    }
    listeners_.push_back(std::move(l));
  }
  for (auto& l : listeners_) threads_.emplace_back([this, p = l.get()] { AcceptLoop(p); });
  return {};
}

void TcpListener::AcceptLoop(base::Listener* l) {
  for (;;) {
    auto c = l->Accept();
    if (!c.ok()) return;
    std::shared_ptr<base::Conn> conn = std::move(*c);
    if (!node_->Admits(conn->remote_address())) {
      conn->Close();
      continue;
    }
    node_->TrackShared(conn);
    if (accepted_.Send(base::Context::Background(), conn)) return;
  }
}

base::Result<std::pair<size_t, std::string>> Packet::ReadFrom(char* buf, size_t n) {
  for (;;) {
    auto r = sock_->RecvFrom(buf, n);
    if (!r.ok() || node_->Admits(r->second)) return r;
  }
}

base::Error Flows::Open(const std::vector<std::string>& addresses, uint16_t port) {
  for (const auto& ip : addresses) {
    auto sa = MakeSockAddr(ip, port);
    VB_ASSIGN_OR_RETURN(auto s, UdpSocket::Open(*sa, nullptr));
    sockets_.push_back(std::move(s));
  }
  return {};
}

void Flows::ReadLoop(const std::shared_ptr<UdpSocket>& sock) {
  std::vector<char> buf(65536);
  for (;;) {
    auto r = sock->RecvFrom(buf.data(), buf.size());
    if (!r.ok()) {
      if (base::Is(r.error(), base::kClosed)) return;
      continue;
    }
    if (!node_->Admits(r->second)) continue;
    std::string data(buf.data(), r->first);
    std::shared_ptr<FlowConn> flow;
    bool fresh = false;
    {
      std::lock_guard lock(mu_);
      auto& slot = flows_[r->second];
      flow = slot.lock();
      if (!flow) {
        auto ip = NormalizeIP(r->second);
        auto hp = SplitAddress(r->second);
        auto sa = MakeSockAddr(*ip, hp->second);
        flow = std::make_shared<FlowConn>(weak_from_this(), sock, *sa, r->second);
        slot = flow;
        fresh = true;
      }
    }
    flow->Deliver(std::move(data));
    if (fresh) {
      node_->TrackShared(flow);
      if (!accepted_.TrySend(flow)) flow->Close();
    }
  }
}

base::Error InterfaceNode::Start() {
  std::lock_guard lock(mu_);
  if (closed_) return kNodeClosed;
  if (started_) return {};
  started_ = true;
  state_ = "Starting";
  std::ifstream in(IdentityPath());
  if (in) {
    try {
      identity_ = json::parse(in).get<control::Identity>();
    } catch (const std::exception&) {
      identity_.reset();  // unreadable: join again
    }
  }
  want_interactive_ = config_.auth_key.empty();
  addresses_ = InterfaceMeshAddresses();
  control_ = std::thread([this] { ControlLoop(); });
  return {};
}

base::Result<Status> InterfaceNode::Up(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (config_.control_url.empty()) {
      return base::Errorf("no control URL: joining the hosted coordination service is not built");
    }
  }
  VB_RETURN_IF_ERROR(Start());
  auto reg = base::NotifyWhenDone(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return kNodeClosed;
    if (state_ == "Running" && map_) return StatusLocked();
    if (!last_error_.empty()) return base::Errorf("{}", last_error_);
    if (base::Error e = ctx.err()) {
      return base::Wrapf(e, "node is {}", state_);
    }
    cv_.wait_for(lock, 1s);
  }
}

Status InterfaceNode::StatusLocked() const {
  Status s;
  s.Version = kVersion;
  s.BackendState = state_;
  s.AuthURL = auth_url_;
  s.TailscaleIPs = addresses_;
  if (map_ && state_ == "Running") {
    PeerStatus self = ToPeerStatus(map_->self);
    self.TailscaleIPs = s.TailscaleIPs;
    self.Online = true;
    s.Self = self;
    for (const auto& p : map_->peers) s.Peer[p.id] = ToPeerStatus(p);
  }
  return s;
}

const control::Node* InterfaceNode::NodeByIPLocked(const std::string& ip) const {
  if (!map_) return nullptr;
  auto holds = [&](const control::Node& n) {
    return std::any_of(n.addresses.begin(), n.addresses.end(),
                       [&](const std::string& a) { return NormalizeIP(a) == ip; });
  };
  if (holds(map_->self)) return &map_->self;
  for (const auto& p : map_->peers) {
    if (holds(p)) return &p;
  }
  return nullptr;
}

base::Result<PeerStatus> InterfaceNode::WhoIs(const base::Context&, std::string_view address) {
  auto ip = NormalizeIP(address);
  if (!ip) return base::Errorf("whois {}: not an IP address", address);
  std::lock_guard lock(mu_);
  const control::Node* n = NodeByIPLocked(*ip);
  if (n == nullptr) return base::Errorf("whois {}: no node with that address", *ip);
  return ToPeerStatus(*n);
}

base::Result<SockAddr> InterfaceNode::ResolveLocked(std::string_view address, int* family) const {
  VB_ASSIGN_OR_RETURN(auto hp, SplitAddress(address));
  std::string ip;
  if (auto norm = NormalizeIP(hp.first)) {
    if (!InMeshRange(*norm)) return base::Errorf("{} is not a mesh address", *norm);
    ip = *norm;
  } else {
    std::string name = Lower(hp.first);
    if (!name.empty() && name.back() == '.') name.pop_back();
    const control::Node* found = nullptr;
    auto matches = [&](const control::Node& n) {
      std::string dns = Lower(n.dns_name);
      if (!dns.empty() && dns.back() == '.') dns.pop_back();
      return dns == name || Lower(n.hostname) == name;
    };
    if (map_) {
      for (const auto& p : map_->peers) {
        if (matches(p)) found = &p;
      }
      if (found == nullptr && matches(map_->self)) found = &map_->self;
    }
    if (found == nullptr || found->addresses.empty()) {
      return base::Errorf("no mesh node named {}", hp.first);
    }
    ip = found->addresses.front();  // IPv4 first
  }
  auto sa = MakeSockAddr(ip, hp.second);
  *family = sa->family();
  return *sa;
}

base::Result<SockAddr> InterfaceNode::LocalFor(int family) const {
  for (const auto& a : Addresses()) {
    if (IsIPv4(a) == (family == AF_INET)) return *MakeSockAddr(a, 0);
  }
  return base::Errorf("node has no {} mesh address", family == AF_INET ? "IPv4" : "IPv6");
}

base::Result<std::shared_ptr<Listener>> InterfaceNode::ListenTCP(uint16_t port) {
  auto l = std::make_shared<TcpListener>(this, port);
  auto addresses = Addresses();
  if (addresses.empty()) return base::Errorf("node has no mesh address");
  VB_RETURN_IF_ERROR(l->Open(addresses));
  TrackShared(l);
  return std::shared_ptr<Listener>(l);
}

base::Result<std::shared_ptr<PacketConn>> InterfaceNode::ListenPacket(std::string_view ipv4,
                                                                      uint16_t port) {
  auto sa = MakeSockAddr(ipv4, port);
  if (!sa || sa->family() != AF_INET) return base::Errorf("{} is not an IPv4 address", ipv4);
  VB_ASSIGN_OR_RETURN(auto s, UdpSocket::Open(*sa, nullptr));
  auto p = std::make_shared<Packet>(this, std::move(s));
  TrackShared(p);
  return std::shared_ptr<PacketConn>(p);
}

base::Result<std::shared_ptr<FlowListener>> InterfaceNode::ListenUDPFlows(uint16_t port) {
  auto f = std::make_shared<Flows>(this);
  auto addresses = Addresses();
  if (addresses.empty()) return base::Errorf("node has no mesh address");
  VB_RETURN_IF_ERROR(f->Open(addresses, port));
  f->StartReaders();
  TrackShared(f);
  return std::shared_ptr<FlowListener>(f);
}

base::Result<std::pair<SockAddr, SockAddr>> InterfaceNode::DialEnds(std::string_view address) {
  SockAddr remote;
  int family = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return kNodeClosed;
    if (state_ != "Running") return base::Errorf("dial {}: node is {}", address, state_);
    auto r = ResolveLocked(address, &family);
    if (!r.ok()) return base::Wrapf(r.error(), "dial {}", address);
    remote = *r;
  }
  auto local = LocalFor(family);
  if (!local.ok()) return base::Wrapf(local.error(), "dial {}", address);
  return std::pair<SockAddr, SockAddr>(remote, *local);
}

base::Result<std::shared_ptr<base::Conn>> InterfaceNode::DialTCP(const base::Context& ctx,
                                                                 std::string_view address) {
  VB_ASSIGN_OR_RETURN(auto ends, DialEnds(address));
  const auto& [remote, local] = ends;
  int fd = socket(remote.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("socket", errno);
  if (bind(fd, local.get(), local.len) != 0) {
    int err = errno;
    close(fd);
    return base::ErrnoError("bind", err);
  }
  if (base::Error e = ConnectWithContext(fd, remote, ctx)) {
    close(fd);
    return base::Wrapf(e, "dial {}", address);
  }
  VB_ASSIGN_OR_RETURN(auto conn, base::Conn::Adopt(fd, true));
  std::shared_ptr<base::Conn> shared = std::move(conn);
  TrackShared(shared);
  return shared;
}

base::Result<std::shared_ptr<DatagramConn>> InterfaceNode::DialUDP(const base::Context&,
                                                                   std::string_view address) {
  VB_ASSIGN_OR_RETURN(auto ends, DialEnds(address));
  auto s = UdpSocket::Open(ends.second, &ends.first);
  if (!s.ok()) return base::Wrapf(s.error(), "dial {}", address);
  auto d = std::make_shared<DialedUdp>(std::move(*s));
  TrackShared(d);
  return std::shared_ptr<DatagramConn>(d);
}

base::Result<std::string> InterfaceNode::QueryDNS(const base::Context& ctx, std::string_view name,
                                                  std::string_view type) {
  std::string server;
  {
    std::lock_guard lock(mu_);
    if (map_) server = map_->dns;
  }
  if (server.empty()) return base::Errorf("query dns: no DNS server in the map");
  VB_ASSIGN_OR_RETURN(uint16_t qtype, DNSType(type));
  VB_ASSIGN_OR_RETURN(auto hp, SplitAddress(server));
  auto remote = MakeSockAddr(hp.first, hp.second);
  if (!remote) return base::Errorf("query dns: bad server {}", server);
  auto local = LocalFor(remote->family());
  if (!local.ok()) return base::Wrap(local.error(), "query dns");
  VB_ASSIGN_OR_RETURN(auto sock, UdpSocket::Open(*local, &*remote));
  uint16_t id = uint16_t(std::random_device{}());
  VB_RETURN_IF_ERROR(sock->SendTo(BuildDNSQuery(id, name, qtype), nullptr));
  auto deadline = ctx.deadline().value_or(base::Clock::now() + 5s);
  sock->SetReadDeadline(deadline);
  auto reg = ctx.OnDone([s = sock.get()] { s->Close(); });
  std::string buf(65535, '\0');
  for (;;) {
    auto r = sock->RecvFrom(buf.data(), buf.size());
    if (!r.ok()) {
      if (base::Error e = ctx.err()) return base::Wrap(e, "query dns");
      return base::Wrap(r.error(), "query dns");
    }
    if (r->first >= 2 && uint16_t((uint8_t(buf[0]) << 8) | uint8_t(buf[1])) == id) {
      return buf.substr(0, r->first);
    }
  }
}

// Without an identity, waits for the registration the key starts: a refused key, or a
// coordination server that cannot be reached, is the error. After a failure to reach it the
// node goes on trying with the key.
base::Error InterfaceNode::Start(const base::Context& ctx, std::string_view auth_key) {
  VB_RETURN_IF_ERROR(Start());
  auto reg = base::NotifyWhenDone(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  config_.auth_key = std::string(auth_key);
  client_key_ = true;
  last_error_.clear();
  if (identity_) return {};
  Restart();
  const uint64_t gen = generation_;
  while (settled_gen_ != gen) {
    if (closed_) return kNodeClosed;
    if (generation_ != gen) return {};  // a later start, login or logout took over
    if (base::Error e = ctx.err()) return base::Wrap(e, "start");
    cv_.wait_for(lock, 1s);
  }
  if (!settle_error_.empty()) return base::Errorf("{}", settle_error_);
  return {};
}

base::Error InterfaceNode::StartLoginInteractive(const base::Context&) {
  VB_RETURN_IF_ERROR(Start());
  std::lock_guard lock(mu_);
  if (identity_ || !auth_url_.empty()) return {};
  want_interactive_ = true;
  last_error_.clear();
  Restart();
  return {};
}

// The control thread makes the call: it lives in the node's network namespace.
base::Error InterfaceNode::Logout(const base::Context& ctx) {
  VB_RETURN_IF_ERROR(Start());
  auto reg = base::NotifyWhenDone(ctx, mu_, cv_);
  std::unique_lock lock(mu_);
  const uint64_t done = logouts_done_;
  logout_requested_ = true;
  Restart();
  while (logouts_done_ == done) {
    if (closed_) return kNodeClosed;
    if (base::Error e = ctx.err()) return base::Wrap(e, "logout");
    cv_.wait_for(lock, 1s);
  }
  if (!logout_error_.empty()) return base::Errorf("logout: {}", logout_error_);
  return {};
}

void InterfaceNode::DoLogout(const base::Context& ctx, const std::optional<control::Identity>& id) {
  std::string err;
  if (id) {
    auto r = Call(ctx, "/logout", {{"id", id->id}, {"secret", id->secret}});
    if (!r.ok()) err = r.error().message();
  }
  if (err.empty()) DropIdentity();
  std::lock_guard lock(mu_);
  if (err.empty()) {
    config_.auth_key.clear();
    want_interactive_ = false;
  }
  logout_error_ = err;
  ++logouts_done_;
  cv_.notify_all();
}

void InterfaceNode::Restart() {
  ++generation_;
  if (cancel_step_) cancel_step_();
  cv_.notify_all();
}

void InterfaceNode::Close() {
  std::vector<std::function<bool(bool)>> tracked;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    state_ = "Stopped";
    tracked.swap(tracked_);
    cv_.notify_all();
  }
  root_.second();
  for (auto& c : tracked) c(true);
  if (control_.joinable()) control_.join();
}

void InterfaceNode::SetIdentity(const control::Identity& id) {
  std::error_code ec;
  std::filesystem::create_directories(config_.state_dir, ec);
  chmod(config_.state_dir.c_str(), 0700);
  std::string path = IdentityPath(), tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    std::string text = json(id).dump();
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
    close(fd);
    if (ok) rename(tmp.c_str(), path.c_str());
  }
  std::lock_guard lock(mu_);
  identity_ = id;
  auth_url_.clear();
}

void InterfaceNode::DropIdentity() {
  std::lock_guard lock(mu_);
  unlink(IdentityPath().c_str());
  identity_.reset();
  map_.reset();
  auth_url_.clear();
  if (!closed_) state_ = "NeedsLogin";
}

base::Result<std::unique_ptr<base::Conn>> InterfaceNode::DialControl(const base::Context& ctx,
                                                                     std::string* hostport) {
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = config_.control_url;
  }
  *hostport = url.rfind("http://", 0) == 0 ? url.substr(7) : url;
  if (auto slash = hostport->find('/'); slash != std::string::npos) hostport->resize(slash);
  return base::DialTCP(ctx, *hostport, 10s);
}

base::Result<std::pair<int, json>> InterfaceNode::Call(const base::Context& ctx,
                                                       const std::string& path, const json& body) {
  std::string hostport;
  VB_ASSIGN_OR_RETURN(auto conn, DialControl(ctx, &hostport));
  auto reg = ctx.OnDone([c = conn.get()] { c->Close(); });
  conn->SetDeadline(base::Clock::now() + 60s);
  http::Request req{"POST", path, {{"Content-Type", "application/json"}}, body.dump(), ""};
  VB_ASSIGN_OR_RETURN(auto resp, http::RoundTrip(*conn, req, hostport));
  json j = json::object();
  if (!resp.body.empty()) j = json::parse(resp.body, nullptr, false);
  if (j.is_discarded()) return base::Errorf("control {}: bad reply", path);
  return std::pair<int, json>(resp.status, j);
}

void InterfaceNode::ControlLoop() {
  for (;;) {
    base::Context ctx = base::Context::Background();
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      std::tie(ctx, cancel) = base::WithCancel(root_.first);
      cancel_step_ = cancel;
    }
    Step(ctx);
    cancel();
  }
}

void InterfaceNode::Step(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // A restart between making ctx and here ended it already; the next step gets a fresh one.
  if (ctx.done()) return;
  const uint64_t gen = generation_;
  auto identity = identity_;
  std::string key = config_.auth_key;
  const bool client_key = client_key_;
  bool interactive = want_interactive_;
  auto wait_change = [&] {
    while (!closed_ && generation_ == gen) cv_.wait(lock);
  };
  if (config_.control_url.empty()) {
    SettleStart(gen, "no control URL: joining the hosted coordination service is not built");
    return wait_change();
  }
  addresses_ = InterfaceMeshAddresses();
  json addresses = addresses_;
  // Only a registration with a key has an outcome for Start to report.
  if (identity || key.empty() || logout_requested_) SettleStart(gen, "");
  if (logout_requested_) {
    logout_requested_ = false;
    lock.unlock();
    return DoLogout(ctx, identity);
  }
  json hello = {
      {"hostname", config_.hostname}, {"ephemeral", config_.ephemeral}, {"addresses", addresses}};
  lock.unlock();

  if (identity) {
    base::Error e = RunMap(ctx, *identity);
    if (!e.ok()) (void)base::Sleep(ctx, kRetryPause);
    return;
  }
  if (!key.empty()) {
    hello["auth_key"] = key;
    auto r = Call(ctx, "/register", hello);
    if (!r.ok()) {
      {
        std::lock_guard l(mu_);
        if (generation_ == gen) SettleStart(gen, fmt::format("register: {}", r.error().message()));
      }
      (void)base::Sleep(ctx, kRetryPause);
      return;
    }
    if (r->first == 200) {
      SetIdentity(r->second.get<control::Identity>());
      std::lock_guard l(mu_);
      return SettleStart(gen, "");
    }
    lock.lock();
    if (generation_ != gen) return;
    std::string refusal = fmt::format("register: {}", r->second.value("error", "refused"));
    config_.auth_key.clear();
    state_ = "NeedsLogin";
    SettleStart(gen, refusal);
    // A refused client key leaves the node as it was before, waiting for a login.
    if (client_key) return;
    last_error_ = refusal;
    return wait_change();
  }
  if (!interactive) {
    lock.lock();
    state_ = "NeedsLogin";
    cv_.notify_all();
    return wait_change();
  }
  auto r = Call(ctx, "/register", hello);
  if (!r.ok() || r->first != 202) {
    (void)base::Sleep(ctx, kRetryPause);
    return;
  }
  std::string pending = r->second.value("pending", "");
  std::string auth_url = r->second.value("auth_url", "");
  {
    std::lock_guard l(mu_);
    if (generation_ != gen) return;
    state_ = "NeedsLogin";
    auth_url_ = auth_url;
    cv_.notify_all();
  }
  Log(fmt::format("To authenticate, visit: {}", auth_url));
  while (!ctx.done()) {
    auto w = Call(ctx, "/register/wait", {{"pending", pending}});
    if (w.ok() && w->first == 200) return SetIdentity(w->second.get<control::Identity>());
    if (w.ok() && w->first == 410) {
      std::lock_guard l(mu_);
      auth_url_.clear();
      return;
    }
    if (!w.ok()) (void)base::Sleep(ctx, kRetryPause);
  }
}

base::Error InterfaceNode::RunMap(const base::Context& ctx, const control::Identity& id) {
  std::string hostport;
  VB_ASSIGN_OR_RETURN(auto conn, DialControl(ctx, &hostport));
  auto reg = ctx.OnDone([c = conn.get()] { c->Close(); });
  json body = {{"id", id.id}, {"secret", id.secret}, {"addresses", Addresses()}};
  http::Request req{"POST", "/map", {{"Content-Type", "application/json"}}, body.dump(), ""};
  std::string pending;
  auto resp = http::StreamRoundTrip(*conn, req, hostport, [&](std::string_view piece) {
    pending.append(piece);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.empty()) continue;
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      std::lock_guard lock(mu_);
      if (closed_) return false;
      map_ = j.get<control::Map>();
      state_ = "Running";
      cv_.notify_all();
    }
    return true;
  });
  if (!resp.ok()) return resp.error();
  if (resp->status == 401) {
    DropIdentity();
    return {};
  }
  return base::Errorf("map stream ended ({})", resp->status);
}

}  // namespace

std::string Status::ToJSON() const {
  auto peer = [](const PeerStatus& p) {
    return json{{"ID", p.ID},
                {"HostName", p.HostName},
                {"DNSName", p.DNSName},
                {"TailscaleIPs", p.TailscaleIPs},
                {"Online", p.Online}};
  };
  json j = {{"Version", Version},
            {"BackendState", BackendState},
            {"AuthURL", AuthURL},
            {"TailscaleIPs", TailscaleIPs}};
  if (Self) j["Self"] = peer(*Self);
  json peers = json::object();
  for (const auto& [id, p] : Peer) peers[id] = peer(p);
  j["Peer"] = peers;
  return j.dump();
}

std::unique_ptr<MeshNode> NewInterfaceMeshNode() { return std::make_unique<InterfaceNode>(); }

}  // namespace velbrook::meshnode
