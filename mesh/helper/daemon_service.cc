#include "mesh/helper/daemon_service.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include "base/fs.h"
#include "mesh/shared/daemon_protocol.h"

namespace mesh::helper {

Paths FixedPaths(const std::string& exe) {
  Paths p;
  p.run_dir = "/var/run/velbrook-corvane";
  p.socket = p.run_dir + "/tailscaled.sock";
  p.state_root = "/var/lib/velbrook-corvane";
  p.state_file = p.state_root + "/tailscaled.state";
  p.state_dir = p.state_root + "/state";
  p.log_dir = "/var/log/velbrook-corvane";
  p.log_file = p.log_dir + "/helper.log";
  std::string dir = exe;
  for (int i = 0; i < 2; ++i) dir = dir.substr(0, dir.rfind('/'));
  p.resources = dir + "/Resources";
  return p;
}

std::string OwnExecutable(const char* argv0) {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  char* real = ::realpath(argv0, nullptr);
  std::string out = real ? real : argv0;
  ::free(real);
  return out;
}

DaemonService::DaemonService(Paths paths, std::optional<std::string> provenance, SystemLog log)
    : paths_(std::move(paths)), provenance_(std::move(provenance)), log_(std::move(log)) {}

DaemonService::~DaemonService() {
  queue_.Close();
  if (worker_.joinable()) worker_.join();
  // The engine outlives the helper: it is adopted by the next one.
  if (tailscaled_) tailscaled_->Release();
}

void DaemonService::Run() {
  worker_ = std::thread([this] {
    while (auto work = queue_.Next()) work();
  });
}

void DaemonService::Submit(xpc::Reply reply, Work work) {
  queue_.Enqueue([reply = std::move(reply), work = std::move(work)] {
    std::optional<std::string> value;
    try {
      value = work();
    } catch (const std::exception& e) {
      value = e.what();
    } catch (...) {
      value = "Velbrook VPN helper failed.";
    }
    reply(std::move(value));
  });
}

void DaemonService::SubmitServe(xpc::Reply reply, ServeWork work) {
  Submit(std::move(reply), [work = std::move(work)]() -> std::optional<std::string> {
    base::Result<std::string> doc = work();
    return doc.ok() ? *doc : ErrorObject(doc.error().message());
  });
}

ServeConfigurationManager DaemonService::Serve() const {
  return ServeConfigurationManager{.socket_path = paths_.socket};
}

void DaemonService::Handle(xpc::Call call) {
  const auto& a = call.args;
  switch (static_cast<Method>(call.method)) {
    case Method::kConnect:
      return Submit(call.reply, [this, a] { return Connect(a[0], a[1], a[2]); });
    case Method::kDisconnect:
      return Submit(call.reply, [this]() -> std::optional<std::string> {
        auto r = RunCLI({"down"});
        if (!r.ok()) return r.error().message();
        return std::nullopt;
      });
    case Method::kLogout:
      return Submit(call.reply, [this] { return Logout(); });
    case Method::kStatus:
      return Submit(call.reply, [this] { return Status({"status", "--json"}); });
    case Method::kServeStatus:
      return Submit(call.reply, [this] { return Status({"serve", "status", "--json"}); });
    case Method::kServeCapabilities:
      return SubmitServe(call.reply, [] { return ServeConfigurationManager::CapabilitiesJSON(); });
    case Method::kServeSnapshot:
      return SubmitServe(call.reply, [this] { return Serve().SnapshotJSON(); });
    case Method::kPlanServe:
      return SubmitServe(call.reply, [this, a]() -> base::Result<std::string> {
        VB_ASSIGN_OR_RETURN(std::string name, SelfDNSName());
        return Serve().PlanJSON(a[0], name);
      });
    case Method::kConfigureServe:
      return SubmitServe(call.reply, [this, a] {
        return Serve().ConfigureServe(a[0], a[1], a[2], [this] { return SelfDNSName(); });
      });
    case Method::kConfigureServeLegacy:
      return call.reply(kLegacyServeReply);
    case Method::kVersion:
      return call.reply(kVersion);
    case Method::kProvenance:
      return call.reply(provenance_.value_or("{}"));
  }
}

void DaemonService::ResumeTunnelIfPreviouslyConnected() {
  queue_.Enqueue([this] {
    if (::access(paths_.state_file.c_str(), F_OK) != 0) return;
    if (base::Error e = EnsureDaemonRunning()) {
      log_("corvane-helper: boot resume failed: " + e.message());
      return;
    }
    WaitForSocket(std::chrono::seconds(5));
  });
}

std::optional<std::string> DaemonService::Connect(const std::string& url, const std::string& key,
                                                  const std::string& host) {
  if (base::Error e = EnsureDaemonRunning()) return e.message();
  WaitForSocket(std::chrono::seconds(5));
  auto r = RunCLI({"up", "--login-server=" + url, "--auth-key=" + key, "--hostname=" + host,
                   "--accept-routes", "--reset"});
  if (!r.ok()) return r.error().message();
  return std::nullopt;
}

std::optional<std::string> DaemonService::Logout() {
  auto r = RunCLI({"logout"});
  if (r.ok()) return std::nullopt;
  log_("corvane-helper: logout failed (" + r.error().message() + "); resetting engine state");
  if (base::Error e = ResetEngineState()) return e.message();
  return std::nullopt;
}

std::optional<std::string> DaemonService::Status(const std::vector<std::string>& args) {
  if (::access(paths_.socket.c_str(), F_OK) != 0) return std::nullopt;
  auto r = RunCLI(args);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

}  // namespace mesh::helper
