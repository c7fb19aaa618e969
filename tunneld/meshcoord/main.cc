// velbrook-meshcoord: the stand-in coordination server as a program, for the mesh fabric.
//
//   velbrook-meshcoord --http 100.64.0.1:8080 --dns 100.64.0.1:53 [--url http://...]
//                      [--domain mesh.test] [--authkey KEY]...
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "tunneld/meshcoord/coordinator.h"
#include "tunneld/meshnode/addr.h"

int main(int argc, char** argv) {
  std::string http_addr = "100.64.0.1:8080", dns_addr = "100.64.0.1:53", url, domain = "mesh.test";
  std::vector<std::string> keys;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--http") {
      http_addr = value;
    } else if (flag == "--dns") {
      dns_addr = value;
    } else if (flag == "--url") {
      url = value;
    } else if (flag == "--domain") {
      domain = value;
    } else if (flag == "--authkey") {
      keys.push_back(value);
    } else {
      fprintf(stderr, "velbrook-meshcoord: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (url.empty()) url = "http://" + http_addr;
  auto ln = base::ListenTCP(http_addr);
  if (!ln.ok()) {
    fprintf(stderr, "velbrook-meshcoord: %s\n", ln.error().message().c_str());
    return 1;
  }
  auto hp = base::SplitHostPort(dns_addr);
  auto sa = hp.ok() ? velbrook::meshnode::MakeSockAddr(hp->first, uint16_t(std::stoi(hp->second)))
                    : std::nullopt;
  if (!sa) {
    fprintf(stderr, "velbrook-meshcoord: bad --dns address %s\n", dns_addr.c_str());
    return 1;
  }
  auto dns = velbrook::meshnode::UdpSocket::Open(*sa, nullptr);
  if (!dns.ok()) {
    fprintf(stderr, "velbrook-meshcoord: dns: %s\n", dns.error().message().c_str());
    return 1;
  }
  velbrook::meshcoord::Coordinator coord(url, domain);
  coord.SetDNSAddress(dns_addr);
  for (auto& k : keys) coord.AddAuthKey(k);
  std::thread dns_thread([&] { coord.ServeDNS(**dns); });
  fprintf(stderr, "velbrook-meshcoord: serving %s (dns %s)\n", url.c_str(), dns_addr.c_str());
  coord.ServeHTTP(**ln);
  (*dns)->Close();
  dns_thread.join();
  return 0;
}
