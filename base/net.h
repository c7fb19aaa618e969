// Stream sockets with deadlines: TCP and unix-domain connections and listeners.
//
// Every program's socket traffic goes through these types. Each blocking call waits in
// poll on the socket and on a private wake descriptor, so deadlines set and Close
// called from any thread reach calls that are already blocked. A Conn allows one
// reader and one writer at a time (further readers or writers queue behind them);
// deadlines, Close, CloseWrite and the option setters may be called from any thread.
// A Listener's Accept may run on one thread while any other thread closes it. The
// owner destroys either object only after every call on it has returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace base {

extern const Error kTimeout;        // "i/o timeout": a read or write deadline passed
extern const Error kClosed;         // "use of closed connection": closed on this side
extern const Error kEOF;            // "EOF": the peer ended the stream
extern const Error kUnexpectedEOF;  // "unexpected EOF": ended inside ReadFull; Is kEOF too

// No deadline when empty.
using Deadline = std::optional<Clock::time_point>;

namespace detail {

// The descriptor of a Conn or Listener, closed only once no call uses it, so a number
// the kernel hands out again is never touched by a call that started before Close.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd();

  // Holds the descriptor open for one call; empty after Close.
  class Use {
   public:
    explicit Use(SocketFd& s);
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();
    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }

   private:
    SocketFd& s_;
    int fd_;
  };

  // Marks the descriptor closed and runs before_close(fd) while it is still open;
  // closes it at once or when the last Use ends. False when already closed.
  template <typename F>
  bool Close(F&& before_close) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    closed_flag_.store(true, std::memory_order_release);
    before_close(fd_);
    if (users_ == 0) CloseNow();
    return true;
  }
  bool closed() const { return closed_flag_.load(std::memory_order_acquire); }

 private:
  void CloseNow();

  std::mutex mu_;
  int fd_;
  int users_ = 0;
  bool closed_ = false;
  std::atomic<bool> closed_flag_ = false;
};

// An eventfd that wakes one poll.
class Waker {
 public:
  Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker();
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Wake();
  void Drain();

 private:
  int fd_;
};

}  // namespace detail

class Conn {
 public:
  // Takes a connected non-blocking stream socket; fails (closing it) when the wake
  // descriptors cannot be made.
  static Result<std::unique_ptr<Conn>> Adopt(int fd, bool tcp);
  Conn(int fd, bool tcp);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Reads at least one byte (up to n). kEOF at end of stream.
  Result<size_t> Read(char* buf, size_t n);
  // Reads exactly n bytes: kEOF when the stream ends before the first, kUnexpectedEOF
  // when it ends after it.
  Error ReadFull(char* buf, size_t n);
  // One send of at most data.size() bytes; returns how many went out.
  Result<size_t> Write(std::string_view data);
  // Writes all of data or returns the error that stopped it.
  Error WriteAll(std::string_view data);

  // A passed deadline makes blocked and later calls return kTimeout until it is moved.
  void SetDeadline(Deadline d);
  void SetReadDeadline(Deadline d);
  void SetWriteDeadline(Deadline d);

  // Idempotent. Blocked and later calls return kClosed; the peer sees end of stream.
  void Close();
  // Ends the sending direction; the peer reads end of stream, reading goes on.
  Error CloseWrite();

  bool is_tcp() const { return tcp_; }
  // PeerIsSelfOrRoot for a unix connection; false once closed.
  bool PeerIsSelfOrRoot();
  Error SetNoDelay(bool on);
  // SO_KEEPALIVE with TCP_KEEPIDLE and TCP_KEEPINTVL both set to period.
  Error SetKeepAlive(Duration period);
  Result<bool> NoDelay();
  // The keep-alive period, or zero when keep-alive is off.
  Result<Duration> KeepAlive();

  // "host:port" ("[v6]:port") for TCP; the socket path for unix sockets.
  const std::string& local_address() const { return local_; }
  const std::string& remote_address() const { return remote_; }

 private:
  // The state of one direction: its lock, deadline and wake descriptor.
  struct Direction {
    std::mutex mu;
    detail::Waker wake;
    // Steady-clock ticks; 0 means none.
    std::atomic<int64_t> deadline = 0;
  };
  template <typename Op>
  Result<size_t> Io(Direction& d, short events, std::string_view what, Op op);
  Error Setsockopt(int level, int name, int value, std::string_view what);
  Result<int> Getsockopt(int level, int name, std::string_view what);

  detail::SocketFd fd_;
  const bool tcp_;
  std::string local_;
  std::string remote_;
  Direction read_;
  Direction write_;
};

class Listener {
 public:
  Listener(int fd, bool tcp, std::string unlink_path);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Waits for the next connection. Transient errors (an aborted connection, a full
  // descriptor table, ...) are retried, after a short pause where waiting helps;
  // the only error is kClosed once Close was called.
  Result<std::unique_ptr<Conn>> Accept();
  // Idempotent; wakes a blocked Accept. A unix listener removes its socket file.
  void Close();

  // The bound address: "host:port" with the real port for TCP, the path for unix.
  const std::string& address() const { return address_; }

 private:
  detail::SocketFd fd_;
  const bool tcp_;
  std::string address_;
  std::string unlink_path_;
  std::mutex accept_mu_;
  detail::Waker wake_;
};

// Connects to "host:port" (names are resolved; every address is tried in turn; the
// name lookup itself does not see ctx).
// timeout bounds the whole dial (zero: none); ctx ending stops it with ctx's error.
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address,
                                      Duration timeout);
// Listens on "host:port"; port 0 picks a free port, which address() reports. An empty
// host listens on every interface.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, std::string_view path, Duration timeout);
// Fails when the path exists; the caller decides whether a stale socket may go.
Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path);
// A listening unix socket whose file gets mode before it listens, so nobody else can
// connect while the mode is being set. Returns the non-blocking descriptor.
Result<int> ListenUnixFd(std::string_view path, unsigned mode);
// ListenUnixFd wrapped in a Listener that unlinks path when closed.
Result<std::unique_ptr<Listener>> ListenUnixPrivate(std::string_view path);
// Whether the process at the other end of the unix socket fd runs as this process's
// user or as root (SO_PEERCRED); false when that cannot be told.
bool PeerIsSelfOrRoot(int fd);

// "host:port" and "[v6]:port" into host and port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace base
