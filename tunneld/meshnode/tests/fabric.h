// The mesh test fabric: per run, uniquely named network namespaces, a hub with a bridge and
// the stand-in coordination server at 100.64.0.1, and per node a veth "mesh0" holding
// 100.64.0.N/10 and fd7a::N. Owned by one test; its destructor deletes what it made, and
// creating one sweeps the leftovers of dead runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "tunneld/meshcoord/coordinator.h"
#include "tunneld/meshnode/udp.h"

namespace velbrook::meshnode::testing {

// Skips the test without root (fails under CI=true, where root is expected).
#define VB_REQUIRE_FABRIC()                                      \
  do {                                                           \
    if (!::velbrook::meshnode::testing::FabricAvailable()) {     \
      if (::velbrook::meshnode::testing::InCI()) {               \
        FAIL() << "the mesh fabric needs root and ip netns";     \
      }                                                          \
      GTEST_SKIP() << "the mesh fabric needs root and ip netns"; \
    }                                                            \
  } while (0)

bool FabricAvailable();
bool InCI();

inline constexpr char kControlURL[] = "http://100.64.0.1:8080";
// The same server on the hub's IPv6 address, for IPv6-only nodes.
inline constexpr char kControlURL6[] = "http://[fd7a::1]:8080";
inline constexpr char kDomain[] = "mesh.test";

class Fabric {
 public:
  struct NodeSpec {
    bool ipv4 = true;
    bool ipv6 = true;
  };
  // Hub plus nodes 1..n; the coordinator runs in the hub.
  static base::Result<std::unique_ptr<Fabric>> Create(std::vector<NodeSpec> nodes);
  Fabric(const Fabric&) = delete;
  Fabric& operator=(const Fabric&) = delete;
  ~Fabric();

  // Namespace name of node n (0 is the hub).
  std::string Namespace(int n) const;
  // 100.64.0.(n+1) and fd7a::(n+1).
  static std::string IPv4(int n);
  static std::string IPv6(int n);

  // Runs fn on a thread that has entered node n's namespace, and waits for it. Threads fn
  // starts stay in that namespace, and sockets made there keep it.
  void In(int n, const std::function<void()>& fn) const;
  // Moves the calling thread into node n's namespace for good.
  void Enter(int n) const;

  meshcoord::Coordinator& coordinator() { return *coord_; }

 private:
  Fabric() = default;
  base::Error Build(const std::vector<NodeSpec>& nodes);

  std::string prefix_;
  int count_ = 0;
  std::unique_ptr<meshcoord::Coordinator> coord_;
  std::unique_ptr<base::Listener> http_, http6_;
  std::unique_ptr<UdpSocket> dns_;
  std::thread http_thread_, http6_thread_, dns_thread_;
};

}  // namespace velbrook::meshnode::testing
