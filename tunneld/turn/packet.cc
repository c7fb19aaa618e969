#include "tunneld/turn/packet.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velbrook::turn {
namespace {

socklen_t ToSockaddr(const Endpoint& e, sockaddr_storage* ss) {
  std::memset(ss, 0, sizeof *ss);
  if (e.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(e.port);
    std::memcpy(&s6->sin6_addr, e.ip.data(), 16);
    return sizeof *s6;
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(e.port);
  std::memcpy(&s4->sin_addr, e.ip.data(), 4);
  return sizeof *s4;
}

Endpoint FromSockaddr(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.v6 = true;
    std::memcpy(e.ip.data(), &s6->sin6_addr, 16);
    e.port = ntohs(s6->sin6_port);
  } else {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(e.ip.data(), &s4->sin_addr, 4);
    e.port = ntohs(s4->sin_port);
  }
  return e;
}

class UdpConn final : public PacketConn {
 public:
  UdpConn(int fd, Endpoint local) : fd_(fd), local_(local) {}
  ~UdpConn() override { Close(); }

  base::Result<std::pair<size_t, Endpoint>> ReadFrom(char* buf, size_t n) override {
    base::detail::SocketFd::Use use(fd_);
    if (!use) return base::kClosed;
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      ssize_t r = recvfrom(use.fd(), buf, n, MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
      if (r >= 0) return std::pair{std::min(static_cast<size_t>(r), n), FromSockaddr(ss)};
      if (errno == EINTR) continue;
      if (errno == ECONNREFUSED) continue;  // an ICMP error of an earlier send
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::ErrnoError("read udp", errno);
      if (fd_.closed()) return base::kClosed;
      int timeout = -1;
      if (int64_t dl = deadline_.load(); dl != 0) {
        auto left = base::Clock::time_point(base::Clock::duration(dl)) - base::Clock::now();
        if (left <= base::Duration::zero()) return base::kTimeout;
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd p[2] = {{use.fd(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
      int pr = poll(p, 2, timeout);
      if (pr < 0 && errno != EINTR) return base::ErrnoError("poll", errno);
      if (p[1].revents != 0) wake_.Drain();
      if (fd_.closed()) return base::kClosed;
    }
  }

  base::Error WriteTo(std::string_view data, const Endpoint& to) override {
    base::detail::SocketFd::Use use(fd_);
    if (!use) return base::kClosed;
    sockaddr_storage ss;
    socklen_t len = ToSockaddr(to, &ss);
    for (int tries = 0;; tries++) {
      ssize_t r =
          sendto(use.fd(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      if (r >= 0) return {};
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) && tries < 100) {
        pollfd p{use.fd(), POLLOUT, 0};
        poll(&p, 1, 10);
        continue;
      }
      return base::ErrnoError("write udp", errno);
    }
  }

  void SetReadDeadline(base::Deadline d) override {
    deadline_.store(d ? std::max<int64_t>(d->time_since_epoch().count(), 1) : 0);
    wake_.Wake();
  }

  void Close() override {
    fd_.Close([](int fd) { shutdown(fd, SHUT_RDWR); });
    wake_.Wake();
  }

  Endpoint LocalAddr() const override { return local_; }

 private:
  base::detail::SocketFd fd_;
  base::detail::Waker wake_;
  std::atomic<int64_t> deadline_ = 0;
  Endpoint local_;
};

class Connected final : public PacketConn {
 public:
  explicit Connected(std::shared_ptr<ConnectedSocket> c) : c_(std::move(c)) {}
  base::Result<std::pair<size_t, Endpoint>> ReadFrom(char* buf, size_t n) override {
    auto r = c_->Read(buf, n);
    if (!r.ok()) return r.error();
    return std::pair{*r, c_->RemoteAddr()};
  }
  base::Error WriteTo(std::string_view data, const Endpoint&) override { return c_->Write(data); }
  void SetReadDeadline(base::Deadline d) override { c_->SetReadDeadline(d); }
  void Close() override { c_->Close(); }
  Endpoint LocalAddr() const override { return c_->LocalAddr(); }

 private:
  std::shared_ptr<ConnectedSocket> c_;
};

}  // namespace

base::Result<std::unique_ptr<PacketConn>> ListenUDP(const Endpoint& local) {
  int fd = socket(local.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoError("socket", errno);
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(local, &ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    close(fd);
    return base::ErrnoError(fmt::format("bind {}", local.ToString()), e);
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto conn = std::make_unique<UdpConn>(fd, FromSockaddr(ss));
  return std::unique_ptr<PacketConn>(std::move(conn));
}

std::unique_ptr<PacketConn> AsPacketConn(std::shared_ptr<ConnectedSocket> conn) {
  return std::make_unique<Connected>(std::move(conn));
}

}  // namespace velbrook::turn
