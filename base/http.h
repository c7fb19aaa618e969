// HTTP client over libcurl: one request, one reply, on the calling thread.
//
// Certificates are always verified; only http and https are spoken, on the first request
// and on any redirect. Redirects are followed only when the request asks for it, and then
// headers set here (the bearer token above all) go only to the origin first asked:
// libcurl drops Authorization and Cookie when a redirect leaves that scheme, host and
// port. Proxies from the environment are never used for a loopback host. Stateless; any
// number of threads may send requests at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace base::http {

// The cause of the error for a reply body over Request::max_reply.
extern const Error kReplyTooLarge;  // "reply too large"

struct Request {
  std::string method = "GET";
  std::string url;
  // "Name: value" lines.
  std::vector<std::string> headers;
  // Sent as the request body; none sends no body (a POST then carries Content-Length 0).
  std::optional<std::string> body;
  // Limit of the whole exchange; zero for none. The context's deadline applies as well.
  Duration timeout{0};
  // Limit of the connection set-up and of any pause without a byte received; zero for
  // none.
  Duration idle_timeout{0};
  bool follow_redirects = false;
  // PEM file of the certificate authorities to trust; empty: the system store.
  std::string ca_file;
  size_t max_reply = 1 << 20;
};

struct Response {
  long status = 0;
  std::string body;
};

// Errors: libcurl's text for a failed exchange, kDeadlineExceeded when a limit passed,
// the context's error once it ended, kReplyTooLarge. Any status is a response.
Result<Response> Send(const Context& ctx, const Request& req);

// "localhost", 127.0.0.0/8 and ::1, bracketed or not.
bool IsLoopbackHost(std::string host);

// The scheme and host of a URL, lower case; none when it does not parse.
struct Origin {
  std::string scheme;
  std::string host;
};
std::optional<Origin> ParseOrigin(const std::string& url);

}  // namespace base::http
