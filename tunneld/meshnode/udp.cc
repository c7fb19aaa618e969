#include "tunneld/meshnode/udp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velbrook::meshnode {
namespace {

std::string SocketName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return r == 0 ? FormatSockAddr(ss) : "";
}

}  // namespace

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::Open(const SockAddr& local,
                                                         const SockAddr* remote) {
  int fd = socket(local.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("socket", errno);
  auto sock = std::make_unique<UdpSocket>(fd);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (local.family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, local.get(), local.len) != 0) return base::ErrnoError("bind", errno);
  if (remote != nullptr && connect(fd, remote->get(), remote->len) != 0) {
    return base::ErrnoError("connect", errno);
  }
  sock->local_ = SocketName(fd, false);
  if (remote != nullptr) sock->remote_ = SocketName(fd, true);
  return sock;
}

UdpSocket::UdpSocket(int fd) : fd_(fd) {}

UdpSocket::~UdpSocket() { Close(); }

void UdpSocket::SetReadDeadline(base::Deadline d) {
  deadline_.store(d ? d->time_since_epoch().count() : 0);
  wake_.Wake();
}

base::Result<std::pair<size_t, std::string>> UdpSocket::RecvFrom(char* buf, size_t n) {
  base::detail::SocketFd::Use use(fd_);
  if (!use) return base::kClosed;
  for (;;) {
    if (fd_.closed()) return base::kClosed;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t r = recvfrom(use.fd(), buf, n, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (r >= 0) return std::pair<size_t, std::string>(size_t(r), FormatSockAddr(from));
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // An ICMP error of an earlier send on a connected socket: report it once.
      return base::ErrnoError("read udp", errno);
    }
    int64_t deadline = deadline_.load();
    int timeout = -1;
    if (deadline != 0) {
      int64_t left = deadline - base::Clock::now().time_since_epoch().count();
      if (left <= 0) return base::kTimeout;
      timeout =
          int(std::chrono::duration_cast<std::chrono::milliseconds>(base::Duration(left)).count()) +
          1;
    }
    pollfd p[2] = {{use.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (poll(p, 2, timeout) < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
    if (p[1].revents) wake_.Drain();
  }
}

base::Error UdpSocket::SendTo(std::string_view data, const SockAddr* to) {
  base::detail::SocketFd::Use use(fd_);
  if (!use) return base::kClosed;
  ssize_t r = to ? sendto(use.fd(), data.data(), data.size(), MSG_NOSIGNAL, to->get(), to->len)
                 : send(use.fd(), data.data(), data.size(), MSG_NOSIGNAL);
  if (r < 0) return base::ErrnoError("write udp", errno);
  return {};
}

void UdpSocket::Close() {
  fd_.Close([this](int fd) {
    shutdown(fd, SHUT_RDWR);
    wake_.Wake();
  });
}

}  // namespace velbrook::meshnode
