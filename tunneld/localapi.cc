#include "tunneld/localapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "tunneld/meshnode/addr.h"
#include "tunneld/meshnode/dns.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;

constexpr size_t kForwardBodyLimit = 4096;
constexpr size_t kProbeBodyLimit = 65536;
constexpr auto kProbeTimeout = 5s;
constexpr auto kResolveTimeout = 5s;
constexpr size_t kMaxNameLength = 253;
constexpr char kProbePort[] = "18080";
constexpr char kProbePath[] = "/api/health/";

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

http::Response errorReply(int status, std::string_view message) {
  base::Json j = base::Json::object();
  j["error"] = message;
  return writeJSON(status, j);
}

http::Response plainText(int status, std::string body) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::move(body),
          {}};
}

// Query decoding: "+" is a blank and %XX a byte; a bad escape is kept as it is.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of key in the request's query, "" when absent.
std::string queryValue(const http::Request& r, std::string_view key) {
  size_t q = r.target.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(r.target).substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? "" : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (unescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1));
  }
  return "";
}

// A 0600 temporary file beside path holding data; its name, or the error.
base::Result<std::string> writeTemp(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return base::ErrnoError(fmt::format("create {}", tmp), errno);
  base::Error err;
  for (std::string_view rest = data; !rest.empty() && !err;) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::ErrnoError(fmt::format("write {}", tmp), errno);
    } else {
      rest.remove_prefix(size_t(n));
    }
  }
  if (!err && fsync(fd) != 0) err = base::ErrnoError(fmt::format("sync {}", tmp), errno);
  close(fd);
  if (err) {
    unlink(tmp.c_str());
    return err;
  }
  return tmp;
}

enum class readState { kOK, kMissing, kFailed };

readState readWhole(const std::string& path, std::string* out, base::Error* err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return readState::kMissing;
    *err = base::ErrnoError(fmt::format("open {}", path), errno);
    return readState::kFailed;
  }
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = base::ErrnoError(fmt::format("read {}", path), errno);
      close(fd);
      return readState::kFailed;
    }
    if (n == 0) break;
    out->append(buf, size_t(n));
  }
  close(fd);
  return readState::kOK;
}

const base::Json* member(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

base::Result<std::string> loadOrCreateControlToken(const std::string& stateDir) {
  const std::string path = (std::filesystem::path(stateDir) / kControlTokenFile).string();
  std::string content;
  base::Error err;
  readState st = readWhole(path, &content, &err);
  if (st == readState::kOK && !content.empty()) return content;
  if (st == readState::kFailed) return err;

  VB_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(32));
  std::string token = base::HexEncode(raw);
  VB_ASSIGN_OR_RETURN(std::string tmp, writeTemp(path, token));
  // A new file appears whole through link, which refuses to replace one that a concurrent
  // start made first; an empty file is replaced by rename, so an older mode never applies.
  if (st == readState::kMissing) {
    if (link(tmp.c_str(), path.c_str()) == 0) {
      unlink(tmp.c_str());
      return token;
    }
    int e = errno;
    unlink(tmp.c_str());
    if (e != EEXIST) return base::ErrnoError(fmt::format("create {}", path), e);
    if (readWhole(path, &content, &err) == readState::kOK && !content.empty()) return content;
    if (err) return err;
    VB_ASSIGN_OR_RETURN(tmp, writeTemp(path, token));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::ErrnoError(fmt::format("write {}", path), e);
  }
  return token;
}

bool requireToken(const http::Request& r, std::string_view token) {
  std::string want = "Bearer " + std::string(token);
  std::string got = http::Find(r.headers, "Authorization").value_or("");
  return base::ConstantTimeEqual(got, want);
}

http::Response writeJSON(int status, const base::Json& value) {
  return {status, {{"Content-Type", "application/json"}}, base::WriteJson(value) + "\n", {}};
}

base::Result<std::string> canonicalProbeHost(std::string_view host) {
  std::string h = std::string(base::TrimASCIISpace(host));
  if (h.empty()) return base::Errorf("empty host");
  if (auto ip = canonicalIP(trimBrackets(h))) return *ip;
  std::string name = h;
  if (!name.empty() && name.back() == '.') name.pop_back();
  name = lower(name);
  if (name.empty() || name.find_first_of("/\\:@") != std::string::npos) {
    return base::Errorf("invalid host");
  }
  return name;
}

bool statusContainsProbePeer(const meshnode::Status* status, std::string_view host) {
  if (status == nullptr) return false;
  if (auto ip = canonicalIP(host)) {
    for (const auto& [id, peer] : status->Peer) {
      for (const auto& a : peer.TailscaleIPs) {
        if (canonicalIP(a) == ip) return true;
      }
    }
    return false;
  }
  for (const auto& [id, peer] : status->Peer) {
    std::string name = peer.DNSName;
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (lower(name) == host) return true;
  }
  return false;
}

namespace {

// Reads a DNS message; every read is checked against its end.
class dnsReader {
 public:
  explicit dnsReader(std::string_view msg) : msg_(msg) {}

  base::Result<uint16_t> u16() {
    if (off_ + 2 > msg_.size()) return truncated();
    uint16_t v = uint16_t((uint8_t(msg_[off_]) << 8) | uint8_t(msg_[off_ + 1]));
    off_ += 2;
    return v;
  }
  base::Error skip(size_t n) {
    if (off_ + n > msg_.size()) return truncated();
    off_ += n;
    return {};
  }
  // Skips a name: labels up to the root label or a compression pointer.
  base::Error skipName() {
    for (size_t total = 0;;) {
      if (off_ >= msg_.size()) return truncated();
      uint8_t len = uint8_t(msg_[off_]);
      if ((len & 0xC0) == 0xC0) {
        if (off_ + 2 > msg_.size()) return truncated();
        if ((size_t(len & 0x3F) << 8 | uint8_t(msg_[off_ + 1])) >= msg_.size()) {
          return base::Errorf("dns: invalid pointer");
        }
        off_ += 2;
        return {};
      }
      if ((len & 0xC0) != 0) return base::Errorf("dns: invalid label");
      off_ += 1;
      if (len == 0) return {};
      total += len + 1;
      if (total > 255) return base::Errorf("dns: name too long");
      VB_RETURN_IF_ERROR(skip(len));
    }
  }
  std::string_view take(size_t n) {
    std::string_view s = msg_.substr(off_, n);
    off_ += n;
    return s;
  }
  size_t remaining() const { return msg_.size() - off_; }

 private:
  static base::Error truncated() { return base::Errorf("dns: message truncated"); }
  std::string_view msg_;
  size_t off_ = 0;
};

}  // namespace

base::Result<std::vector<std::string>> dnsAnswerAddresses(std::string_view msg) {
  dnsReader r(msg);
  VB_RETURN_IF_ERROR(r.skip(4));  // id, flags
  VB_ASSIGN_OR_RETURN(uint16_t qd, r.u16());
  VB_ASSIGN_OR_RETURN(uint16_t an, r.u16());
  VB_RETURN_IF_ERROR(r.skip(4));  // authority and additional counts
  for (uint16_t i = 0; i < qd; ++i) {
    VB_RETURN_IF_ERROR(r.skipName());
    VB_RETURN_IF_ERROR(r.skip(4));
  }
  std::vector<std::string> out;
  for (uint16_t i = 0; i < an; ++i) {
    VB_RETURN_IF_ERROR(r.skipName());
    VB_ASSIGN_OR_RETURN(uint16_t type, r.u16());
    VB_RETURN_IF_ERROR(r.skip(6));  // class, ttl
    VB_ASSIGN_OR_RETURN(uint16_t len, r.u16());
    if (len > r.remaining()) return base::Errorf("dns: message truncated");
    std::string_view data = r.take(len);
    char buf[INET6_ADDRSTRLEN];
    if (type == meshnode::kTypeA) {
      if (len != 4) return base::Errorf("dns: invalid A record length");
      out.push_back(inet_ntop(AF_INET, data.data(), buf, sizeof buf));
    } else if (type == meshnode::kTypeAAAA) {
      if (len != 16) return base::Errorf("dns: invalid AAAA record length");
      in6_addr a;
      memcpy(&a, data.data(), 16);
      if (IN6_IS_ADDR_V4MAPPED(&a)) {
        out.push_back(std::string("::ffff:") + inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf));
      } else {
        out.push_back(inet_ntop(AF_INET6, &a, buf, sizeof buf));
      }
    }
  }
  return out;
}

std::optional<std::string> normalizeResolveName(std::string_view name) {
  std::string n = lower(std::string(base::TrimASCIISpace(name)));
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty() || n.size() > kMaxNameLength ||
      n.find_first_of(" \t\r\n/\\@") != std::string::npos) {
    return std::nullopt;
  }
  return n;
}

base::Result<forwardRequest> decodeForwardRequest(std::string_view body) {
  VB_ASSIGN_OR_RETURN(base::Json j, base::ParseJson(body));
  if (!j.is_object()) return base::Errorf("forward request: not an object");
  forwardRequest req;
  auto integer = [](const base::Json& v, int64_t* out) -> base::Error {
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return base::Errorf("forward request: number out of range");
    }
    if (!v.is_number_integer()) return base::Errorf("forward request: not an integer");
    *out = v.get<int64_t>();
    return {};
  };
  auto boolean = [](const base::Json& v, bool* out) -> base::Error {
    if (!v.is_boolean()) return base::Errorf("forward request: not a boolean");
    *out = v.get<bool>();
    return {};
  };
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const base::Json& v = it.value();
    if (v.is_null()) {
      if (k == "port" || k == "ttl_seconds" || k == "one_shot" || k == "peer" ||
          k == "local_port" || k == "persistent" || k == "redirect_https")
        continue;
      return base::Errorf("forward request: unknown key {}", base::Quote(k));
    }
    base::Error e;
    if (k == "port") {
      e = integer(v, &req.Port);
    } else if (k == "ttl_seconds") {
      e = integer(v, &req.TTLSeconds);
    } else if (k == "local_port") {
      e = integer(v, &req.LocalPort);
    } else if (k == "one_shot") {
      e = boolean(v, &req.OneShot);
    } else if (k == "persistent") {
      e = boolean(v, &req.Persistent);
    } else if (k == "redirect_https") {
      e = boolean(v, &req.RedirectHTTPS);
    } else if (k == "peer") {
      if (!v.is_string()) return base::Errorf("forward request: peer is not text");
      req.Peer = v.get<std::string>();
    } else {
      return base::Errorf("forward request: unknown key {}", base::Quote(k));
    }
    if (e) return e;
  }
  return req;
}

localAPI::localAPI(meshnode::MeshNode* srv, meshnode::LocalClient* lc, std::string token,
                   std::string velbrookAddr)
    : srv_(srv), lc_(lc), token_(std::move(token)), velbrookAddr_(std::move(velbrookAddr)) {}

void localAPI::setTurnCredentials(std::shared_ptr<const turnrelay::turnCredentials> creds) {
  turnCreds_.store(std::move(creds));
}
void localAPI::setForwards(forwardManager* forwards) { forwards_.store(forwards); }
void localAPI::markForwardsUp() { forwardsUp_.store(true); }

http::Response localAPI::Handle(const http::Request& r) const {
  if (!requireToken(r, token_)) {
    return errorReply(401, "missing or invalid control token (read <statedir>/control.token)");
  }
  http::Response resp = route(r);
  if (r.method == "HEAD") resp.body.clear();
  return resp;
}

base::Error localAPI::Serve(base::Listener& ln) const {
  return http::Serve(http::Accepting(ln), [this](const http::Request& r) { return Handle(r); },
                     {.header_timeout = kAPIHeaderTimeout, .max_conns = kAPIMaxConns});
}

http::Response localAPI::route(const http::Request& r) const {
  using Fn = http::Response (localAPI::*)(const http::Request&) const;
  struct routeEntry {
    const char* method;
    const char* path;
    Fn fn;
  };
  static const routeEntry kRoutes[] = {
      {"GET", "/status", &localAPI::handleStatus},
      {"GET", "/health", &localAPI::handleHealth},
      {"GET", "/probe", &localAPI::handleProbe},
      {"GET", "/turnprobe", &localAPI::handleTurnProbe},
      {"POST", "/login", &localAPI::handleLogin},
      {"POST", "/logout", &localAPI::handleLogout},
      {"GET", "/forwards", &localAPI::handleListForwards},
      {"POST", "/forwards", &localAPI::handleAddForward},
      {"GET", "/resolve", &localAPI::handleResolve},
  };
  const std::string path = r.target.substr(0, r.target.find('?'));
  std::vector<std::string> allowed;
  auto allows = [&](std::string_view method) {
    return r.method == method || (method == "GET" && r.method == "HEAD");
  };
  for (const auto& route : kRoutes) {
    if (path != route.path) continue;
    if (allows(route.method)) return (this->*route.fn)(r);
    allowed.push_back(route.method);
    if (std::string_view(route.method) == "GET") allowed.push_back("HEAD");
  }
  constexpr std::string_view kPortPrefix = "/forwards/";
  if (path.size() > kPortPrefix.size() && path.compare(0, kPortPrefix.size(), kPortPrefix) == 0 &&
      path.find('/', kPortPrefix.size()) == std::string::npos) {
    if (r.method == "DELETE") return handleRemoveForward(r, path.substr(kPortPrefix.size()));
    allowed.push_back("DELETE");
  }
  if (allowed.empty()) return plainText(404, "404 page not found\n");
  std::sort(allowed.begin(), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  http::Response resp = plainText(405, "Method Not Allowed\n");
  resp.headers.push_back({"Allow", allow});
  return resp;
}

http::Response localAPI::handleStatus(const http::Request& r) const {
  if (lc_ == nullptr) return errorReply(503, "tailnet node is not up yet");
  auto st = lc_->GetStatus(r.ctx);
  if (!st.ok()) return errorReply(503, st.error().message());
  return {200, {{"Content-Type", "application/json"}}, st->ToJSON() + "\n", {}};
}

http::Response localAPI::handleHealth(const http::Request& r) const {
  base::Result<meshnode::Status> st = base::Errorf("tailnet node is not up yet");
  if (lc_ != nullptr) st = lc_->GetStatus(r.ctx);
  base::Json j = base::Json::object();  // keys in sorted order
  if (st.ok()) j["auth_url"] = st->AuthURL;
  j["backend_state"] = st.ok() ? st->BackendState : "Unknown";
  if (forwardManager* f = forwards_.load()) {
    base::Json list = base::Json::array();
    for (const auto& info : f->List()) list.push_back(forwardInfoJSON(info));
    j["dynamic_forwards"] = list;
  }
  if (!st.ok()) j["error"] = st.error().message();
  base::Json fixed = base::Json::object();
  fixed["18080"] = "http://" + velbrookAddr_;
  fixed["7880"] = "tcp://127.0.0.1:7880";
  j["forwards"] = fixed;
  j["forwards_up"] = forwardsUp_.load();
  if (st.ok() && st->Self) j["self_dns_name"] = st->Self->DNSName;
  return writeJSON(200, j);
}

http::Response localAPI::handleProbe(const http::Request& r) const {
  auto host = canonicalProbeHost(queryValue(r, "host"));
  if (!host.ok()) return errorReply(400, "missing or invalid host parameter");
  std::string port = queryValue(r, "port");
  if (port.empty()) port = kProbePort;
  if (port != kProbePort) return errorReply(400, "unsupported probe port");
  std::string path = queryValue(r, "path");
  if (path.empty()) path = kProbePath;
  if (path != kProbePath) return errorReply(400, "unsupported probe path");
  if (lc_ == nullptr || srv_ == nullptr) return errorReply(503, "tailnet status unavailable");
  auto st = lc_->GetStatus(r.ctx);
  if (!st.ok()) return errorReply(503, "tailnet status unavailable");
  if (!statusContainsProbePeer(&*st, *host)) {
    return errorReply(403, "probe host is not a current tailnet peer");
  }
  const std::string hostPort = base::JoinHostPort(*host, port);
  const std::string url = "http://" + hostPort + path;

  base::Json out = base::Json::object();
  auto fail = [&](const base::Error& e) {
    out["error"] = fmt::format("Get {}: {}", base::Quote(url), e);
    out["ok"] = false;
    out["url"] = url;
    return writeJSON(200, out);
  };
  // The whole exchange, dial included, has one limit. No redirect is followed: a 3xx is
  // reported as it came.
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kProbeTimeout);
  auto deadline = base::Clock::now() + kProbeTimeout;
  auto conn = srv_->DialTCP(ctx, hostPort);
  if (!conn.ok()) {
    cancel();
    return fail(conn.error());
  }
  (*conn)->SetDeadline(deadline);
  // The client leaving ends the exchange too.
  auto closeOnDone = ctx.OnDone([c = *conn] { c->Close(); });
  std::string body;
  auto start = std::chrono::steady_clock::now();
  auto resp = http::StreamRoundTrip(
      **conn, {"GET", path, {}, "", ""}, hostPort, [&](std::string_view piece) {
        body.append(piece.substr(0, std::min(piece.size(), kProbeBodyLimit - body.size())));
        return body.size() < kProbeBodyLimit;
      });
  auto elapsed = std::chrono::steady_clock::now() - start;
  closeOnDone.Reset();
  cancel();
  (*conn)->Close();
  if (!resp.ok()) return fail(resp.error());
  int status = resp->status;
  out["body"] = body;
  out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  out["ok"] = status == 200;
  out["status_code"] = status;
  out["url"] = url;
  return writeJSON(200, out);
}

http::Response localAPI::handleTurnProbe(const http::Request& r) const {
  auto creds = turnCreds_.load();
  if (!creds) return errorReply(503, "turn not running");
  if (lc_ == nullptr || srv_ == nullptr) return errorReply(503, "node not on tailnet");
  auto st = lc_->GetStatus(r.ctx);
  if (!st.ok() || !st->Self || st->TailscaleIPs.empty()) {
    return errorReply(503, "node not on tailnet");
  }
  std::string ipv4;
  for (const auto& ip : st->TailscaleIPs) {
    if (meshnode::IsIPv4(ip)) {
      ipv4 = ip;
      break;
    }
  }
  if (ipv4.empty()) return errorReply(503, "no IPv4 tailnet address");
  auto result = turnrelay::runTurnProbe(r.ctx, *srv_, *creds, ipv4);
  if (!result.ok()) {
    base::Json j = base::Json::object();
    j["error"] = result.error().message();
    j["ok"] = false;
    return writeJSON(200, j);
  }
  return writeJSON(200, *result);
}

http::Response localAPI::handleLogin(const http::Request& r) const {
  std::string key;
  if (auto j = base::ParseJson(r.body); j.ok() && j->is_object()) {
    if (const base::Json* v = member(*j, "auth_key"); v && v->is_string()) {
      key = v->get<std::string>();
    }
  }
  if (key.empty()) return errorReply(400, "auth_key is required");
  if (lc_ == nullptr) return errorReply(502, "tailnet node is not up yet");
  if (base::Error e = lc_->Start(r.ctx, key)) {
    return errorReply(502, e.message());
  }
  if (base::Error e = lc_->StartLoginInteractive(r.ctx)) {
    return errorReply(502, e.message());
  }
  return writeJSON(200, base::Json{{"ok", true}});
}

http::Response localAPI::handleLogout(const http::Request& r) const {
  if (lc_ == nullptr) return errorReply(502, "tailnet node is not up yet");
  if (base::Error e = lc_->Logout(r.ctx)) {
    return errorReply(502, e.message());
  }
  return writeJSON(200, base::Json{{"ok", true}});
}

http::Response localAPI::handleListForwards(const http::Request&) const {
  base::Json list = base::Json::array();
  if (forwardManager* f = forwards_.load()) {
    for (const auto& info : f->List()) list.push_back(forwardInfoJSON(info));
  }
  base::Json j = base::Json::object();
  j["forwards"] = list;
  return writeJSON(200, j);
}

http::Response localAPI::handleAddForward(const http::Request& r) const {
  forwardManager* f = forwards_.load();
  if (f == nullptr) return errorReply(503, "tailnet node is not up yet");
  // A body past the limit is cut there, which leaves no valid object.
  auto req = decodeForwardRequest(std::string_view(r.body).substr(0, kForwardBodyLimit));
  if (!req.ok() || r.body.size() > kForwardBodyLimit) return errorReply(400, "invalid JSON body");
  auto added = f->Add(*req);
  if (!added.info) return errorReply(added.error.status, added.error.message);
  return writeJSON(201, forwardInfoJSON(*added.info));
}

http::Response localAPI::handleRemoveForward(const http::Request&, std::string_view port) const {
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  bool ok = !digits.empty() && digits.size() <= 18;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    n = n * 10 + (c - '0');
  }
  if (!ok) return errorReply(400, "invalid port");
  if (negative) n = -n;
  forwardManager* f = forwards_.load();
  if (f == nullptr || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max() ||
      !f->Remove(int(n))) {
    return errorReply(404, "no such forward");
  }
  return {204, {}, "", {}};
}

http::Response localAPI::handleResolve(const http::Request& r) const {
  auto name = normalizeResolveName(queryValue(r, "name"));
  if (!name) return errorReply(400, "name must be a DNS name");
  if (lc_ == nullptr) return errorReply(503, "tailnet node is not up yet");
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kResolveTimeout);
  std::vector<std::string> addresses;
  base::Error remembered;
  for (const char* type : {"A", "AAAA"}) {
    auto reply = lc_->QueryDNS(ctx, *name + ".", type);
    if (!reply.ok()) {
      remembered = reply.error();
      continue;
    }
    auto found = dnsAnswerAddresses(*reply);
    if (!found.ok()) {
      remembered = found.error();
      continue;
    }
    addresses.insert(addresses.end(), found->begin(), found->end());
  }
  cancel();
  base::Json j = base::Json::object();
  if (!addresses.empty() || !remembered) {
    j["addresses"] = addresses;
    j["name"] = *name;
    if (addresses.empty()) j["addresses"] = base::Json::array();
    return writeJSON(200, j);
  }
  j["error"] = remembered.message();
  j["name"] = *name;
  return writeJSON(502, j);
}

}  // namespace velbrook::tunneld
