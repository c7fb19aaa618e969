// Stand-in for the engine's tool: "--socket=<path>" first, then one of the commands the
// helper uses. It asks the stand-in daemon over the socket for its scripted output, so it
// fails like the real tool when nothing listens.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mesh/helper/tests/stub_common.h"

namespace {

bool Known(const std::vector<std::string>& a) {
  if (a.empty()) return false;
  if (a[0] == "up") {
    return a.size() == 6 && a[1].starts_with("--login-server=") &&
           a[2].starts_with("--auth-key=") && a[3].starts_with("--hostname=") &&
           a[4] == "--accept-routes" && a[5] == "--reset";
  }
  if (a[0] == "down" || a[0] == "logout") return a.size() == 1;
  if (a[0] == "status") return a.size() == 2 && a[1] == "--json";
  if (a[0] == "serve") return a.size() == 3 && a[1] == "status" && a[2] == "--json";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  stub::Journal(stub::OwnDir(), {{"event", "cli"}, {"args", args}});
  if (args.empty() || !args[0].starts_with("--socket=")) {
    std::fprintf(stderr, "stub-tailscale: --socket= must come first\n");
    return 64;
  }
  std::string socket = args[0].substr(9);
  std::vector<std::string> cmd(args.begin() + 1, args.end());
  if (!Known(cmd)) {
    std::fprintf(stderr, "stub-tailscale: unknown command\n");
    return 64;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, socket.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr,
                 "failed to connect to local tailscaled; it doesn't appear to be running\n");
    return 1;
  }
  std::string body = base::WriteJson(base::Json{{"args", cmd}});
  std::string req = "POST /stub/cli HTTP/1.1\r\nHost: local-tailscaled.sock\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return 1;
  }
  std::string resp;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  size_t at = resp.find("\r\n\r\n");
  auto doc = base::ParseJson(at == std::string::npos ? "" : resp.substr(at + 4));
  if (!doc.ok()) {
    std::fprintf(stderr, "stub-tailscale: bad answer from the daemon\n");
    return 1;
  }
  std::string out = (*doc)["stdout"].get<std::string>();
  std::string err = (*doc)["stderr"].get<std::string>();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return (*doc)["exit"].get<int>();
}
