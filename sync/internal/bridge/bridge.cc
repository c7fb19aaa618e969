#include "sync/internal/bridge/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/channel.h"
#include "base/format.h"
#include "base/net.h"
#include "base/proc.h"

namespace velbrook::bridge {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(2);
constexpr size_t kBufferSize = 64 * 1024;
// POLLOUT on a pipe promises room for this much; a larger write could block.
constexpr size_t kPipeChunk = PIPE_BUF;

// Tells both copy loops to give up wherever they wait: an eventfd that stays readable.
class Stop {
 public:
  Stop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;
  ~Stop() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Signal() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Waits until fd is ready or stop is signalled; false on stop or a poll failure.
bool WaitReady(int fd, short events, const Stop& stop) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Standard input to the connection, then the connection's write half is closed so the
// daemon sees the end of git's requests.
base::Error Upstream(base::Conn& conn, const Stop& stop) {
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  for (;;) {
    if (!WaitReady(STDIN_FILENO, POLLIN, stop)) return base::kClosed;
    ssize_t n = ::read(STDIN_FILENO, buf.get(), kBufferSize);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::ErrnoError("read stdin", errno);
    if (n == 0) return conn.CloseWrite();
    VB_RETURN_IF_ERROR(conn.WriteAll(std::string_view(buf.get(), static_cast<size_t>(n))));
  }
}

// The connection to standard output; the end of the connection is no failure. With a
// blocking stdout each write is kept to what POLLOUT promises, so a stop always gets
// through; a non-blocking one takes whole buffers.
base::Error Downstream(base::Conn& conn, const Stop& stop, bool stdout_nonblocking) {
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  for (;;) {
    auto n = conn.Read(buf.get(), kBufferSize);
    if (!n.ok()) return base::Is(n.error(), base::kEOF) ? base::Error() : n.error();
    std::string_view rest(buf.get(), *n);
    while (!rest.empty()) {
      if (!stdout_nonblocking && !WaitReady(STDOUT_FILENO, POLLOUT, stop)) return base::kClosed;
      size_t len = stdout_nonblocking ? rest.size() : std::min(rest.size(), kPipeChunk);
      ssize_t w = ::write(STDOUT_FILENO, rest.data(), len);
      if (w < 0 && errno == EAGAIN) {
        if (!WaitReady(STDOUT_FILENO, POLLOUT, stop)) return base::kClosed;
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::ErrnoError("write stdout", errno);
      rest.remove_prefix(static_cast<size_t>(w));
    }
  }
}

std::string QuotedList(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::Quote(args[i]);
  }
  return out + "]";
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "-G") return 0;
  }
  // A closed stdout or socket must show up as a write error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  const std::string sock = base::EnvOr("VELBROOK_SYNC_GIT_SOCKET", "");
  const std::string root = base::EnvOr("VL_GIT_ROOT", "");
  const std::string repo = base::EnvOr("VL_GIT_REPO", "");
  const std::string peer = base::EnvOr("VL_GIT_PEER", "");
  const std::string log_path = base::EnvOr("VELBROOK_SYNC_BRIDGE_LOG", "");
  if (sock.empty() || root.empty() || peer.empty()) {
    WriteStderr("git-bridge: missing VELBROOK_SYNC_GIT_SOCKET / VL_GIT_ROOT / VL_GIT_PEER\n");
    return 2;
  }

  auto dialed = base::DialUnix(base::Context::Background(), sock, kDialTimeout);
  if (!dialed.ok()) {
    WriteStderr("git-bridge: " + dialed.error().message() + "\n");
    return 1;
  }
  std::unique_ptr<base::Conn> conn = std::move(*dialed);
  // A socket at a predictable path must belong to the daemon of this user.
  if (!conn->PeerIsSelfOrRoot()) {
    WriteStderr("git-bridge: " + sock + ": socket belongs to another user\n");
    return 1;
  }
  if (conn->WriteAll(root + "\t" + repo + "\t" + peer + "\n")) {
    conn->Close();
    return 1;
  }

  int log_fd = -1;
  if (!log_path.empty()) {
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log_fd >= 0) {
      std::string line = fmt::format("bridge start args={} sock={} root={} repo={} peer={}\n",
                                     QuotedList(args), sock, root, repo, peer);
      [[maybe_unused]] ssize_t n = ::write(log_fd, line.data(), line.size());
    }
  }

  // git's pipe to this process is ours alone, so it may be made non-blocking; a
  // terminal or file shared with others keeps its flags.
  struct stat out_st;
  const int out_flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  const bool out_nonblocking = ::fstat(STDOUT_FILENO, &out_st) == 0 && S_ISFIFO(out_st.st_mode) &&
                               out_flags >= 0 &&
                               ::fcntl(STDOUT_FILENO, F_SETFL, out_flags | O_NONBLOCK) == 0;

  // Room for both reports, so the direction that ends second never blocks.
  struct Report {
    base::Error err;
  };
  base::Channel<Report> results(2);
  Stop stop;
  std::thread up([&] { results.TrySend(Report{Upstream(*conn, stop)}); });
  std::thread down([&] { results.TrySend(Report{Downstream(*conn, stop, out_nonblocking)}); });
  auto first = results.Recv(base::Context::Background());
  int code = (first.ok() && !first->err) ? 0 : 1;

  if (log_fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(log_fd, "bridge end\n", 11);
    ::close(log_fd);
  }
  // The other direction is abandoned: wake it wherever it waits and let it go.
  stop.Signal();
  conn->Close();
  up.join();
  down.join();
  if (out_nonblocking) ::fcntl(STDOUT_FILENO, F_SETFL, out_flags);
  return code;
}

}  // namespace velbrook::bridge
