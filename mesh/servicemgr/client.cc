#include "mesh/servicemgr/client.h"

#include <chrono>
#include <utility>

#include "base/net.h"
#include "mesh/shared/xpc/xpc.h"

namespace mesh::servicemgr {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
// Longer than any wait of the daemon's (the asynchronous unregister's is 2 s).
constexpr auto kReplyTimeout = std::chrono::seconds(60);

ServiceError Unreachable(const base::Error& e) {
  return MakeError(kInternalFailure, "service manager: " + e.message());
}

}  // namespace

Client::Client(std::string socket_path) : socket_path_(std::move(socket_path)) {}

Client::~Client() { pending_.Wait(); }

base::Result<base::Json> Client::Exchange(const base::Json& request) {
  VB_ASSIGN_OR_RETURN(auto conn,
                      base::DialUnix(base::Context::Background(), socket_path_, kDialTimeout));
  conn->SetDeadline(base::Clock::now() + kReplyTimeout);
  VB_RETURN_IF_ERROR(conn->WriteAll(base::WriteJson(request) + "\n"));
  std::string buffered, line;
  VB_RETURN_IF_ERROR(xpc::ReadLine(*conn, buffered, line));
  return base::ParseJson(line);
}

Client::Outcome Client::Simple(const base::Json& request) {
  auto reply = Exchange(request);
  if (!reply.ok()) return Unreachable(reply.error());
  return ReplyError(*reply);
}

ServiceStatus Client::Status(const std::string& plist_name) {
  auto reply = Exchange({{"op", "status"}, {"name", plist_name}});
  if (!reply.ok() || !reply->is_object() || !(*reply)["status"].is_string()) {
    return ServiceStatus::kNotFound;
  }
  return ParseStatus((*reply)["status"].get<std::string>()).value_or(ServiceStatus::kNotFound);
}

Client::Outcome Client::Register(const std::string& plist_name) {
  return Simple({{"op", "register"}, {"name", plist_name}});
}

Client::Outcome Client::Unregister(const std::string& plist_name) {
  return Simple({{"op", "unregister"}, {"name", plist_name}});
}

void Client::UnregisterAsync(const std::string& plist_name, std::function<void(Outcome)> done) {
  base::Json request = {{"op", "unregister_async"}, {"name", plist_name}};
  pending_.Go(
      [this, request = std::move(request), done = std::move(done)] { done(Simple(request)); });
}

void Client::OpenApprovalSettings() {
  [[maybe_unused]] auto outcome = Simple({{"op", "open_approval_settings"}});
}

Client::Outcome Client::Approve(const std::string& label) {
  return Simple({{"op", "approve"}, {"label", label}});
}

base::Result<JobInfo> Client::Print(const std::string& label) {
  auto reply = Exchange({{"op", "print"}, {"label", label}});
  if (!reply.ok()) return reply.error();
  if (auto e = ReplyError(*reply)) return base::Error::New(e->description);
  auto job = reply->is_object() ? JobFromJson((*reply)["job"]) : std::nullopt;
  if (!job) return base::Errorf("service manager: malformed print reply");
  return *job;
}

}  // namespace mesh::servicemgr
