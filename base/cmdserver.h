// The one-shot command server of the desktop companions: HTTP/1.1 on loopback TCP, one
// request per connection, a shared secret in a header, one JSON reply, then close.
//
// The core reads and parses each request, checks the secret, hands the request to the
// program's CommandRoutes and writes the reply that the routes give, on the connection's
// own thread. A route may answer later from any thread (the main loop): the connection's
// thread waits for the reply and writes it, so no other thread ever blocks on a socket.
// CommandServer is owned by one thread; its routes are called on connection threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/net.h"

namespace base {

inline constexpr std::string_view kCompanionSecretHeader = "x-velbrook-companion-secret";

struct CommandRequest {
  std::string method;                          // as received
  std::string path;                            // as received, a query included
  std::map<std::string, std::string> headers;  // keys trimmed and lower-cased, values trimmed
  std::string body;
};

struct ParsedCommand {
  enum Status { kNeedMore, kRequest, kTooLarge };
  Status status = kNeedMore;
  CommandRequest request;  // for kRequest
};

// Parses everything received so far on a connection. The head ends at the first
// CR LF CR LF and must be UTF-8; its lines are split at CR LF, the request line at
// spaces into at most three parts (two needed), each header line at its first colon
// (both sides non-empty, a later duplicate wins). The body is "content-length" bytes: 0
// when that is missing, not a decimal number or negative. kTooLarge when the declared
// length passes limit, or when limit bytes are buffered without a readable head.
ParsedCommand ParseCommandRequest(std::string_view buffer, size_t limit);

// Whether the request carries secret in kCompanionSecretHeader (compared in constant time).
bool HasSecret(const CommandRequest& request, std::string_view secret);

// "HTTP/1.1 <code> OK" for 200 and "Error" for any other code, Content-Type, Content-Length
// and Connection: close, then body.
std::string CommandReplyBytes(int status, std::string_view body);

// The one reply of a request: the first Send counts, later ones are ignored. Copies share
// it; when the last copy goes without a Send, the connection closes unanswered. Safe
// from any thread.
class CommandReply {
 public:
  // payload compact as it stands; the server's fallback body when it cannot be encoded.
  void Send(int status, const Json& payload) const;

 private:
  friend class CommandServer;
  struct Slot;
  explicit CommandReply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

// What one program's server decides. Called on connection threads, concurrently.
class CommandRoutes {
 public:
  virtual ~CommandRoutes() = default;
  // A complete request that carries the secret.
  virtual void Route(CommandRequest request, CommandReply reply) = 0;
  // The body of a refusal that the core sends itself: 401 "Unauthorized" and 413
  // "Request too large".
  virtual Json Refusal(std::string_view error) = 0;
  // A receive failure, or the peer ending its side, before a complete request; by default
  // the connection closes unanswered.
  virtual void ReceiveFailed(const Error& err, CommandReply reply);
  virtual void Incomplete(CommandReply reply);
};

struct CommandServerOptions {
  size_t max_request = 1 << 20;                      // buffered request and declared body length
  Duration idle_timeout = std::chrono::seconds(60);  // for the whole request to arrive
  size_t max_conns = 64;  // open at once; further ones are closed at once
  std::string encoding_failure_body = "{}";
  // Called on the accepting thread when a listener fails while the server still runs;
  // that listener accepts nothing more.
  std::function<void(const Error&)> accept_failed;
};

// Listens on 127.0.0.1 and ::1 at port (0 picks one, which ::1 then shares); a host
// without an IPv6 loopback gets the first alone.
Result<std::vector<std::unique_ptr<Listener>>> ListenLoopback(int port);

class CommandServer {
 public:
  CommandServer(std::string secret, CommandRoutes& routes, CommandServerOptions options = {});
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;
  ~CommandServer() { Stop(); }

  // Accepts on each listener on a thread of its own until Stop.
  void Serve(std::vector<std::unique_ptr<Listener>> listeners);
  // Closes the listeners and the open connections and joins every thread. Replies that
  // come later are dropped.
  void Stop();

  // The port of the first listener; 0 before Serve.
  int port() const { return port_; }

 private:
  void Handle(Conn& conn);

  const std::string secret_;
  CommandRoutes& routes_;
  const CommandServerOptions options_;
  Context stop_ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::atomic<size_t> open_ = 0;
  int port_ = 0;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::thread> accepting_;
};

}  // namespace base
