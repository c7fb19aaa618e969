#include "mesh/shared/daemon_client.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "mesh/shared/xpc/xpc.h"

namespace mesh {

const base::Error kUnavailable = base::Error::New("Helper unavailable");
const base::Error kRemote = base::Error::New("helper error");

base::Error Unavailable(std::string_view text) {
  return base::WrapMessage(kUnavailable, "Helper unavailable: " + std::string(text));
}

base::Error Remote(std::string text) { return base::WrapMessage(kRemote, std::move(text)); }

// One connection: opened by the call that created it while later callers wait for the
// outcome, then shared until it drops.
struct DaemonClient::Link {
  std::mutex mu;
  std::condition_variable settled_cv;
  bool settled = false;
  base::Error error;  // why opening failed, as the callers' error
  std::unique_ptr<xpc::Client> client;

  bool Broken() {
    std::lock_guard lock(mu);
    return settled && (error || client->broken());
  }
};

// What the drop handlers reach, weakly, after the client may be gone. A Link is never
// released while mu is held: releasing it joins its reader, whose handler takes mu.
struct DaemonClient::Cache {
  DaemonClientOptions opts;
  std::mutex mu;
  std::shared_ptr<Link> link;
};

DaemonClient::DaemonClient(DaemonClientOptions opts) : cache_(std::make_shared<Cache>()) {
  cache_->opts = std::move(opts);
}

DaemonClient::~DaemonClient() {
  std::shared_ptr<Link> dropped;
  std::lock_guard lock(cache_->mu);
  dropped.swap(cache_->link);
}

std::shared_ptr<DaemonClient::Link> DaemonClient::Take() {
  std::shared_ptr<Link> stale, link;
  bool created = false;
  {
    std::lock_guard lock(cache_->mu);
    if (cache_->link && cache_->link->Broken()) stale.swap(cache_->link);
    if (!cache_->link) {
      cache_->link = std::make_shared<Link>();
      created = true;
    }
    link = cache_->link;
  }
  stale.reset();
  if (created) {
    Open(link);
  } else {
    std::unique_lock lock(link->mu);
    link->settled_cv.wait(lock, [&] { return link->settled; });
  }
  return link;
}

void DaemonClient::Open(const std::shared_ptr<Link>& link) {
  xpc::ClientOptions opts;
  opts.protocol = kCorvaneDaemonProtocol;
  opts.require_root = true;
  opts.hello_timeout = cache_->opts.hello_timeout;
  // The drop handler: clear the cache if it still holds this connection. It runs on the
  // connection's reader thread and may release the connection there.
  opts.on_broken = [weak = std::weak_ptr<Cache>(cache_), raw = link.get()] {
    auto cache = weak.lock();
    if (!cache) return;
    std::shared_ptr<Link> dropped;
    std::lock_guard lock(cache->mu);
    if (cache->link.get() == raw) dropped.swap(cache->link);
  };
  auto client = xpc::Client::Connect(cache_->opts.socket_path, std::move(opts));
  base::Error error;
  if (!client.ok()) {
    error = Unavailable(client.error().message());
  } else if (const auto& id = (*client)->hello().identity;
             id.identifier != kHelperIdentifier || id.team != kTeam) {
    // Nothing was written to a peer that is not the helper.
    error = Unavailable("connection invalidated: the peer is not " +
                        std::string(kHelperIdentifier) + " of team " + kTeam);
  }
  std::unique_ptr<xpc::Client> refused;
  if (error) {
    if (client.ok()) refused = std::move(*client);
    std::shared_ptr<Link> dropped;
    std::lock_guard lock(cache_->mu);
    if (cache_->link == link) dropped.swap(cache_->link);
  }
  {
    std::lock_guard lock(link->mu);
    link->settled = true;
    link->error = error;
    if (!error) link->client = std::move(*client);
  }
  link->settled_cv.notify_all();
}

DaemonClient::Reply DaemonClient::Call(Method method, std::vector<std::string> args) {
  std::shared_ptr<Link> link = Take();
  if (link->error) return link->error;
  auto reply =
      link->client->Call(kCorvaneDaemonProtocol[static_cast<size_t>(method)], std::move(args));
  if (!reply.ok()) return Unavailable(reply.error().message());
  return std::move(*reply);
}

base::Result<std::string> DaemonClient::CallText(Method method, std::vector<std::string> args) {
  VB_ASSIGN_OR_RETURN(std::optional<std::string> reply, Call(method, std::move(args)));
  if (!reply) return Unavailable("bad reply");
  return std::move(*reply);
}

base::Error DaemonClient::Command(Method method, std::vector<std::string> args) {
  VB_ASSIGN_OR_RETURN(std::optional<std::string> reply, Call(method, std::move(args)));
  if (reply) return Remote(std::move(*reply));
  return {};
}

base::Result<std::string> DaemonClient::Version() { return CallText(Method::kVersion); }

base::Error DaemonClient::Connect(const std::string& controlURL, const std::string& authKey,
                                  const std::string& hostname) {
  return Command(Method::kConnect, {controlURL, authKey, hostname});
}

base::Error DaemonClient::Disconnect() { return Command(Method::kDisconnect, {}); }

base::Error DaemonClient::Logout() { return Command(Method::kLogout, {}); }

DaemonClient::Reply DaemonClient::StatusJSON() { return Call(Method::kStatus); }

}  // namespace mesh
