// A job for the service manager's tests: serves its handed-over socket (one line "stub"
// per connection). With a file "linger" in its bundle's Resources it outlives SIGTERM
// by 10 s (SIGALRM ends it then), longer than the service manager's grace before
// SIGKILL; otherwise SIGTERM ends it at once.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mesh/shared/xpc/xpc.h"

namespace {

void Linger(int) { ::alarm(10); }

}  // namespace

int main() {
  const char* fd = std::getenv(mesh::xpc::kListenFdVariable);
  if (fd == nullptr || std::strcmp(fd, "3") != 0) return 78;
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 70;
  std::string linger(self, static_cast<size_t>(len));
  linger = linger.substr(0, linger.rfind('/')) + "/../Resources/linger";
  if (::access(linger.c_str(), F_OK) == 0) {
    struct sigaction sa {};
    sa.sa_handler = Linger;
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    pollfd p{3, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) continue;
    int c = ::accept4(3, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    [[maybe_unused]] ssize_t n = ::write(c, "stub\n", 5);
    ::close(c);
  }
}
