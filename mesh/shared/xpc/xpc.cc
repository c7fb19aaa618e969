#include "mesh/shared/xpc/xpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/json.h"
#include "base/proc.h"

namespace mesh::xpc {

const base::Error kInvalidated = base::Error::New("connection invalidated");
const base::Error kInterrupted = base::Error::New("connection interrupted");
const base::Error kBadProxy = base::Error::New("bad proxy");
const base::Error kAlreadyRunning = base::Error::New("another helper holds the socket");

int ArgumentCount(std::string_view selector) {
  return std::max(0, static_cast<int>(std::count(selector.begin(), selector.end(), ':')) - 1);
}

base::Error ReadLine(base::Conn& conn, std::string& buffered, std::string& line) {
  size_t searched = 0;
  for (;;) {
    size_t nl = buffered.find('\n', searched);
    if (nl != std::string::npos) {
      if (nl > kMaxLine) break;
      line.assign(buffered, 0, nl);
      buffered.erase(0, nl + 1);
      return {};
    }
    if (buffered.size() > kMaxLine) break;
    searched = buffered.size();
    char buf[65536];
    auto n = conn.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    buffered.append(buf, *n);
  }
  return base::Errorf("line longer than {} bytes", kMaxLine);
}

// One admitted connection of the server; shared by its reader and every Reply.
class ServerConnection {
 public:
  explicit ServerConnection(std::unique_ptr<base::Conn> conn) : conn_(std::move(conn)) {}
  base::Conn& conn() { return *conn_; }
  // Whole lines only; errors mean the peer is gone and its replies go nowhere.
  void Send(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(write_mu_);
    [[maybe_unused]] base::Error e = conn_->WriteAll(line);
  }
  void Close() { conn_->Close(); }

 private:
  std::unique_ptr<base::Conn> conn_;
  std::mutex write_mu_;
};

Reply::Reply(std::shared_ptr<ServerConnection> conn, int64_t id)
    : conn_(std::move(conn)), id_(id), once_(std::make_shared<std::once_flag>()) {}

void Reply::operator()(std::optional<std::string> value) const {
  std::call_once(*once_, [&] {
    base::Json msg = {{"id", id_}, {"reply", nullptr}};
    if (value) msg["reply"] = std::move(*value);
    conn_->Send(base::WriteJson(msg));
  });
}

namespace {

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions opts, Handler handler) {
  if (base::EnvOr(kListenFdVariable, "") == "3") {
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    SetNonBlocking(3);
    return std::unique_ptr<Server>(new Server(std::move(opts), std::move(handler), 3, -1));
  }
  std::string lock_path = opts.socket_path + ".lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return base::ErrnoError("lock " + lock_path, errno);
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(lock);
    if (err == EWOULDBLOCK) return kAlreadyRunning;
    return base::ErrnoError("lock " + lock_path, err);
  }
  // Holding the lock, any socket file left is a dead helper's.
  ::unlink(opts.socket_path.c_str());
  auto fd = base::ListenUnixFd(opts.socket_path, 0666);
  if (!fd.ok()) {
    ::close(lock);
    return fd.error();
  }
  return std::unique_ptr<Server>(new Server(std::move(opts), std::move(handler), *fd, lock));
}

Server::Server(ServerOptions opts, Handler handler, int listen_fd, int lock_fd)
    : opts_(std::move(opts)),
      handler_(std::move(handler)),
      listen_fd_(listen_fd),
      lock_fd_(lock_fd) {}

Server::~Server() {
  Close();
  ::close(listen_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Server::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (closed_) {
      ::close(fd);
      return;
    }
    readers_.Go([this, fd] { Handle(fd); });
  }
}

void Server::Close() {
  std::vector<std::shared_ptr<ServerConnection>> open;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      wake_.Wake();
    }
    for (auto& w : conns_) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->Close();
  readers_.Wait();
}

void Server::Handle(int fd) {
  auto peer = AdmitPeer(fd, opts_.requirement, opts_.admit);
  if (!peer.ok()) {
    ::close(fd);
    if (opts_.log) opts_.log(peer.error().message());
    return;
  }
  auto adopted = base::Conn::Adopt(fd, false);
  if (!adopted.ok()) return;
  if (opts_.admitted) opts_.admitted(*peer);
  auto conn = std::make_shared<ServerConnection>(std::move(*adopted));
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
    conns_.push_back(conn);
  }
  base::Json hello = {{"identifier", opts_.self.identifier},
                      {"team", opts_.self.team},
                      {"selectors", opts_.protocol}};
  conn->Send(base::WriteJson(hello));

  std::string buffered, line;
  while (!ReadLine(conn->conn(), buffered, line)) {
    auto msg = base::ParseJson(line);
    if (!msg.ok() || !msg->is_object() || !(*msg)["id"].is_number_integer() ||
        !(*msg)["method"].is_string() || !(*msg)["args"].is_array()) {
      break;
    }
    std::string method = (*msg)["method"].get<std::string>();
    auto it = std::find(opts_.protocol.begin(), opts_.protocol.end(), method);
    const base::Json& args = (*msg)["args"];
    if (it == opts_.protocol.end() || static_cast<int>(args.size()) != ArgumentCount(method) ||
        !std::all_of(args.begin(), args.end(), [](const auto& a) { return a.is_string(); })) {
      break;
    }
    Call call{static_cast<int>(it - opts_.protocol.begin()), args.get<std::vector<std::string>>(),
              Reply(conn, (*msg)["id"].get<int64_t>())};
    handler_(std::move(call));
  }
  conn->Close();
}

base::Result<std::unique_ptr<Client>> Client::Connect(const std::string& path, ClientOptions opts) {
  auto invalid = [&](std::string_view why) {
    return base::WrapMessage(kInvalidated, fmt::format("{}: {}", kInvalidated.message(), why));
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return invalid("socket path too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return invalid(base::ErrnoText(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return invalid(base::ErrnoText(err));
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (opts.require_root &&
      (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != 0)) {
    ::close(fd);
    return invalid("peer does not run as root");
  }
  SetNonBlocking(fd);
  VB_ASSIGN_OR_RETURN(std::unique_ptr<base::Conn> conn, base::Conn::Adopt(fd, false));
  if (opts.hello_timeout > base::Duration::zero()) {
    conn->SetReadDeadline(base::Clock::now() + opts.hello_timeout);
  }
  std::string buffered, line;
  if (base::Error e = ReadLine(*conn, buffered, line)) {
    return invalid(base::Is(e, base::kTimeout) ? "no hello" : "closed before hello");
  }
  conn->SetReadDeadline(std::nullopt);
  auto doc = base::ParseJson(line);
  Hello hello;
  if (!doc.ok() || !doc->is_object()) return invalid("malformed hello");
  try {
    hello.identity.identifier = (*doc)["identifier"].get<std::string>();
    hello.identity.team = (*doc)["team"].get<std::string>();
    hello.selectors = (*doc)["selectors"].get<Protocol>();
  } catch (const std::exception&) {
    return invalid("malformed hello");
  }
  if (hello.selectors != opts.protocol) return kBadProxy;
  std::unique_ptr<Client> c(
      new Client(std::move(conn), std::move(hello), std::move(opts.on_broken)));
  c->reader_ = std::thread([p = c.get(), buffered = std::move(buffered)]() mutable {
    p->ReadLoop(std::move(buffered));
  });
  return c;
}

Client::Client(std::unique_ptr<base::Conn> conn, Hello hello, std::function<void()> on_broken)
    : conn_(std::move(conn)), hello_(std::move(hello)), on_broken_(std::move(on_broken)) {}

Client::~Client() {
  conn_->Close();
  if (!reader_.joinable()) return;
  // The reader touches nothing of this object once it runs on_broken and the callbacks.
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();
  } else {
    reader_.join();
  }
}

bool Client::broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

void Client::CallAsync(std::string_view selector, std::vector<std::string> args, Callback done) {
  int64_t id;
  {
    std::unique_lock lock(mu_);
    if (broken_) {
      lock.unlock();
      done(kInterrupted);
      return;
    }
    id = next_id_++;
    pending_.emplace(id, std::move(done));
  }
  base::Json msg = {{"id", id}, {"method", selector}, {"args", args}};
  std::string line = base::WriteJson(msg) + "\n";
  std::lock_guard lock(write_mu_);
  // A failed write leaves the call pending: the reader then fails it with the rest.
  if (conn_->WriteAll(line)) conn_->Close();
}

base::Result<std::optional<std::string>> Client::Call(std::string_view selector,
                                                      std::vector<std::string> args) {
  auto result = std::make_shared<std::optional<base::Result<std::optional<std::string>>>>();
  auto done = std::make_shared<base::DoneSignal>();
  CallAsync(selector, std::move(args), [result, done](auto r) {
    result->emplace(std::move(r));
    done->Raise();
  });
  done->Wait(base::Context::Background());
  return std::move(**result);
}

void Client::ReadLoop(std::string buffered) {
  std::string line;
  while (!ReadLine(*conn_, buffered, line)) {
    auto msg = base::ParseJson(line);
    if (!msg.ok() || !msg->is_object() || !(*msg)["id"].is_number_integer()) break;
    const base::Json& reply = (*msg)["reply"];
    if (!reply.is_null() && !reply.is_string()) break;
    Callback cb;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find((*msg)["id"].get<int64_t>());
      if (it == pending_.end()) continue;
      cb = std::move(it->second);
      pending_.erase(it);
    }
    cb(reply.is_null() ? std::optional<std::string>() : reply.get<std::string>());
  }
  conn_->Close();
  // From here on only locals: on_broken or a failed call may release this client.
  std::map<int64_t, Callback> failed;
  std::function<void()> on_broken;
  {
    std::lock_guard lock(mu_);
    broken_ = true;
    failed.swap(pending_);
    on_broken.swap(on_broken_);
  }
  if (on_broken) on_broken();
  for (auto& [id, cb] : failed) cb(kInterrupted);
}

}  // namespace mesh::xpc
