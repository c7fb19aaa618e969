#include "sync/internal/ctl/client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "sync/internal/ctl/cliutil.h"

namespace velbrook::ctl {

const base::Error kForeignSocket = base::Error::New("socket is owned by another user");
const base::Error kLineTooLong = base::Error::New("line too long");

namespace {

// A socket someone else created at our path would receive barrier paths, run
// arguments and standard input; root may talk to any owner's daemon.
base::Error CheckOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Error();  // the dial reports it
  uid_t me = ::geteuid();
  if (me == 0 || st.st_uid == me) return base::Error();
  return base::WrapMessage(
      kForeignSocket,
      fmt::format("dial unix {}: socket is owned by uid {}, not by uid {}", path, st.st_uid, me));
}

class FdReader : public Input {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::ErrnoError("read", errno);
    }
  }

 private:
  int fd_;
};

base::Error WriteLine(base::Conn& conn, std::string line) {
  line.push_back('\n');
  return conn.WriteAll(line);
}

// What the pump shares with Exec; it outlives Exec when the pump is still reading.
struct PumpShared {
  std::unique_ptr<base::Conn> conn;
  std::mutex write_mu;
};

void Pump(std::shared_ptr<PumpShared> shared, std::shared_ptr<Input> in) {
  std::string buf(kStdinChunk, '\0');
  for (;;) {
    auto got = in->Read(buf.data(), buf.size());
    if (!got.ok() || *got == 0) break;
    Request r;
    r.Op = "stdin";
    r.Stdin.assign(buf.data(), *got);
    std::lock_guard lock(shared->write_mu);
    if (WriteLine(*shared->conn, Encode(r))) return;
  }
  Request eof;
  eof.Op = "stdin";
  eof.Eof = true;
  std::lock_guard lock(shared->write_mu);
  (void)WriteLine(*shared->conn, Encode(eof));
}

}  // namespace

std::string DefaultSocketPath() {
  if (const char* env = std::getenv("VELBROOK_SYNC_SOCKET"); env && *env) return env;
  std::string home = HomeDir();
  if (home.empty()) return ".velbrook/sync/syncd.sock";
  if (home.back() != '/') home += '/';
  return home + ".velbrook/sync/syncd.sock";
}

std::string ResolveSocket(const std::string& path) {
  std::ifstream f(path + ".path", std::ios::binary);
  if (!f) return path;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string content = ss.str();
  while (!content.empty() && (content.back() == '\n' || content.back() == ' ')) content.pop_back();
  return content.empty() ? path : content;
}

base::Result<std::string> LineReader::ReadLine() {
  for (;;) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buf_.size();
    if (max_ != 0 && buf_.size() > max_) return kLineTooLong;
    char chunk[kReadBuffer];
    VB_ASSIGN_OR_RETURN(size_t got, conn_.Read(chunk, sizeof chunk));
    buf_.append(chunk, got);
  }
}

std::shared_ptr<Input> FdInput(int fd) { return std::make_shared<FdReader>(fd); }

base::Result<std::unique_ptr<base::Conn>> Client::Dial() const {
  std::string path = ResolveSocket(path_);
  VB_RETURN_IF_ERROR(CheckOwner(path));
  return base::DialUnix(base::Context::Background(), path, kDialTimeout);
}

base::Result<Response> Client::Call(const Request& request, base::Duration timeout) const {
  VB_ASSIGN_OR_RETURN(std::unique_ptr<base::Conn> conn, Dial());
  if (timeout > base::Duration::zero()) {
    conn->SetDeadline(base::Clock::now() + timeout + kDeadlineSlack);
  }
  VB_RETURN_IF_ERROR(WriteLine(*conn, Encode(request)));
  LineReader reader(*conn);
  VB_ASSIGN_OR_RETURN(std::string line, reader.ReadLine());
  conn->Close();
  return DecodeResponse(line);
}

base::Result<ExecEvent> Client::Exec(const std::vector<std::string>& argv, const std::string& cwd,
                                     std::shared_ptr<Input> stdin, const Sink& out, const Sink& err,
                                     base::Duration timeout) const {
  VB_ASSIGN_OR_RETURN(std::unique_ptr<base::Conn> conn, Dial());
  auto shared = std::make_shared<PumpShared>();
  shared->conn = std::move(conn);
  base::Conn& c = *shared->conn;
  c.SetDeadline(base::Clock::now() + timeout + kDeadlineSlack);

  Request r;
  r.Op = "zuri-run";
  r.Argv = argv;
  r.Cwd = cwd;
  r.TimeoutMS = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  r.Eof = stdin == nullptr;
  if (base::Error e = WriteLine(c, Encode(r))) {
    c.Close();
    return e;
  }
  if (stdin) std::thread(Pump, shared, std::move(stdin)).detach();

  LineReader reader(c);
  for (;;) {
    auto line = reader.ReadLine();
    if (!line.ok()) {
      c.Close();
      return line.error();
    }
    auto ev = DecodeExecEvent(*line);
    if (!ev.ok()) {
      c.Close();
      return ev.error();
    }
    if (ev->Event == "data") {
      (ev->Stream == 2 ? err : out)(ev->Data);
    } else if (ev->Event == "exit") {
      c.Close();
      return std::move(ev).value();
    }
  }
}

}  // namespace velbrook::ctl
