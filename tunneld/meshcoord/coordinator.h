// A stand-in coordination server for the mesh node layer's tests: registration with auth
// keys or approved interactive logins, static nodes, map streams (ephemeral nodes go when
// their stream ends), logout, and a UDP DNS server for the A and AAAA records of node names
// with faults that tests can inject. Never a real coordination service.
//
// Safe for concurrent use: every HTTP connection and the DNS loop run on threads of their
// own; the owner calls Close before destroying it.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "tunneld/http/http.h"
#include "tunneld/meshnode/control.h"
#include "tunneld/meshnode/udp.h"

namespace velbrook::meshcoord {

enum class DNSFault { kNone, kMalformed, kNoReply };

class Coordinator {
 public:
  // base_url is the address nodes reach it at ("http://host:port"); names end in domain.
  Coordinator(std::string base_url, std::string domain);
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  ~Coordinator();

  void AddAuthKey(std::string key);
  void AddStaticNode(meshnode::control::Node node);
  // Approves the interactive login behind an auth URL; false when it is unknown.
  bool Approve(std::string_view auth_url);
  void SetDNSFault(std::string_view name, uint16_t type, DNSFault fault);
  std::vector<meshnode::control::Node> Nodes();
  // "ip:port" of the DNS server that maps report.
  void SetDNSAddress(std::string address);

  // Serve the HTTP side on listener and the DNS side on sock until Close. Each blocks.
  void ServeHTTP(base::Listener& listener);
  void ServeDNS(meshnode::UdpSocket& sock);
  // Ends streams and waits for nothing; close the listener and socket after it.
  void Close();

 private:
  struct Entry {
    meshnode::control::Node node;
    std::string secret;
    bool ephemeral = false;
    bool is_static = false;
    int streams = 0;
  };
  struct Pending {
    meshnode::control::Node node;
    bool ephemeral = false;
    bool approved = false;
  };

  http::Response Handle(const http::Request& r);
  http::Response Register(const nlohmann::json& body);
  http::Response Wait(const nlohmann::json& body);
  http::Response Map(const nlohmann::json& body);
  http::Response Logout(const nlohmann::json& body);
  meshnode::control::Identity AddNodeLocked(meshnode::control::Node node, bool ephemeral);
  std::string MapLineLocked(const std::string& id);

  const std::string base_url_;
  const std::string domain_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  uint64_t version_ = 0;
  uint64_t next_id_ = 1;
  std::string dns_address_;
  std::vector<std::string> keys_;
  std::map<std::string, Entry> nodes_;      // by id
  std::map<std::string, Pending> pending_;  // by token
  std::map<std::pair<std::string, uint16_t>, DNSFault> faults_;
};

}  // namespace velbrook::meshcoord
