#include "base/net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace base {

const Error kTimeout = Error::New("i/o timeout");
const Error kClosed = Error::New("use of closed connection");
const Error kEOF = Error::New("EOF");
const Error kUnexpectedEOF = WrapMessage(kEOF, "unexpected EOF");

namespace {

int64_t Ticks(Deadline d) {
  if (!d) return 0;
  int64_t t = d->time_since_epoch().count();
  return t == 0 ? 1 : t;
}

// Waits for events on fd, or for wake_fd, until deadline (ticks, 0 = none).
// Returns -1 with errno on poll failure, 0 on timeout, 1 otherwise.
int PollUntil(int fd, short events, int wake_fd, int64_t deadline) {
  // A Waker that could not be made has fd -1, which poll skips.
  struct pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (deadline != 0) {
    int64_t left = deadline - Clock::now().time_since_epoch().count();
    if (left <= 0) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Duration(left)).count();
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    tsp = &ts;
  }
  int r = ::ppoll(fds, 2, tsp, nullptr);
  if (r < 0) return errno == EINTR ? 1 : -1;
  return r == 0 ? 0 : 1;
}

bool Passed(int64_t deadline) {
  return deadline != 0 && Clock::now().time_since_epoch().count() >= deadline;
}

std::string FormatAddress(const sockaddr_storage& ss, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {0};
  switch (ss.ss_family) {
    case AF_INET: {
      auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      return JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
    }
    case AF_INET6: {
      auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      return JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
    }
    case AF_UNIX: {
      auto* a = reinterpret_cast<const sockaddr_un*>(&ss);
      size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      std::string path(a->sun_path, strnlen(a->sun_path, n));
      return path;
    }
  }
  return "";
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddress(ss, len);
}

std::string RemoteAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddress(ss, len);
}

// Closes a descriptor unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

Result<sockaddr_un> UnixAddress(std::string_view path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return Errorf("unix socket path too long or empty: {}", path.size());
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// Connects fd (non-blocking) to sa, waiting until deadline or ctx's end.
Error Connect(int fd, const sockaddr* sa, socklen_t len, const Context& ctx, int64_t deadline) {
  if (::connect(fd, sa, len) == 0) return Error();
  if (errno != EINPROGRESS && errno != EAGAIN && errno != EINTR)
    return ErrnoError("connect", errno);
  detail::Waker wake;
  auto reg = ctx.OnDone([&wake] { wake.Wake(); });
  for (;;) {
    if (Error e = ctx.err()) return e;
    int r = PollUntil(fd, POLLOUT, wake.fd(), deadline);
    if (r < 0) return ErrnoError("poll", errno);
    if (r == 0) return kTimeout;
    if (Error e = ctx.err()) return e;
    struct pollfd p = {fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) <= 0) continue;
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
    if (err != 0) return ErrnoError("connect", err);
    return Error();
  }
}

int64_t DialDeadline(const Context& ctx, Duration timeout) {
  int64_t d = 0;
  if (timeout > Duration::zero()) d = Ticks(Clock::now() + timeout);
  if (auto cd = ctx.deadline()) {
    int64_t c = Ticks(*cd);
    if (d == 0 || c < d) d = c;
  }
  return d;
}

}  // namespace

// --- SocketFd ---

detail::SocketFd::~SocketFd() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) CloseNow();
}

void detail::SocketFd::CloseNow() {
  ::close(fd_);
  fd_ = -1;
  closed_flag_.store(true, std::memory_order_release);
}

detail::SocketFd::Use::Use(SocketFd& s) : s_(s) {
  std::lock_guard lock(s.mu_);
  fd_ = s.closed_ ? -1 : s.fd_;
  if (fd_ >= 0) s.users_++;
}

detail::SocketFd::Use::~Use() {
  if (fd_ < 0) return;
  std::lock_guard lock(s_.mu_);
  if (--s_.users_ == 0 && s_.closed_ && s_.fd_ >= 0) s_.CloseNow();
}

// --- Waker ---

detail::Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

detail::Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void detail::Waker::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t r = ::write(fd_, &one, sizeof one);
}

void detail::Waker::Drain() {
  uint64_t v;
  [[maybe_unused]] ssize_t r = ::read(fd_, &v, sizeof v);
}

// --- Conn ---

Conn::Conn(int fd, bool tcp)
    : fd_(fd), tcp_(tcp), local_(LocalAddress(fd)), remote_(RemoteAddress(fd)) {}

Conn::~Conn() { Close(); }

Result<std::unique_ptr<Conn>> Conn::Adopt(int fd, bool tcp) {
  auto c = std::make_unique<Conn>(fd, tcp);
  if (!c->read_.wake.ok() || !c->write_.wake.ok()) return ErrnoError("eventfd", EMFILE);
  return c;
}

// One direction's blocking call: op is tried until it makes progress, waiting in poll
// for readiness, a moved deadline or Close in between. op returns recv/send's result.
template <typename Op>
Result<size_t> Conn::Io(Direction& d, short events, std::string_view what, Op op) {
  std::lock_guard serial(d.mu);
  detail::SocketFd::Use use(fd_);
  if (!use) return kClosed;
  for (;;) {
    if (fd_.closed()) return kClosed;
    if (Passed(d.deadline.load())) return kTimeout;
    ssize_t r = op(use.fd());
    if (r >= 0) return static_cast<size_t>(r);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      if (fd_.closed()) return kClosed;
      return ErrnoError(what, err);
    }
    int p = PollUntil(use.fd(), events, d.wake.fd(), d.deadline.load());
    if (p < 0) return ErrnoError("poll", errno);
    d.wake.Drain();
  }
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  VB_ASSIGN_OR_RETURN(size_t got,
                      Io(read_, POLLIN, "read", [&](int fd) { return ::recv(fd, buf, n, 0); }));
  if (got == 0 && n > 0) return kEOF;
  return got;
}

Error Conn::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = Read(buf + got, n - got);
    if (!r.ok()) {
      if (got > 0 && r.error() == kEOF) return kUnexpectedEOF;
      return r.error();
    }
    got += *r;
  }
  return Error();
}

Result<size_t> Conn::Write(std::string_view data) {
  return Io(write_, POLLOUT, "write",
            [&](int fd) { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
}

Error Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    VB_ASSIGN_OR_RETURN(size_t n, Write(data));
    data.remove_prefix(n);
  }
  return Error();
}

void Conn::SetDeadline(Deadline d) {
  SetReadDeadline(d);
  SetWriteDeadline(d);
}

void Conn::SetReadDeadline(Deadline d) {
  read_.deadline.store(Ticks(d));
  read_.wake.Wake();
}

void Conn::SetWriteDeadline(Deadline d) {
  write_.deadline.store(Ticks(d));
  write_.wake.Wake();
}

void Conn::Close() {
  if (fd_.Close([](int fd) { ::shutdown(fd, SHUT_RDWR); })) {
    read_.wake.Wake();
    write_.wake.Wake();
  }
}

Error Conn::CloseWrite() {
  detail::SocketFd::Use use(fd_);
  if (!use) return kClosed;
  if (::shutdown(use.fd(), SHUT_WR) != 0) return ErrnoError("close write", errno);
  return Error();
}

Error Conn::Setsockopt(int level, int name, int value, std::string_view what) {
  detail::SocketFd::Use use(fd_);
  if (!use) return kClosed;
  if (::setsockopt(use.fd(), level, name, &value, sizeof value) != 0) {
    return ErrnoError(what, errno);
  }
  return Error();
}

Result<int> Conn::Getsockopt(int level, int name, std::string_view what) {
  detail::SocketFd::Use use(fd_);
  if (!use) return kClosed;
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(use.fd(), level, name, &value, &len) != 0) return ErrnoError(what, errno);
  return value;
}

Result<bool> Conn::NoDelay() {
  VB_ASSIGN_OR_RETURN(int v, Getsockopt(IPPROTO_TCP, TCP_NODELAY, "no delay"));
  return v != 0;
}

Result<Duration> Conn::KeepAlive() {
  VB_ASSIGN_OR_RETURN(int on, Getsockopt(SOL_SOCKET, SO_KEEPALIVE, "keep-alive"));
  if (!on) return Duration::zero();
  VB_ASSIGN_OR_RETURN(int secs, Getsockopt(IPPROTO_TCP, TCP_KEEPINTVL, "keep-alive interval"));
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(secs));
}

Error Conn::SetNoDelay(bool on) {
  return Setsockopt(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "no delay");
}

Error Conn::SetKeepAlive(Duration period) {
  int secs = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  VB_RETURN_IF_ERROR(Setsockopt(SOL_SOCKET, SO_KEEPALIVE, 1, "keep-alive"));
  VB_RETURN_IF_ERROR(Setsockopt(IPPROTO_TCP, TCP_KEEPIDLE, secs, "keep-alive idle"));
  return Setsockopt(IPPROTO_TCP, TCP_KEEPINTVL, secs, "keep-alive interval");
}

// --- Listener ---

Listener::Listener(int fd, bool tcp, std::string unlink_path)
    : fd_(fd), tcp_(tcp), address_(LocalAddress(fd)), unlink_path_(std::move(unlink_path)) {}

Listener::~Listener() { Close(); }

Result<std::unique_ptr<Conn>> Listener::Accept() {
  std::lock_guard serial(accept_mu_);
  detail::SocketFd::Use use(fd_);
  if (!use) return kClosed;
  Duration pause = std::chrono::milliseconds(5);
  for (;;) {
    if (fd_.closed()) return kClosed;
    int c = ::accept4(use.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int err = errno;
    if (c >= 0) {
      auto conn = Conn::Adopt(c, tcp_);
      if (conn.ok()) return conn;
      err = EMFILE;  // no room for its wake descriptors: same as no room for it
    }
    if (fd_.closed()) return kClosed;
    int64_t until = 0;
    switch (err) {
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        break;
      // The connection died before we took it, or the network blinked: take the next.
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
      case EPERM:
        continue;
      default:
        // Out of descriptors or memory, or something unexpected: wait, then retry.
        until = Ticks(Clock::now() + pause);
        pause = std::min<Duration>(pause * 2, std::chrono::seconds(1));
        break;
    }
    int r = PollUntil(use.fd(), until ? 0 : POLLIN, wake_.fd(), until);
    if (r < 0 && errno != EINTR) {
      std::this_thread::sleep_for(pause);
    }
    wake_.Drain();
    if (err == EAGAIN || err == EWOULDBLOCK) pause = std::chrono::milliseconds(5);
  }
}

void Listener::Close() {
  if (fd_.Close([](int fd) { ::shutdown(fd, SHUT_RDWR); })) {
    wake_.Wake();
    if (!unlink_path_.empty()) ::unlink(unlink_path_.c_str());
  }
}

// --- dialing and listening ---

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) { return Errorf("address {}: {}", address, why); };
  std::string_view host, port;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return bad("missing ']'");
    host = address.substr(1, end - 1);
    if (end + 1 >= address.size() || address[end + 1] != ':') return bad("missing port");
    port = address.substr(end + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons");
    port = address.substr(colon + 1);
  }
  return std::pair{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

Error Resolve(std::string_view address, bool passive, AddrInfo& out) {
  VB_ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  const char* host = hp.first.empty() ? nullptr : hp.first.c_str();
  const char* port = hp.second.empty() ? "0" : hp.second.c_str();
  int rc = ::getaddrinfo(host, port, &hints, &out.list);
  if (rc != 0) {
    return Errorf("lookup {}: {}", address, rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc));
  }
  return Error();
}

}  // namespace

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address,
                                      Duration timeout) {
  std::string where = fmt::format("dial tcp {}", address);
  if (Error e = ctx.err()) return Wrap(e, where);
  int64_t deadline = DialDeadline(ctx, timeout);
  AddrInfo ai;
  if (Error e = Resolve(address, false, ai)) return Wrap(e, "dial tcp");
  Error last;
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    FdGuard fd{::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0) {
      last = ErrnoError("socket", errno);
      continue;
    }
    last = Connect(fd.fd, a->ai_addr, a->ai_addrlen, ctx, deadline);
    if (!last) return Conn::Adopt(fd.release(), true);
    if (Is(last, kTimeout) || ctx.done()) break;
  }
  return Wrap(last, where);
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  std::string where = fmt::format("listen tcp {}", address);
  AddrInfo ai;
  if (Error e = Resolve(address, true, ai)) return Wrap(e, "listen tcp");
  Error last = Error::New("no address");
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    FdGuard fd{::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0) {
      last = ErrnoError("socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.fd, a->ai_addr, a->ai_addrlen) != 0) {
      last = ErrnoError("bind", errno);
      continue;
    }
    if (::listen(fd.fd, SOMAXCONN) != 0) {
      last = ErrnoError("listen", errno);
      continue;
    }
    return std::make_unique<Listener>(fd.release(), true, "");
  }
  return Wrap(last, where);
}

Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, std::string_view path,
                                       Duration timeout) {
  std::string where = fmt::format("dial unix {}", path);
  if (Error e = ctx.err()) return Wrap(e, where);
  auto sa = UnixAddress(path);
  if (!sa.ok()) return Wrap(sa.error(), "dial unix");
  FdGuard fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return Wrap(ErrnoError("socket", errno), where);
  Error e = Connect(fd.fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof(sockaddr_un), ctx,
                    DialDeadline(ctx, timeout));
  if (e) return Wrap(e, where);
  return Conn::Adopt(fd.release(), false);
}

namespace {

// Binds and listens on path; a mode is applied to the socket file in between.
Result<int> BindUnix(std::string_view path, std::optional<unsigned> mode) {
  std::string where = fmt::format("listen unix {}", path);
  auto sa = UnixAddress(path);
  if (!sa.ok()) return Wrap(sa.error(), "listen unix");
  FdGuard fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (fd.fd < 0) return Wrap(ErrnoError("socket", errno), where);
  // On Linux bind gives the new file the socket's own mode (less the umask), so the file
  // never appears with a wider mode than asked for.
  if (mode && ::fchmod(fd.fd, static_cast<mode_t>(*mode)) != 0) {
    return Wrap(ErrnoError("fchmod", errno), where);
  }
  if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&*sa), sizeof(sockaddr_un)) != 0) {
    return Wrap(ErrnoError("bind", errno), where);
  }
  // Bound but not listening: connects are refused until the exact mode (the umask may
  // have narrowed it) is in place.
  const std::string file(path);
  if ((mode && ::chmod(file.c_str(), static_cast<mode_t>(*mode)) != 0) ||
      ::listen(fd.fd, SOMAXCONN) != 0) {
    Error e = ErrnoError("listen", errno);
    ::unlink(file.c_str());
    return Wrap(e, where);
  }
  return fd.release();
}

}  // namespace

Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path) {
  VB_ASSIGN_OR_RETURN(int fd, BindUnix(path, std::nullopt));
  return std::make_unique<Listener>(fd, false, std::string(path));
}

Result<int> ListenUnixFd(std::string_view path, unsigned mode) { return BindUnix(path, mode); }

Result<std::unique_ptr<Listener>> ListenUnixPrivate(std::string_view path) {
  VB_ASSIGN_OR_RETURN(int fd, ListenUnixFd(path, 0600));
  return std::make_unique<Listener>(fd, false, std::string(path));
}

bool PeerIsSelfOrRoot(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

bool Conn::PeerIsSelfOrRoot() {
  detail::SocketFd::Use use(fd_);
  return use && base::PeerIsSelfOrRoot(use.fd());
}

}  // namespace base
