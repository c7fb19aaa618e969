// Test client of the helper socket: test_client <socket> <selector> [args...] makes one call
// with the test protocol and prints the reply ("<none>" for none). Exit 0 on a reply, 2
// when the connection failed.
#include <cstdio>
#include <string>
#include <vector>

#include "mesh/shared/tests/test_protocol.h"

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  auto client = mesh::xpc::Client::Connect(argv[1], {.protocol = mesh::xpc::testing::kProtocol});
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    return 2;
  }
  auto reply = (*client)->Call(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (!reply.ok()) {
    std::fprintf(stderr, "%s\n", reply.error().message().c_str());
    return 2;
  }
  std::printf("%s\n", *reply ? (*reply)->c_str() : "<none>");
  return 0;
}
