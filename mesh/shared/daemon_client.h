// DaemonClient: the one client of the helper's protocol in the mesh programs. It keeps one
// cached connection to the helper socket, insists that the listener runs as root and
// announces the helper's identity and team, and turns each call into one blocking
// operation that ends with the reply or a ClientError. No time-out, no retry: a call
// waits until the helper answers or the connection drops; only the hello has a deadline,
// standing in for the platform's check of the peer.
//
// Safe for concurrent callers: they share the cached connection, which carries their
// calls at once. The connection's drop handler runs on its reader thread and clears the
// cache, so the next call opens a new connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/timer.h"
#include "mesh/shared/daemon_protocol.h"

namespace mesh {

// ClientError, told apart with base::Is. kUnavailable: the call did not reach the helper
// or its connection failed ("Helper unavailable: <text>"); kRemote: the helper carried
// the call out and answered with an error text, which is the whole description.
extern const base::Error kUnavailable;
extern const base::Error kRemote;
base::Error Unavailable(std::string_view text);
base::Error Remote(std::string text);

struct DaemonClientOptions {
  std::string socket_path = kHelperService;
  base::Duration hello_timeout = std::chrono::seconds(10);
};

class DaemonClient {
 public:
  using Reply = base::Result<std::optional<std::string>>;

  explicit DaemonClient(DaemonClientOptions opts = {});
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;
  // Drops the cached connection; calls still running keep theirs until they end.
  ~DaemonClient();

  // The generic call under every wrapper: method with its string arguments; the reply as
  // it came (none included) or kUnavailable.
  Reply Call(Method method, std::vector<std::string> args = {});
  // For the methods whose reply always carries a text: none is kUnavailable "bad reply".
  base::Result<std::string> CallText(Method method, std::vector<std::string> args = {});

  base::Result<std::string> Version();
  base::Error Connect(const std::string& controlURL, const std::string& authKey,
                      const std::string& hostname);
  base::Error Disconnect();
  base::Error Logout();
  // The engine's status document, or none as the helper answered it.
  Reply StatusJSON();

 private:
  struct Link;
  struct Cache;
  std::shared_ptr<Link> Take();
  void Open(const std::shared_ptr<Link>& link);
  base::Error Command(Method method, std::vector<std::string> args);

  std::shared_ptr<Cache> cache_;
};

}  // namespace mesh
