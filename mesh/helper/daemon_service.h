// DaemonService: the helper's implementation of its protocol and its control of the
// engine programs.
//
// The reader threads of the socket layer call Handle. Version, provenance and the legacy
// serve call answer there at once; every other method, and the boot resume, is a closure
// on the service's queue, a Mailbox drained by the one thread that Run starts. The
// engine handle and everything that touches the engine, its socket and its files live
// on that thread only. Nothing escapes a queued closure: an exception becomes its reply.
// Engine control is in engine.cc; the serve methods hand their work to a
// ServeConfigurationManager (serve_configuration.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/actor.h"
#include "base/process.h"
#include "base/result.h"
#include "mesh/helper/serve_configuration.h"
#include "mesh/shared/xpc/xpc.h"

namespace mesh::helper {

inline constexpr const char* kVersion = "corvane-helper 0.21 (tailscaled 1.102.2)";
inline constexpr const char* kLegacyServeReply =
    R"({"error":"Legacy Serve was removed. Update the Velbrook runtime."})";
inline constexpr const char* kDNSNameUnavailable = "Velbrook VPN DNS name is unavailable.";

// The helper's fixed locations; tests of the component put them elsewhere.
struct Paths {
  std::string run_dir;     // 0700, the engine's socket folder
  std::string socket;      // the engine's control socket
  std::string state_root;  // 0755
  std::string state_file;
  std::string state_dir;  // 0700
  std::string log_dir;    // 0755
  std::string log_file;
  std::string resources;  // folder of the engine programs
};

// The Linux locations, with the engine programs in the bundle's Resources folder beside
// the folder of exe.
Paths FixedPaths(const std::string& exe);
// This process's executable with links resolved; argv0 when /proc cannot tell.
std::string OwnExecutable(const char* argv0);

using SystemLog = std::function<void(const std::string& message)>;

class DaemonService {
 public:
  DaemonService(Paths paths, std::optional<std::string> provenance, SystemLog log);
  DaemonService(const DaemonService&) = delete;
  DaemonService& operator=(const DaemonService&) = delete;
  // Closes the queue, lets queued work finish and joins the queue thread. The engine
  // keeps running.
  ~DaemonService();

  // Starts the queue thread.
  void Run();
  void Handle(xpc::Call call);
  void ResumeTunnelIfPreviouslyConnected();

  // Engine control; queue thread only (engine.cc).
  base::Error EnsureDaemonRunning();
  base::Result<std::string> RunCLI(const std::vector<std::string>& args);
  void WaitForSocket(base::Duration timeout);
  base::Error ResetEngineState();
  void SignalEngine(const std::string& pattern, const std::string& signal);
  bool EngineRunning(const std::string& pattern);
  base::Result<std::string> SelfDNSName();
  std::string StopPattern() const;

 private:
  using Work = std::function<std::optional<std::string>()>;
  void Submit(xpc::Reply reply, Work work);
  // A serve method: its document, or its failure as the error object.
  using ServeWork = std::function<base::Result<std::string>()>;
  void SubmitServe(xpc::Reply reply, ServeWork work);
  ServeConfigurationManager Serve() const;
  std::optional<std::string> Connect(const std::string& url, const std::string& key,
                                     const std::string& host);
  std::optional<std::string> Logout();
  std::optional<std::string> Status(const std::vector<std::string>& args);
  std::string Program(const std::string& name) const;
  void EnsureLogFile(base::Command& cmd, int& fd);

  const Paths paths_;
  const std::optional<std::string> provenance_;
  const SystemLog log_;
  base::Mailbox queue_;
  std::thread worker_;
  // The engine daemon this helper started; queue thread only.
  std::unique_ptr<base::Process> tailscaled_;
};

}  // namespace mesh::helper
