// The coordination protocol of the mesh node layer: JSON over HTTP/1.1 between a node and
// its coordination server. Shared by the node's control client and the stand-in server.
//
//   POST /register      {hostname, auth_key, ephemeral, addresses}
//                       -> 200 identity | 202 {auth_url, pending} without a key | 401 {error}
//   POST /register/wait {pending} -> 200 identity once approved | 204 not yet | 410 {error}
//   POST /map           {id, secret, addresses} -> 200, chunked: one map per line (blank
//                       lines keep the stream alive) until either side ends it | 401 {error}
//   POST /logout        {id, secret} -> 200 {}
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velbrook::meshnode::control {

struct Node {
  std::string id;
  std::string hostname;
  std::string dns_name;  // with its final dot
  std::vector<std::string> addresses;
  bool online = false;
};

// What registration returns; kept by the node in its state folder.
struct Identity {
  std::string id;
  std::string secret;
  std::string hostname;
  std::string dns_name;
};

struct Map {
  Node self;
  std::vector<Node> peers;
  std::string dns;  // "ip:port" of the DNS server for node names
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Node, id, hostname, dns_name, addresses, online)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Identity, id, secret, hostname, dns_name)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Map, self, peers, dns)

}  // namespace velbrook::meshnode::control
