// CompanionCommandServer: the companion's command server. The parent drives the
// companion over loopback HTTP, one request per connection, each carrying the secret
// given on the command line; the core in base/cmdserver.h reads, parses and answers, and
// this type keeps the server's state text and routes the requests.
//
// Made by the app object on the main thread and kept for the life of the process, in a
// shared_ptr so that hooks may hold it weakly. Routes run on connection threads; a route
// that acts on the room context hands its work to the main loop and replies from there.
// The state is read and written under one lock from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cmdserver.h"
#include "base/json.h"
#include "screenshare/computeruse/control.h"
#include "screenshare/context/room_context.h"
#include "screenshare/permissions.h"

namespace velbrook::screenshare {

inline constexpr int kDefaultIPCPort = 39281;

// The common reply record.
struct Response {
  bool ok = false;
  std::string state;
  std::optional<std::string> error;
  std::optional<std::string> code;  // a permission problem of the share start
};
base::Json ToJson(const Response& r);

// The port option's value: a decimal number from 0 to 65535, a leading "+" allowed;
// anything else, or none, is kDefaultIPCPort.
int PortFromOption(const std::optional<std::string>& value);

// The body of POST /screen-share/start.
struct StartScreenShareRequest {
  std::string roomUrl;
  std::string token;
  std::optional<std::string> identity;
  std::optional<std::string> name;
  std::optional<std::string> sourceType;
};
void from_json(const base::Json& j, StartScreenShareRequest& r);

// The body of POST /computer-use/start.
struct ComputerUseStartRequest {
  std::string instructions;
  std::optional<std::string> model;
  std::optional<int64_t> maxSteps;
};
void from_json(const base::Json& j, ComputerUseStartRequest& r);

// The body of POST /computer-use/steer and /computer-use/queue.
struct ComputerUseSteerRequest {
  std::string instructions;
};
void from_json(const base::Json& j, ComputerUseSteerRequest& r);

// The body of POST /claude-chrome/start.
struct ClaudeChromeStartRequest {
  std::string roomUrl;
  std::string token;
  std::optional<std::string> identity;
  std::optional<std::string> name;
  std::string instructions;
  std::string targetURL;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<int64_t> maxTurns;
  std::optional<std::string> permissionMode;
  std::optional<std::vector<std::string>> allowedTools;
  std::optional<std::string> chromeProfileDirectory;
  std::optional<bool> chromeUseDefaultProfile;
};
void from_json(const base::Json& j, ClaudeChromeStartRequest& r);

// The body of POST /claude-chrome/steer and /claude-chrome/queue.
struct ClaudeChromeSteerRequest {
  std::string instructions;
};
void from_json(const base::Json& j, ClaudeChromeSteerRequest& r);

// A request body read with the room context's decoder into T; the decoder's error, or
// T's own refusal.
template <typename T>
base::Result<T> DecodeBody(const context::RoomContext& ctx, const std::string& body) {
  auto parsed = ctx.jsonDecoder.decode(body);
  if (!parsed.ok()) return parsed.error();
  return base::JsonAs<T>(*parsed);
}

class CompanionCommandServer final : public base::CommandRoutes,
                                     public std::enable_shared_from_this<CompanionCommandServer> {
 public:
  using Handler = std::function<void(const base::CommandRequest&, base::CommandReply)>;

  // Without a room context only GET /status is routed; the /computer-use/* routes need
  // the computer-use control as well.
  explicit CompanionCommandServer(
      const PermissionProbe& permissions,
      std::shared_ptr<context::RoomContext> roomContext = nullptr,
      std::shared_ptr<computeruse::ComputerUseControl> computerUse = nullptr);
  ~CompanionCommandServer() override;

  // Reads --velbrook-ipc-port and --velbrook-ipc-secret and starts listening on
  // loopback; a missing secret or a failed listener is logged and leaves no server.
  void StartFromCommandLine(const std::vector<std::string>& args);
  // The port listened on; 0 when not listening.
  int port() const;

  std::string state() const;
  void SetState(std::string state);
  // Sets desired only while expected is current; true when it did.
  bool CompareAndSetState(std::string_view expected, std::string desired);

  // A Response with the current state: ok for 200, error when given.
  Response MakeResponse(int status, std::optional<std::string> error = std::nullopt,
                        std::optional<std::string> code = std::nullopt) const;

  // Ends a route that stops an activity, on the main loop: without a failure the state
  // "off" and 200; with one the state "error", the line "<what> failed error=<description>"
  // and failureCode with the description.
  void AnswerStop(const context::RoomContext::Failure& failed, std::string_view what,
                  int failureCode, base::CommandReply reply);

  // Adds a route before the listener starts; the handler runs on connection threads.
  void AddRoute(std::string method, std::string path, Handler handler);

  // base::CommandRoutes, on connection threads.
  void Route(base::CommandRequest request, base::CommandReply reply) override;
  base::Json Refusal(std::string_view error) override;
  void ReceiveFailed(const base::Error& err, base::CommandReply reply) override;
  void Incomplete(base::CommandReply reply) override;

 private:
  void GetStatus(base::CommandReply reply) const;
  void StartScreenShare(const base::CommandRequest& request, base::CommandReply reply);
  void StopScreenShare(base::CommandReply reply);
  // The /computer-use/* routes (computer_use_routes.cc).
  void AddComputerUseRoutes();
  // The /claude-chrome/* routes (claude_chrome_routes.cc).
  void AddClaudeChromeRoutes();

  const PermissionProbe& permissions_;
  const std::shared_ptr<context::RoomContext> roomContext_;
  const std::shared_ptr<computeruse::ComputerUseControl> computerUse_;
  // By method, then path; compared exactly. Fixed before the listener starts.
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::unique_ptr<base::CommandServer> listener_;  // none until started

  mutable std::mutex state_mu_;
  std::string state_ = "off";
};

// The room context's share-ended hook: holds the server weakly; while it exists, logs
// "share ended by companion reason=<reason>" and sets the state "off".
std::function<void(const std::string&)> ShareEndedHook(
    std::weak_ptr<CompanionCommandServer> server);

}  // namespace velbrook::screenshare
