#include "mesh/shared/tailscale_status.h"

#include <algorithm>

#include "base/json.h"
#include "base/unicode.h"
#include "mesh/shared/uuid.h"

namespace mesh {

namespace {

// Unordered objects: the engine's document has one member per peer, and member order is
// not read.
using Json = nlohmann::json;

base::Error WrongType(std::string_view key, std::string_view want) {
  return base::Errorf("status: \"{}\" is not {}", key, want);
}

// The member key of obj, or nullptr when it is absent or null.
const Json* Member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Error ReadText(const Json& obj, std::string_view key, std::optional<std::string>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return WrongType(key, "a text");
  out = v->get<std::string>();
  return {};
}

base::Error ReadTexts(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_array()) return WrongType(key, "a list of texts");
  for (const Json& item : *v) {
    if (!item.is_string()) return WrongType(key, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return {};
}

base::Result<Node> DecodeNode(const Json& doc, std::string_view where) {
  if (!doc.is_object()) return WrongType(where, "an object");
  Node n;
  std::optional<std::string> id;
  VB_RETURN_IF_ERROR(ReadText(doc, "ID", id));
  if (id) {
    n.id = std::move(*id);
  } else {
    VB_ASSIGN_OR_RETURN(n.id, RandomUUID());
  }
  VB_RETURN_IF_ERROR(ReadText(doc, "HostName", n.hostName));
  VB_RETURN_IF_ERROR(ReadText(doc, "DNSName", n.dnsName));
  VB_RETURN_IF_ERROR(ReadText(doc, "OS", n.os));
  VB_RETURN_IF_ERROR(ReadTexts(doc, "TailscaleIPs", n.tailscaleIPs));
  if (const Json* v = Member(doc, "Online")) {
    if (!v->is_boolean()) return WrongType("Online", "a boolean");
    n.online = v->get<bool>();
  }
  VB_RETURN_IF_ERROR(ReadText(doc, "Relay", n.relay));
  VB_RETURN_IF_ERROR(ReadText(doc, "CurAddr", n.curAddr));
  VB_RETURN_IF_ERROR(ReadTexts(doc, "Tags", n.tags));
  return n;
}

}  // namespace

std::optional<std::string> Node::PrimaryIPv4() const {
  for (const auto& ip : tailscaleIPs) {
    if (ip.find('.') != std::string::npos) return ip;
  }
  return std::nullopt;
}

std::optional<std::string> Node::MagicDNSName() const {
  if (!dnsName || dnsName->empty()) return std::nullopt;
  if (dnsName->ends_with('.')) return dnsName->substr(0, dnsName->size() - 1);
  return dnsName;
}

std::string Node::ConnectionDescription() const {
  if (curAddr && !curAddr->empty()) return "direct " + *curAddr;
  if (relay && !relay->empty()) return "relay " + *relay;
  if (online) return "connecting\u2026";
  return "offline";
}

base::Result<TailscaleStatus> TailscaleStatus::Decode(std::string_view json) {
  Json doc = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error::New("status: not valid JSON");
  if (!doc.is_object()) return base::Error::New("status: not an object");
  TailscaleStatus s;
  VB_RETURN_IF_ERROR(ReadText(doc, "Version", s.version));
  std::optional<std::string> state;
  VB_RETURN_IF_ERROR(ReadText(doc, "BackendState", state));
  if (state) s.backendState = std::move(*state);
  if (const Json* self = Member(doc, "Self")) {
    VB_ASSIGN_OR_RETURN(s.selfNode, DecodeNode(*self, "Self"));
  }
  std::vector<std::pair<std::string, Node>> keyed;
  if (const Json* peers = Member(doc, "Peer")) {
    if (!peers->is_object()) return WrongType("Peer", "an object");
    for (const auto& [name, value] : peers->items()) {
      VB_ASSIGN_OR_RETURN(Node n, DecodeNode(value, "Peer"));
      if (std::find(n.tags.begin(), n.tags.end(), kPrivateDNSTag) != n.tags.end()) continue;
      std::string key = base::unicode::ComparisonKey(n.hostName.value_or(""));
      keyed.emplace_back(std::move(key), std::move(n));
    }
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, n] : keyed) s.peers.push_back(std::move(n));
  return s;
}

}  // namespace mesh
