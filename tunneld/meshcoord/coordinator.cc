#include "tunneld/meshcoord/coordinator.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "base/encoding.h"
#include "tunneld/meshnode/addr.h"
#include "tunneld/meshnode/dns.h"

namespace velbrook::meshcoord {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using meshnode::control::Identity;
using meshnode::control::Node;

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out.push_back(char(rd() & 0xff));
  return base::HexEncode(out);
}

http::Response Reply(int status, const json& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump(), {}};
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Coordinator::Coordinator(std::string base_url, std::string domain)
    : base_url_(std::move(base_url)), domain_(std::move(domain)) {}

Coordinator::~Coordinator() { Close(); }

void Coordinator::AddAuthKey(std::string key) {
  std::lock_guard lock(mu_);
  keys_.push_back(std::move(key));
}

void Coordinator::AddStaticNode(Node node) {
  std::lock_guard lock(mu_);
  node.online = true;
  Entry e{node, RandomHex(16), false, true, 0};
  nodes_[node.id] = e;
  ++version_;
  cv_.notify_all();
}

bool Coordinator::Approve(std::string_view auth_url) {
  std::string token(auth_url.substr(auth_url.rfind('/') + 1));
  std::lock_guard lock(mu_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return false;
  it->second.approved = true;
  cv_.notify_all();
  return true;
}

void Coordinator::SetDNSFault(std::string_view name, uint16_t type, DNSFault fault) {
  std::lock_guard lock(mu_);
  faults_[{Lower(std::string(name)), type}] = fault;
}

void Coordinator::SetDNSAddress(std::string address) {
  std::lock_guard lock(mu_);
  dns_address_ = std::move(address);
}

std::vector<Node> Coordinator::Nodes() {
  std::lock_guard lock(mu_);
  std::vector<Node> out;
  for (const auto& [id, e] : nodes_) out.push_back(e.node);
  return out;
}

void Coordinator::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Identity Coordinator::AddNodeLocked(Node node, bool ephemeral) {
  // A host name already taken gets a numbered suffix, as DNS names must be unique.
  std::string base = Lower(node.hostname), name = base;
  for (int n = 1;; ++n) {
    bool taken = std::any_of(nodes_.begin(), nodes_.end(),
                             [&](const auto& kv) { return kv.second.node.hostname == name; });
    if (!taken) break;
    name = base + "-" + std::to_string(n);
  }
  node.hostname = name;
  node.id = "n" + std::to_string(next_id_++) + RandomHex(4);
  node.dns_name = name + "." + domain_ + ".";
  Entry e{node, RandomHex(16), ephemeral, false, 0};
  nodes_[node.id] = e;
  ++version_;
  cv_.notify_all();
  return Identity{node.id, e.secret, node.hostname, node.dns_name};
}

http::Response Coordinator::Register(const json& body) {
  Node node;
  node.hostname = body.value("hostname", "node");
  node.addresses = body.value("addresses", std::vector<std::string>{});
  bool ephemeral = body.value("ephemeral", false);
  std::string key = body.value("auth_key", "");
  std::lock_guard lock(mu_);
  if (!key.empty()) {
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) {
      return Reply(401, {{"error", "invalid auth key"}});
    }
    return Reply(200, AddNodeLocked(node, ephemeral));
  }
  std::string token = RandomHex(12);
  pending_[token] = Pending{node, ephemeral, false};
  return Reply(202, {{"auth_url", base_url_ + "/a/" + token}, {"pending", token}});
}

http::Response Coordinator::Wait(const json& body) {
  std::string token = body.value("pending", "");
  std::unique_lock lock(mu_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return Reply(410, {{"error", "unknown login"}});
  cv_.wait_for(lock, 1s,
               [&] { return closed_ || pending_.count(token) == 0 || pending_[token].approved; });
  it = pending_.find(token);
  if (it == pending_.end()) return Reply(410, {{"error", "unknown login"}});
  if (!it->second.approved) return {204, {}, "", {}};
  Pending p = it->second;
  pending_.erase(it);
  return Reply(200, AddNodeLocked(p.node, p.ephemeral));
}

std::string Coordinator::MapLineLocked(const std::string& id) {
  meshnode::control::Map m;
  m.self = nodes_[id].node;
  for (const auto& [other, e] : nodes_) {
    if (other != id) m.peers.push_back(e.node);
  }
  m.dns = dns_address_;
  return json(m).dump() + "\n";
}

http::Response Coordinator::Map(const json& body) {
  std::string id = body.value("id", "");
  std::string secret = body.value("secret", "");
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.secret != secret || it->second.is_static) {
      return Reply(401, {{"error", "unknown node"}});
    }
    if (body.contains("addresses")) {
      it->second.node.addresses = body.value("addresses", std::vector<std::string>{});
    }
    it->second.node.online = true;
    it->second.streams++;
    ++version_;
    cv_.notify_all();
  }
  http::Response resp{200, {{"Content-Type", "application/x-ndjson"}}, "", {}};
  resp.stream = [this, id](const http::ChunkWriter& write) {
    std::unique_lock lock(mu_);
    uint64_t sent = 0;
    for (;;) {
      if (closed_ || nodes_.count(id) == 0) break;
      std::string line;
      if (sent != version_) {
        sent = version_;
        line = MapLineLocked(id);
      } else {
        line = "\n";  // keeps the stream alive and finds a gone node
      }
      lock.unlock();
      bool ok = write(line);
      lock.lock();
      if (!ok) break;
      cv_.wait_for(lock, 250ms, [&] { return closed_ || sent != version_; });
    }
    auto it = nodes_.find(id);
    if (it == nodes_.end()) return;
    if (--it->second.streams == 0) {
      it->second.node.online = false;
      if (it->second.ephemeral) nodes_.erase(it);
      ++version_;
      cv_.notify_all();
    }
  };
  return resp;
}

http::Response Coordinator::Logout(const json& body) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(body.value("id", ""));
  if (it != nodes_.end() && it->second.secret == body.value("secret", "")) {
    nodes_.erase(it);
    ++version_;
    cv_.notify_all();
  }
  return Reply(200, json::object());
}

http::Response Coordinator::Handle(const http::Request& r) {
  if (r.method == "GET" && r.target.rfind("/a/", 0) == 0) {
    if (Approve(r.target)) return {200, {}, "login approved\n", {}};
    return {404, {}, "unknown login\n", {}};
  }
  if (r.method != "POST") return Reply(405, {{"error", "method not allowed"}});
  json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Reply(400, {{"error", "bad json"}});
  try {
    if (r.target == "/register") return Register(body);
    if (r.target == "/register/wait") return Wait(body);
    if (r.target == "/map") return Map(body);
    if (r.target == "/logout") return Logout(body);
  } catch (const std::exception& e) {
    return Reply(400, {{"error", e.what()}});
  }
  return Reply(404, {{"error", "not found"}});
}

void Coordinator::ServeHTTP(base::Listener& listener) {
  http::Serve(http::Accepting(listener), [this](const http::Request& r) { return Handle(r); });
}

void Coordinator::ServeDNS(meshnode::UdpSocket& sock) {
  std::string buf(4096, '\0');
  for (;;) {
    auto r = sock.RecvFrom(buf.data(), buf.size());
    if (!r.ok()) {
      if (base::Is(r.error(), base::kClosed)) return;
      continue;
    }
    auto q = meshnode::ParseDNSQuery(std::string_view(buf.data(), r->first));
    if (!q.ok()) continue;
    std::vector<std::string> addresses;
    bool found = false;
    DNSFault fault = DNSFault::kNone;
    {
      std::lock_guard lock(mu_);
      if (auto f = faults_.find({q->name, q->type}); f != faults_.end()) fault = f->second;
      for (const auto& [id, e] : nodes_) {
        std::string dns = Lower(e.node.dns_name);
        if (!dns.empty() && dns.back() == '.') dns.pop_back();
        if (dns != q->name) continue;
        found = true;
        for (const auto& a : e.node.addresses) {
          if (meshnode::IsIPv4(a) == (q->type == meshnode::kTypeA)) addresses.push_back(a);
        }
      }
    }
    if (fault == DNSFault::kNoReply) continue;
    auto hp = base::SplitHostPort(r->second);
    auto to = meshnode::MakeSockAddr(hp->first, uint16_t(std::stoi(hp->second)));
    std::string reply;
    if (fault == DNSFault::kMalformed) {
      reply = std::string(buf.data(), 2) + "\x81";  // the id, then a cut header
    } else {
      reply = meshnode::BuildDNSReply(*q, found ? 0 : meshnode::kRcodeNXDomain, addresses);
    }
    (void)sock.SendTo(reply, &*to);
  }
}

}  // namespace velbrook::meshcoord
