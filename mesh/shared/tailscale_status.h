// TailscaleStatus: the read-only view of the engine's status document that the menu-bar
// app and the companion agent show. Decoding is a pure function of the document's bytes;
// a decoded status is a plain value, owned by whoever holds it and copied between
// threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mesh {

// Peers carrying this tag are left out of the status.
inline constexpr std::string_view kPrivateDNSTag = "tag:velbrook-private-dns";

struct Node {
  // A fresh random upper-case UUID when the document gives none.
  std::string id = {};
  std::optional<std::string> hostName = {};
  std::optional<std::string> dnsName = {};
  std::optional<std::string> os = {};
  std::vector<std::string> tailscaleIPs = {};
  bool online = false;
  std::optional<std::string> relay = {};
  std::optional<std::string> curAddr = {};
  std::vector<std::string> tags = {};

  // The first address that holds a "."; none when no address does.
  std::optional<std::string> PrimaryIPv4() const;
  // The DNS name without one final "."; none when it is absent or empty.
  std::optional<std::string> MagicDNSName() const;
  // "direct <addr>", "relay <relay>", "connecting…" or "offline".
  std::string ConnectionDescription() const;

  // All nine fields.
  bool operator==(const Node&) const = default;
};

struct TailscaleStatus {
  std::optional<std::string> version;
  std::string backendState = "NoState";
  std::optional<Node> selfNode;
  // Without private-DNS peers, by host name (absent as "") in text order.
  std::vector<Node> peers;

  bool operator==(const TailscaleStatus&) const = default;

  // Fails as a whole on invalid JSON, a top level that is not an object, or any key read
  // holding a value of the wrong type; null counts as absent.
  static base::Result<TailscaleStatus> Decode(std::string_view json);
};

}  // namespace mesh
