#include "base/fuzz/peer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace base::fuzz {

Peer::Peer(std::string_view input, bool replies) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  far_ = fds[1];
  ::fcntl(far_, F_SETFL, ::fcntl(far_, F_GETFL) & ~O_NONBLOCK);
  auto conn = Conn::Adopt(fds[0], false);
  if (!conn.ok()) std::abort();
  conn_ = std::move(*conn);
  // Whatever fits now goes without a thread: most inputs are small.
  size_t sent = 0;
  while (sent < input.size()) {
    ssize_t n = ::send(far_, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (sent == input.size()) {
    ::shutdown(far_, SHUT_WR);
    if (!replies) return;
  }
  thread_ = std::thread([fd = far_, data = std::string(input.substr(sent)), replies] {
    for (size_t at = 0; at < data.size();) {
      ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the near end closed
      at += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    if (!replies) return;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  });
}

void Peer::Wait() {
  if (thread_.joinable()) thread_.join();
}

Peer::~Peer() {
  if (conn_) conn_->Close();
  // Wakes the far side wherever it waits; the near end may still be held by the code
  // under test.
  ::shutdown(far_, SHUT_RDWR);
  Wait();
  ::close(far_);
}

}  // namespace base::fuzz
