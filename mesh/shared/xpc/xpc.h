// The helper socket service: a unix socket that carries a protocol of selectors between
// the suite's programs and the privileged helper.
//
// A connection carries concurrent calls as JSON lines, answered in any order:
//   request {"id":N,"method":"<selector>","args":["…"]}
//   reply   {"id":N,"reply":"…"} or {"id":N,"reply":null} for none
// On accept the server admits the peer (identity.h) and then sends one hello line,
// {"identifier":"…","team":"…","selectors":[…]}; a refused peer is closed before any
// byte. An unknown selector, a wrong argument count or a malformed line closes the
// connection. A selector's argument count is its number of colons less the reply.
//
// Server: the accept loop runs on the thread that calls Serve; each connection has one
// reader thread that calls the handler, which may answer at once or keep the Reply for
// later (shared ownership keeps the connection). Client: safe for concurrent callers;
// replies arrive on its reader thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/actor.h"
#include "base/net.h"
#include "base/result.h"
#include "mesh/shared/xpc/identity.h"

namespace mesh::xpc {

// Selectors in protocol order.
using Protocol = std::vector<std::string>;

inline constexpr size_t kMaxLine = 16u << 20;
// The service manager's check-in: a listening socket handed over as this descriptor.
inline constexpr const char* kListenFdVariable = "VELBROOK_SERVICE_LISTEN_FD";

// Arguments the selector takes besides its reply.
int ArgumentCount(std::string_view selector);

// A call failed before it reached the peer, or its connection dropped.
extern const base::Error kInvalidated;  // "connection invalidated"
extern const base::Error kInterrupted;  // "connection interrupted"
extern const base::Error kBadProxy;     // "bad proxy"
// Another helper holds the socket's lock.
extern const base::Error kAlreadyRunning;

class ServerConnection;

// Answers one call exactly once; later answers are dropped. Copyable.
class Reply {
 public:
  Reply(std::shared_ptr<ServerConnection> conn, int64_t id);
  void operator()(std::optional<std::string> value) const;

 private:
  std::shared_ptr<ServerConnection> conn_;
  int64_t id_;
  std::shared_ptr<std::once_flag> once_;
};

struct Call {
  int method = 0;  // index in the protocol
  std::vector<std::string> args;
  Reply reply;
};

using Handler = std::function<void(Call call)>;

struct ServerOptions {
  std::string socket_path;
  Identity self;
  Protocol protocol;
  Requirement requirement;
  AdmitOptions admit;
  // Refusals and dropped connections; nothing when empty.
  std::function<void(std::string_view)> log;
  // Runs on the connection's reader thread for each admitted peer, before its hello.
  std::function<void(const Peer&)> admitted;
};

class Server {
 public:
  // Takes descriptor 3 when VELBROOK_SERVICE_LISTEN_FD=3, otherwise locks
  // "<socket_path>.lock" (kAlreadyRunning when another process holds it), replaces a
  // stale socket file and listens with mode 0666.
  static base::Result<std::unique_ptr<Server>> Listen(ServerOptions opts, Handler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes and joins.
  ~Server();

  // Accepts until Close; returns then.
  void Serve();
  // Any thread: stops accepting, closes every connection and joins their readers.
  void Close();

 private:
  Server(ServerOptions opts, Handler handler, int listen_fd, int lock_fd);
  void Handle(int fd);

  ServerOptions opts_;
  Handler handler_;
  int listen_fd_;
  int lock_fd_;
  base::detail::Waker wake_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<std::weak_ptr<ServerConnection>> conns_;
  base::TaskGroup readers_;
};

struct Hello {
  Identity identity;
  Protocol selectors;
};

struct ClientOptions {
  Protocol protocol;
  // The peer must run as root.
  bool require_root = true;
  // How long Connect waits for the hello; zero waits as long as it takes.
  base::Duration hello_timeout{};
  // Runs once on the reader thread when the connection drops, before the calls still
  // outstanding fail. It may drop the last owner of the client.
  std::function<void()> on_broken = {};
};

// Test client and base of the later client types.
class Client {
 public:
  using Callback = std::function<void(base::Result<std::optional<std::string>>)>;

  // kInvalidated (wrapped) when there is no socket, the connect is refused or the
  // connection closes before the hello; kBadProxy when the hello's selectors differ.
  static base::Result<std::unique_ptr<Client>> Connect(const std::string& path, ClientOptions opts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes and joins the reader; on the reader thread itself (from on_broken or a failed
  // call's callback) it lets the reader end on its own instead.
  ~Client();

  const Hello& hello() const { return hello_; }
  // Sends the call at once; done runs exactly once, on the reader thread (or here when
  // the connection is already gone) with the reply or kInterrupted. A reply's done must
  // not drop the last owner of the client; a failure's may.
  void CallAsync(std::string_view selector, std::vector<std::string> args, Callback done);
  base::Result<std::optional<std::string>> Call(std::string_view selector,
                                                std::vector<std::string> args = {});
  // True once the connection dropped.
  bool broken() const;

 private:
  Client(std::unique_ptr<base::Conn> conn, Hello hello, std::function<void()> on_broken);
  void ReadLoop(std::string buffered);

  std::unique_ptr<base::Conn> conn_;
  Hello hello_;
  mutable std::mutex mu_;
  std::mutex write_mu_;
  bool broken_ = false;
  int64_t next_id_ = 1;
  std::map<int64_t, Callback> pending_;
  std::function<void()> on_broken_;
  std::thread reader_;
};

// Reads one line (without its line feed) into line from conn, keeping what follows in
// buffered; fails on end of stream or a line over kMaxLine.
base::Error ReadLine(base::Conn& conn, std::string& buffered, std::string& line);

}  // namespace mesh::xpc
