#include "tunneld/forwards.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "base/format.h"
#include "base/timer.h"
#include "tunneld/http/http.h"
#include "tunneld/tunneld.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;

constexpr int kMinPort = 1024;
constexpr int kMaxPort = 65535;
constexpr int kMaxTTL = 3600;
constexpr auto kDefaultTTL = 600s;
constexpr size_t kMaxForwards = 16;
constexpr auto kDialTimeout = 5s;
constexpr auto kWhoisTimeout = 3s;
constexpr auto kRedirectHeaderTimeout = 10s;
constexpr int kRedirectPort = 80;

const std::set<int>& lowServicePorts() {
  static const std::set<int> ports{80, 443};
  return ports;
}

forwardError bad(std::string message) { return {400, std::move(message)}; }
forwardError conflict(std::string message) { return {409, std::move(message)}; }

// Copies src to dst; a clean end half-closes dst, anything else closes both. The bytes
// copied.
int64_t copyHalf(base::Conn& src, base::Conn& dst) {
  char buf[64 * 1024];
  int64_t total = 0;
  bool failed = false;
  for (;;) {
    auto n = src.Read(buf, sizeof buf);
    if (!n.ok()) {
      failed = !base::Is(n.error(), base::kEOF);
      break;
    }
    if (dst.WriteAll(std::string_view(buf, *n))) {
      failed = true;
      break;
    }
    total += int64_t(*n);
  }
  if (failed || dst.CloseWrite()) {
    src.Close();
    dst.Close();
  }
  return total;
}

}  // namespace

std::string_view trimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> canonicalIP(std::string_view text) {
  std::string s(text);
  char buf[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    memcpy(&v4, &v6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &v4, buf, sizeof buf);
  }
  return inet_ntop(AF_INET6, &v6, buf, sizeof buf);
}

std::string formatRFC3339Nano(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  time_t secs = time_t(ns / 1000000000);
  long frac = long(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  tm local{};
  localtime_r(&secs, &local);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

base::Json forwardInfoJSON(const forwardInfo& f) {
  base::Json j = base::Json::object();
  j["port"] = f.Port;
  j["local_port"] = f.LocalPort;
  j["target"] = f.Target;
  j["created_at"] = formatRFC3339Nano(f.CreatedAt);
  j["expires_at"] = f.ExpiresAt ? formatRFC3339Nano(*f.ExpiresAt) : "0001-01-01T00:00:00Z";
  j["one_shot"] = f.OneShot;
  j["persistent"] = f.Persistent;
  j["redirect_https"] = f.RedirectHTTPS;
  if (!f.Peer.empty()) j["peer"] = f.Peer;
  j["connections"] = f.Connections;
  return j;
}

struct forwardManager::forwardEntry {
  forwardInfo info;  // fixed after creation; the count lives in connections
  std::shared_ptr<meshnode::Listener> ln;
  uint64_t timer = 0;
  std::atomic<int64_t> connections = 0;

  std::mutex mu;
  bool closed = false;
  std::map<base::Conn*, std::weak_ptr<base::Conn>> active;

  forwardInfo report() const {
    forwardInfo out = info;
    out.Connections = connections.load();
    return out;
  }
  bool track(const std::shared_ptr<base::Conn>& c) {
    std::lock_guard lock(mu);
    if (closed) return false;
    std::erase_if(active, [](const auto& kv) { return kv.second.expired(); });
    active[c.get()] = c;
    return true;
  }
  void untrack(base::Conn* c) {
    std::lock_guard lock(mu);
    active.erase(c);
  }
  // Runs once: closes the listener and cuts every tracked connection (their blocked copies
  // wake up; each descriptor is released once its last user ends). Returns the timer to
  // cancel, which the caller does once it holds no lock the timer's callback takes.
  uint64_t close() {
    std::lock_guard lock(mu);
    if (closed) return 0;
    closed = true;
    ln->Close();
    for (auto& [ptr, weak] : active) {
      if (auto c = weak.lock()) c->Close();
    }
    active.clear();
    return std::exchange(timer, 0);
  }
};

forwardManager::forwardManager(forwardHooks hooks, std::vector<int> reservedPorts)
    : hooks_(std::move(hooks)), reserved_(reservedPorts.begin(), reservedPorts.end()) {}

forwardManager::~forwardManager() {
  CloseAll();
  std::list<worker> rest;
  {
    std::lock_guard lock(threadsMu_);
    rest.swap(threads_);
  }
  for (auto& w : rest) w.thread.join();
}

void forwardManager::spawn(std::function<void()> fn) {
  std::list<worker> finished;
  std::lock_guard lock(threadsMu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    auto next = std::next(it);
    if (it->done.load()) finished.splice(finished.end(), threads_, it);
    it = next;
  }
  auto& w = threads_.emplace_back();
  w.thread = std::thread([fn = std::move(fn), &w] {
    fn();
    w.done.store(true);
  });
  for (auto& f : finished) f.thread.join();
}

std::optional<forwardError> forwardManager::admitLocked(int port,
                                                        std::shared_ptr<meshnode::Listener>* ln) {
  if (reserved_.count(port)) {
    return conflict(fmt::format("port {} is reserved by a fixed forward", port));
  }
  if (entries_.count(port)) return conflict(fmt::format("port {} is already forwarded", port));
  if (entries_.size() >= kMaxForwards) {
    return conflict(fmt::format("at most {} dynamic forwards may be active", kMaxForwards));
  }
  auto l = hooks_.listen(uint16_t(port));
  if (!l.ok()) return conflict(fmt::format("listen tailnet :{}: {}", port, l.error()));
  *ln = *l;
  return std::nullopt;
}

forwardManager::addResult forwardManager::Add(const forwardRequest& req) {
  if (req.RedirectHTTPS) {
    if (req.Port != kRedirectPort || req.LocalPort != 0 || req.OneShot || !req.Persistent ||
        req.TTLSeconds != 0) {
      return {std::nullopt,
              bad("redirect_https is a persistent forward on port 80 with no target")};
    }
    return addRedirect(req);
  }
  if (req.LocalPort != 0) {
    if (req.LocalPort < kMinPort || req.LocalPort > kMaxPort) {
      return {std::nullopt,
              bad(fmt::format("local_port must be between {} and {}", kMinPort, kMaxPort))};
    }
    if (!lowServicePorts().count(int(req.Port)) && (req.Port < kMinPort || req.Port > kMaxPort)) {
      return {std::nullopt,
              bad(fmt::format("port must be 80, 443 or between {} and {}", kMinPort, kMaxPort))};
    }
    if (req.OneShot) return {std::nullopt, bad("a service forward cannot be one-shot")};
  } else {
    if (req.Port < kMinPort || req.Port > kMaxPort) {
      return {std::nullopt, bad(fmt::format("port must be between {} and {}", kMinPort, kMaxPort))};
    }
    if (req.Persistent) {
      return {std::nullopt, bad("only a service forward (local_port) may be persistent")};
    }
  }
  if (req.TTLSeconds < 0) return {std::nullopt, bad("ttl_seconds must not be negative")};
  if (req.TTLSeconds > kMaxTTL) {
    return {std::nullopt, bad(fmt::format("ttl_seconds must not exceed {}", kMaxTTL))};
  }
  if (req.Persistent && req.TTLSeconds != 0) {
    return {std::nullopt, bad("a persistent forward takes no ttl_seconds")};
  }
  const int port = int(req.Port);
  const int local = req.LocalPort != 0 ? int(req.LocalPort) : port;
  const std::string peer = std::string(base::TrimASCIISpace(req.Peer));
  if (peer.find_first_of(" \t\r\n/\\@") != std::string::npos) {
    return {std::nullopt, bad("peer must be a tailnet IP or node id")};
  }

  auto e = std::make_shared<forwardEntry>();
  {
    std::lock_guard lock(mu_);
    if (auto refused = admitLocked(port, &e->ln)) return {std::nullopt, *refused};
    e->info.Port = port;
    e->info.LocalPort = local;
    e->info.Target = fmt::format("127.0.0.1:{}", local);
    e->info.CreatedAt = hooks_.now();
    e->info.OneShot = req.OneShot;
    e->info.Persistent = req.Persistent;
    e->info.Peer = peer;
    if (req.Persistent) {
      hooks_.logf(fmt::format("service forward tailnet :{} -> {} (persistent, peer {})", port,
                              e->info.Target, base::Quote(peer)));
    } else {
      auto limit = req.TTLSeconds != 0 ? std::chrono::seconds(req.TTLSeconds) : kDefaultTTL;
      e->info.ExpiresAt = e->info.CreatedAt + limit;
      std::weak_ptr<forwardEntry> weak = e;
      e->timer = base::ScheduleTimer(base::Clock::now() + limit, [this, port, weak] {
        auto entry = weak.lock();
        if (entry && remove(port, entry)) {
          hooks_.logf(fmt::format("dynamic forward :{} expired", port));
        }
      });
      hooks_.logf(fmt::format("dynamic forward tailnet :{} -> {} (ttl {}, one_shot {}, peer {})",
                              port, e->info.Target, base::FormatDuration(limit),
                              base::FormatValue(req.OneShot), base::Quote(peer)));
    }
    entries_[port] = e;
  }
  spawn([this, e] { serve(e); });
  return {e->report(), {}};
}

forwardManager::addResult forwardManager::addRedirect(const forwardRequest& req) {
  if (!std::string(base::TrimASCIISpace(req.Peer)).empty()) {
    return {std::nullopt, bad("redirect_https cannot be pinned to a peer")};
  }
  auto e = std::make_shared<forwardEntry>();
  {
    std::lock_guard lock(mu_);
    if (auto refused = admitLocked(kRedirectPort, &e->ln)) return {std::nullopt, *refused};
    e->info.Port = kRedirectPort;
    e->info.LocalPort = 0;
    e->info.Target = "https redirect";
    e->info.CreatedAt = hooks_.now();
    e->info.Persistent = true;
    e->info.RedirectHTTPS = true;
    entries_[kRedirectPort] = e;
  }
  spawn([this, e] { serveRedirect(e); });
  hooks_.logf(
      fmt::format("service forward tailnet :{} -> https redirect (persistent)", kRedirectPort));
  return {e->report(), {}};
}

void forwardManager::serve(const std::shared_ptr<forwardEntry>& e) {
  http::ServeConnections([&] { return e->ln->Accept(); },
                         [&](const std::shared_ptr<base::Conn>& c) { handleConn(e, c); });
}

namespace {

// The https URL for a plain-HTTP request: Host without its port (an IPv6 address keeps its
// brackets), path and query unchanged.
std::string redirectLocation(const http::Request& r) {
  std::string host = http::Find(r.headers, "Host").value_or("");
  if (auto hp = base::SplitHostPort(host); hp.ok()) {
    host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
  }
  std::string_view target = r.target;
  if (target.find("://") != std::string_view::npos) {  // absolute form: keep path and query
    size_t slash = target.find('/', target.find("://") + 3);
    target = slash == std::string_view::npos ? "/" : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string path(target.substr(0, q));
  std::string query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  return "https://" + host + path + (query.empty() ? "" : "?" + query);
}

}  // namespace

void forwardManager::serveRedirect(const std::shared_ptr<forwardEntry>& e) {
  // Each connection is tracked so that removal cuts it.
  auto accept = [&]() -> base::Result<std::shared_ptr<base::Conn>> {
    for (;;) {
      VB_ASSIGN_OR_RETURN(auto c, e->ln->Accept());
      if (!e->track(c)) {
        c->Close();
        continue;  // closed: the next Accept fails
      }
      return c;
    }
  };
  http::Serve(accept,
              [&](const http::Request& r) {
                e->connections.fetch_add(1);
                return http::Response{
                    308,
                    {{"Location", redirectLocation(r)}, {"Content-Type", "text/plain"}},
                    "Permanent Redirect\n",
                    {}};
              },
              {.header_timeout = kRedirectHeaderTimeout});
}

void forwardManager::handleConn(const std::shared_ptr<forwardEntry>& e,
                                const std::shared_ptr<base::Conn>& mesh) {
  struct closer {
    base::Conn* c;
    ~closer() {
      if (c) c->Close();
    }
  };
  closer closeMesh{mesh.get()};
  if (!e->track(mesh)) return;
  struct untracker {
    forwardEntry* e;
    base::Conn* c;
    ~untracker() {
      if (c) e->untrack(c);
    }
  };
  untracker untrackMesh{e.get(), mesh.get()};
  const forwardInfo& info = e->info;
  if (!info.Peer.empty() && !connectionFromPeer(mesh->remote_address(), info.Peer)) {
    hooks_.logf(fmt::format("dynamic forward :{} refused {}: not the pinned peer", info.Port,
                            mesh->remote_address()));
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDialTimeout);
  auto dialed = hooks_.dial(ctx, uint16_t(info.LocalPort));
  cancel();
  if (!dialed.ok()) {
    hooks_.logf(
        fmt::format("dynamic forward :{} dial {}: {}", info.Port, info.Target, dialed.error()));
    return;
  }
  std::shared_ptr<base::Conn> loop = *dialed;
  closer closeLoop{loop.get()};
  if (!e->track(loop)) return;
  untracker untrackLoop{e.get(), loop.get()};
  e->connections.fetch_add(1);

  int64_t up = 0;
  std::thread upstream([&] { up = copyHalf(*mesh, *loop); });
  int64_t down = copyHalf(*loop, *mesh);
  upstream.join();
  if (info.OneShot && up > 0 && down > 0 && remove(info.Port, e)) {
    hooks_.logf(
        fmt::format("dynamic forward :{} retired after its one-shot connection", info.Port));
  }
}

bool forwardManager::connectionFromPeer(const std::string& remoteAddress, const std::string& pin) {
  auto hp = base::SplitHostPort(remoteAddress);
  if (!hp.ok()) return false;
  auto remoteIP = canonicalIP(hp->first);
  if (!remoteIP) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWhoisTimeout);
  auto who = hooks_.whois(ctx, remoteAddress);
  cancel();
  if (!who.ok() || who->first.empty()) return false;
  std::string_view p = trimBrackets(pin);
  if (auto pinIP = canonicalIP(p)) {
    if (*pinIP != *remoteIP) return false;
  } else if (p != who->first) {
    return false;
  }
  for (const auto& a : who->second) {
    if (canonicalIP(a) == remoteIP) return true;
  }
  return false;
}

bool forwardManager::remove(int port, const std::shared_ptr<forwardEntry>& e) {
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(port);
    if (it == entries_.end() || it->second != e) return false;
    timer = e->close();
    entries_.erase(it);
  }
  // Outside the lock: a callback that is waiting for mu_ finds the entry gone and ends. From
  // the timer's own callback this returns at once.
  if (timer != 0) base::CancelTimer(timer);
  return true;
}

bool forwardManager::Remove(int port) {
  std::shared_ptr<forwardEntry> e;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(port);
    if (it == entries_.end()) return false;
    e = it->second;
  }
  return remove(port, e);
}

std::vector<forwardInfo> forwardManager::List() {
  std::lock_guard lock(mu_);
  std::vector<forwardInfo> out;
  out.reserve(entries_.size());
  for (const auto& [port, e] : entries_) out.push_back(e->report());
  return out;
}

void forwardManager::CloseAll() {
  for (const auto& f : List()) Remove(f.Port);
}

std::unique_ptr<forwardManager> newForwardManager(meshnode::MeshNode* node,
                                                  meshnode::LocalClient* lc,
                                                  std::vector<int> reservedPorts) {
  forwardHooks h;
  h.listen = [node](uint16_t port) { return node->ListenTCP(port); };
  h.dial = [](const base::Context& ctx,
              uint16_t port) -> base::Result<std::shared_ptr<base::Conn>> {
    VB_ASSIGN_OR_RETURN(auto c, base::DialTCP(ctx, fmt::format("127.0.0.1:{}", port), {}));
    return std::shared_ptr<base::Conn>(std::move(c));
  };
  h.whois = [lc](const base::Context& ctx, const std::string& address)
      -> base::Result<std::pair<std::string, std::vector<std::string>>> {
    VB_ASSIGN_OR_RETURN(auto who, lc->WhoIs(ctx, address));
    if (who.ID.empty()) return base::Errorf("whois: no node");
    return std::make_pair(who.ID, who.TailscaleIPs);
  };
  h.now = [] { return std::chrono::system_clock::now(); };
  h.logf = [](const std::string& line) { Log().Print(line); };
  return std::make_unique<forwardManager>(std::move(h), std::move(reservedPorts));
}

}  // namespace velbrook::tunneld
