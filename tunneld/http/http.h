// HTTP/1.1 over the base library's connections: one server loop for any listener, a client
// for one exchange over a given connection, and the streaming reverse proxy.
//
// Serve and ServeReverseProxy run their accept loop on the calling thread and one thread per
// connection; they close the open connections and join those threads before returning.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "base/serve.h"

namespace velbrook::http {

struct Header {
  std::string name;
  std::string value;
};

// Header lookup by case-insensitive name; the first match, or nullopt.
std::optional<std::string> Find(const std::vector<Header>& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string target = "/";  // path and query
  std::vector<Header> headers;
  std::string body;
  std::string remote_address;  // server side: the connection's remote "host:port"
  // Server side: ends when the client goes away (or the connection is closed) while the
  // handler runs, and once the reply is sent. The client side ignores it.
  base::Context ctx = base::Context::Background();
};

// Writes one piece of a streamed body; false once the connection failed.
using ChunkWriter = std::function<bool(std::string_view)>;

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body is sent chunked: stream writes its pieces, each sent at once, and
  // the connection closes when it returns.
  std::function<void(const ChunkWriter&)> stream;
};

using Handler = std::function<Response(const Request&)>;
// The accept loop lives in base/serve.h.
using base::AcceptFn;
using base::Accepting;
using base::ConnHandler;
using base::ServeConnections;
// Connects to the proxy's target.
using DialFn = std::function<base::Result<std::shared_ptr<base::Conn>>()>;

inline constexpr size_t kDefaultBodyLimit = 16 << 20;

struct ServeOptions {
  // A request body past this ends its connection.
  size_t body_limit = kDefaultBodyLimit;
  // Time allowed for each request's headers, the wait for the next one on a kept-alive
  // connection included; zero for none.
  base::Duration header_timeout{};
  // Connections open at once; further ones are closed unanswered. Zero for no limit.
  size_t max_conns = 0;
};

// Serves requests with keep-alive until accept fails; returns its error. While a handler
// runs, the connection is watched so that the request's ctx ends when the client goes away.
base::Error Serve(const AcceptFn& accept, const Handler& handler, ServeOptions options = {});

// Sends req (Host is added from host when missing) and reads the whole response.
base::Result<Response> RoundTrip(base::Conn& conn, const Request& req, std::string_view host);

// As RoundTrip, but hands the response body to on_body piece by piece as it arrives; the
// returned response has an empty body. on_body returning false stops reading.
base::Result<Response> StreamRoundTrip(base::Conn& conn, const Request& req, std::string_view host,
                                       const std::function<bool(std::string_view)>& on_body);

// Reverse proxy: each request goes to a connection from dial with path, query and Host
// unchanged, hop-by-hop headers dropped and X-Forwarded-For set to the client's address.
// Bodies stream both ways; an upgrade (101) relays raw bytes; a failed dial answers 502.
base::Error ServeReverseProxy(const AcceptFn& accept, const DialFn& dial);

}  // namespace velbrook::http
