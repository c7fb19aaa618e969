// ServeConfigurationManager: serve rules into the engine's serve configuration, the
// config hash and the plan and capabilities documents.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <regex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "mesh/helper/serve_configuration.h"

namespace mesh::helper {

const base::Error ServeError::kInvalid = base::Error::New("invalid Serve request");
const base::Error ServeError::kCommand = base::Error::New("Serve command failed");
const base::Error ServeError::kDrift = base::Error::New(
    "Velbrook VPN Serve configuration changed unexpectedly; refusing to overwrite unknown "
    "routes.");

base::Error ServeError::Invalid(std::string message) {
  return base::WrapMessage(kInvalid, std::move(message));
}

base::Error ServeError::Command(std::string message) {
  return base::WrapMessage(kCommand, std::move(message));
}

namespace {

// Escapes as the library's compact writer does, with "/" as "\/"; false on text that is
// not valid UTF-8.
bool WriteString(std::string_view text, std::string& out) {
  out += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '/':
        out += "\\/";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
    }
    if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char32_t rune;
      const size_t n = base::DecodeRune(text.substr(i), &rune);
      if (n == 0) return false;
      out.append(text.substr(i, n));
      i += n - 1;
    }
  }
  out += '"';
  return true;
}

bool WriteSorted(const base::Json& value, std::string& out) {
  switch (value.type()) {
    case base::Json::value_t::object: {
      std::vector<const std::pair<const std::string, base::Json>*> members;
      members.reserve(value.size());
      for (const auto& member : value.get_ref<const base::Json::object_t&>()) {
        members.push_back(&member);
      }
      // std::string orders by unsigned bytes.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        if (!WriteString(members[i]->first, out)) return false;
        out += ':';
        if (!WriteSorted(members[i]->second, out)) return false;
      }
      out += '}';
      return true;
    }
    case base::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const base::Json& item : value) {
        if (!first) out += ',';
        first = false;
        if (!WriteSorted(item, out)) return false;
      }
      out += ']';
      return true;
    }
    case base::Json::value_t::string:
      return WriteString(value.get_ref<const std::string&>(), out);
    case base::Json::value_t::binary:
    case base::Json::value_t::discarded:
      return false;
    default:
      // Numbers, booleans and null in the library's own plain forms.
      out += value.dump();
      return true;
  }
}

}  // namespace

base::Result<std::string> SortedJson(const base::Json& value) {
  std::string out;
  if (!WriteSorted(value, out)) {
    return ServeError::Command("Unable to encode Serve configuration JSON.");
  }
  return out;
}

std::string ErrorObject(const std::string& description) {
  auto text = SortedJson(base::Json{{"error", description}});
  return text.ok() ? *text : R"({"error":"Velbrook VPN helper failed."})";
}

base::Result<std::string> ConfigHash(const base::Json& config) {
  VB_ASSIGN_OR_RETURN(std::string text, SortedJson(config));
  return base::HexEncode(base::Sha256Sum(text));
}

std::set<std::string> SystemDNSAddresses(const std::string& host) {
  std::set<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (a->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    if (addr != nullptr && ::inet_ntop(a->ai_family, addr, text, sizeof text) != nullptr) {
      out.insert(text);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

namespace {

constexpr const char* kInvalidRules = "Invalid Velbrook Serve rules JSON.";
constexpr const char* kInvalidDNSName = "Velbrook VPN did not report a valid DNS name.";
constexpr const char* kUnsupportedFields = "Velbrook Serve rule contains unsupported fields.";
constexpr int kIngressPort = 59443;

// The pieces of text between dots; keep_empty keeps the empty ones.
std::vector<std::string> Split(std::string_view text, bool keep_empty) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t dot = text.find('.', at);
    std::string_view piece = text.substr(at, dot == std::string_view::npos ? dot : dot - at);
    if (keep_empty || !piece.empty()) out.emplace_back(piece);
    if (dot == std::string_view::npos) return out;
    at = dot + 1;
  }
}

std::string Join(std::vector<std::string>::const_iterator begin,
                 std::vector<std::string>::const_iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A rule's member names are exactly these.
bool HasExactly(const base::Json& rule, std::initializer_list<const char*> names) {
  if (rule.size() != names.size()) return false;
  for (const char* name : names) {
    if (!rule.contains(name)) return false;
  }
  return true;
}

// The configuration being rendered, with the singleton kinds seen so far.
struct Rendering {
  base::Json tcp = base::Json::object();
  base::Json web = base::Json::object();
  std::set<std::string> singletons;

  base::Error RequireSingleton(const std::string& kind) {
    if (!singletons.insert(kind).second) {
      return ServeError::Invalid("Duplicate " + kind + " Serve rule.");
    }
    return {};
  }

  base::Error AddHTTP(int port, const std::string& path, int target_port, const std::string& host) {
    const std::string key = std::to_string(port);
    const base::Json listener = {{"HTTP", true}};
    if (tcp.contains(key) && tcp[key] != listener) {
      return ServeError::Invalid("Duplicate Velbrook Serve listener on port " + key + ".");
    }
    tcp[key] = listener;
    const std::string web_key = host + ":" + key;
    if (web.contains(web_key)) {
      return ServeError::Invalid("Duplicate Velbrook Serve host on port " + key + ".");
    }
    web[web_key] = {
        {"Handlers", {{path, {{"Proxy", "http://127.0.0.1:" + std::to_string(target_port)}}}}}};
    return {};
  }

  base::Error AddTCP(int port, int target_port) {
    const std::string key = std::to_string(port);
    if (tcp.contains(key)) {
      return ServeError::Invalid("Duplicate Velbrook Serve listener on port " + key + ".");
    }
    tcp[key] = {{"TCPForward", "127.0.0.1:" + std::to_string(target_port)}};
    return {};
  }
};

}  // namespace

std::vector<std::string> DNSLabels(std::string_view name) { return Split(name, false); }

std::string DeviceZone(std::string_view dns_name) {
  const std::vector<std::string> labels = DNSLabels(dns_name);
  return labels.empty() ? "" : Join(labels.begin() + 1, labels.end());
}

base::Result<std::string> CanonicalDNSName(std::string_view name) {
  const base::Error invalid = ServeError::Invalid(kInvalidDNSName);
  if (name.empty() || IsSpace(name.front()) || IsSpace(name.back())) return invalid;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.ends_with('.') || name.size() > 253) return invalid;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const std::string& label : Split(lower, true)) {
    if (!ValidASCIILabel(label)) return invalid;
  }
  return lower;
}

bool ValidASCIILabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

bool ValidServiceLabel(std::string_view label) {
  return label.size() <= 40 && !label.empty() && label.front() >= 'a' && label.front() <= 'z' &&
         ValidASCIILabel(label);
}

base::Result<int> DynamicPort(const base::Json* value) {
  if (value == nullptr || !value->is_number()) {
    return ServeError::Invalid("Velbrook Serve port must be an integer.");
  }
  // Checked on the double before the fraction is cut, so no value reaches a cast that
  // cannot hold it.
  const double d = value->get<double>();
  if (!(d >= 49152 && d < 65536)) {
    return ServeError::Invalid("Velbrook publication ports must be in 49152-65535.");
  }
  return static_cast<int>(d);
}

std::vector<std::string> HTTPLookupHosts(const std::string& host, const std::string& node) {
  const std::string zone = DeviceZone(node);
  if (host.ends_with("." + zone)) return {host};
  return {host + "." + zone};
}

base::Result<base::Json> ServeConfigurationManager::Render(std::string_view rules_json,
                                                           std::string_view dns_name) const {
  VB_ASSIGN_OR_RETURN(base::Json rules, base::ParseJson(rules_json));
  if (!rules.is_array()) return ServeError::Invalid(kInvalidRules);
  for (const base::Json& rule : rules) {
    if (!rule.is_object()) return ServeError::Invalid(kInvalidRules);
  }
  VB_ASSIGN_OR_RETURN(const std::string node, CanonicalDNSName(dns_name));
  Rendering out;
  static const std::regex kAccountNamespace("^(?:[a-z2-7]{12}|n[a-f0-9]{32})$");
  for (const base::Json& rule : rules) {
    if (rule.empty() || !rule.contains("kind") || !rule["kind"].is_string()) {
      return ServeError::Invalid("Velbrook Serve rule is missing its kind.");
    }
    const std::string kind = rule["kind"].get<std::string>();
    if (kind == "velbrook-console" || kind == "velbrook-livekit") {
      if (!HasExactly(rule, {"kind"})) return ServeError::Invalid(kUnsupportedFields);
      VB_RETURN_IF_ERROR(out.RequireSingleton(kind));
      VB_RETURN_IF_ERROR(kind == "velbrook-console" ? out.AddHTTP(18080, "/", 7999, node)
                                                    : out.AddTCP(7880, 7880));
      continue;
    }
    if (kind != "published-hostname" && kind != "published-https-hostname") {
      return ServeError::Invalid("Unsupported Velbrook Serve rule kind: " + kind + ".");
    }
    if (!HasExactly(rule, {"kind", "hostname", "proxy_port"})) {
      return ServeError::Invalid(kUnsupportedFields);
    }
    if (!rule["hostname"].is_string()) {
      return ServeError::Invalid("Private service hostname is missing.");
    }
    VB_ASSIGN_OR_RETURN(const std::string host,
                        CanonicalDNSName(rule["hostname"].get<std::string>()));

    const std::vector<std::string> node_labels = DNSLabels(node);
    std::vector<std::string> zone(node_labels.begin() + 1, node_labels.end());
    if (zone.size() < 3 || (zone[1] != "net" && zone[1] != "net-staging")) {
      return ServeError::Invalid("Unrecognized Corvane device DNS zone.");
    }
    zone[1] = zone[1] == "net" ? "vpn" : "vpn-staging";
    const std::string service_domain = Join(zone.begin(), zone.end());

    const std::vector<std::string> host_labels = DNSLabels(host);
    if (host_labels.size() < 4 || host_labels.size() != zone.size() + 2 ||
        !host.ends_with("." + service_domain) || !ValidServiceLabel(host_labels[0]) ||
        !std::regex_match(host_labels[1], kAccountNamespace)) {
      return ServeError::Invalid("Private service hostname is outside the account namespace.");
    }

    const std::set<std::string> host_addresses = dns_addresses(host);
    const std::set<std::string> node_addresses = dns_addresses(node);
    if (host_addresses.empty() || !std::includes(node_addresses.begin(), node_addresses.end(),
                                                 host_addresses.begin(), host_addresses.end())) {
      return ServeError::Invalid(
          "Private service hostname does not resolve exclusively to this Corvane node.");
    }

    VB_ASSIGN_OR_RETURN(const int proxy_port, DynamicPort(&rule["proxy_port"]));
    if (proxy_port == kIngressPort) {
      return ServeError::Invalid(
          "The shared HTTPS ingress port cannot be used as an HTTP proxy target.");
    }
    if (kind == "published-https-hostname" && !out.tcp.contains("443")) {
      VB_RETURN_IF_ERROR(out.AddTCP(443, kIngressPort));
    }
    for (const std::string& h : HTTPLookupHosts(host, node)) {
      VB_RETURN_IF_ERROR(out.AddHTTP(80, "/", proxy_port, h));
    }
  }
  return base::Json{{"TCP", std::move(out.tcp)}, {"Web", std::move(out.web)}};
}

base::Result<std::string> ServeConfigurationManager::PlanJSON(std::string_view rules_json,
                                                              std::string_view dns_name) const {
  VB_ASSIGN_OR_RETURN(base::Json config, Render(rules_json, dns_name));
  VB_ASSIGN_OR_RETURN(std::string hash, ConfigHash(config));
  return SortedJson(base::Json{{"config", std::move(config)}, {"hash", std::move(hash)}});
}

base::Result<std::string> ServeConfigurationManager::CapabilitiesJSON() {
  return SortedJson(base::Json{{"supported", true},
                               {"atomic_etag", true},
                               {"http_port", 80},
                               {"cert_domains", nullptr},
                               {"service_hostnames",
                                {{"supported", true},
                                 {"serve_routing", true},
                                 {"pattern", "{service}.{account_namespace}.{service_domain}"},
                                 {"http_port", 80},
                                 {"https_port", 443},
                                 {"https_supported", true}}}});
}

}  // namespace mesh::helper
