// AppModel: the one observable state object of the menu-bar app. It keeps the Mac's
// connection phase, the active mesh provider, its own addresses, the peers and the
// sign-in state; it connects (enrolment, then the helper's join), disconnects, polls the
// engine status, watches ~/.velbrook for sign-ins, and quits or resumes the whole product.
// Every field belongs to the main loop's thread; waits for the web service, the helper,
// child processes and timers suspend tasks that resume there. Each real change of an
// observable field calls the change hook once.
//
// app_model.cc holds the status, connect and disconnect; lifecycle.cc the quit and resume
// sequences and the lifecycle steps they run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mainloop.h"
#include "base/task.h"
#include "mesh/menubar/auth_watch.h"
#include "mesh/menubar/cli_bridge.h"
#include "mesh/menubar/desktop.h"
#include "mesh/menubar/enrolment.h"
#include "mesh/menubar/log.h"
#include "mesh/menubar/provider.h"
#include "mesh/menubar/resume_store.h"
#include "mesh/menubar/shell.h"
#include "mesh/shared/computer_name.h"
#include "mesh/shared/engine.h"
#include "mesh/shared/tailscale_status.h"

namespace mesh::menubar {

struct Phase {
  enum Kind { kDisconnected, kConnecting, kConnected, kError };
  Kind kind = kDisconnected;
  std::string message;  // of kError only

  static Phase Error(std::string message) { return {kError, std::move(message)}; }
  bool operator==(const Phase&) const = default;
};

inline constexpr const char* kDefaultHostName = "velbrook-mac";

// What the model works with; the pointers outlive it.
struct AppModelParts {
  Folders folders;
  ZevovCLIAuth* auth = nullptr;
  mesh::TailscaleEngine* engine = nullptr;
  Log* log = nullptr;
  Alerts* alerts = nullptr;
  std::string api_base;  // the web service the enrolment goes to
  mesh::ComputerNameFn computer_name = mesh::LocalizedComputerName;
  base::Duration poll_period = std::chrono::seconds(3);
  VelbrookDesktop* desktop = nullptr;
  std::function<void()> exit = {};  // ends the application's run
  base::Duration service_timeout = kServiceTimeout;
};

// The steps the quit and resume sequences take, bound by the model to its parts.
struct VelbrookLifecycle {
  std::function<base::Result<std::optional<ResumeState>>()> readResume;
  std::function<base::Error(const ResumeState&)> saveResume;  // sets needsResume
  std::function<base::Error()> clearResume;                   // clears needsResume
  std::function<base::Task<base::Error>()> closeDesktop;
  std::function<base::Task<base::Error>()> stopServices;
  // Only while the helper's registration is enabled.
  std::function<base::Task<base::Error>()> disconnectVPN;
  // Enrols and joins, without the connecting phase or the enrolment's log lines.
  std::function<base::Task<base::Error>()> connectVPN;
  std::function<base::Task<base::Error>()> startServices;
  std::function<void()> exit;
};

// The user-facing text of an error.
std::string ShortMessage(const base::Error& err);

class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  // Sets the fields, then starts the sign-in watch, the polling and the resume.
  static std::shared_ptr<AppModel> Create(base::MainLoop& loop, AppModelParts parts);
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;
  ~AppModel();

  const Phase& phase() const { return phase_; }
  TailnetProvider provider() const { return provider_; }
  const std::optional<std::string>& selfIP() const { return selfIP_; }
  const std::vector<std::string>& selfIPs() const { return selfIPs_; }
  const std::optional<std::string>& selfDNSName() const { return selfDNSName_; }
  const std::optional<std::string>& tailnetUser() const { return tailnetUser_; }
  const std::vector<mesh::Node>& peers() const { return peers_; }
  bool isSignedIn() const { return isSignedIn_; }
  bool isChangingLifecycle() const { return isChangingLifecycle_; }
  bool needsResume() const { return needsResume_; }
  bool watchingSignIn() const { return authWatcher_ != nullptr; }

  // Called after every real change of an observable field.
  void OnChange(std::function<void()> hook) { on_change_ = std::move(hook); }

  std::string StatusText() const;

  void ConnectWithVelbrook();
  void Disconnect();
  void RefreshNetworkStatus();
  // A plain quit closes the desktop app and exits; a complete one, once confirmed, also
  // records the resume state, stops the services and leaves the mesh. Errors are shown;
  // ignored while a quit, a resume or its confirmation is under way.
  void QuitVelbrook(bool completely);
  // Reads the resume file, rejoins the mesh when it says so, starts the services and
  // deletes the file; errors are shown and the file kept. Ignored like the quit.
  void ResumeAfterCompleteQuit();
  // Recomputes the sign-in state; writes it only on a change.
  void RecheckSignIn();

  // The running or last connect.
  const base::TaskHandle& connectTask() const { return connectTask_; }

  base::Task<> RefreshNetworkStatusFromEngine();
  base::Task<base::Error> Join(std::string controlURL, std::string authKey,
                               std::string tailnetUser);
  std::string HostLabel() const;
  void ShowLifecycleError(const base::Error& err);
  const VelbrookResumeStore& resumeStore() const { return resumeStore_; }

 private:
  friend struct AppModelProbe;  // the tests' access to the fields
  AppModel(base::MainLoop& loop, AppModelParts parts);
  void Start();
  void WatchAuthFile();
  void StartPolling();
  base::Task<> PollLoop();
  base::Task<> ConnectTask();
  base::Task<base::Error> EnrolAndJoin();
  base::Task<base::Result<EnrollResponse>> Enroll();
  VelbrookLifecycle BindLifecycle();
  base::Task<> QuitTask(bool completely);
  base::Task<base::Error> QuitSteps(bool completely);
  base::Task<> ResumeTask();
  base::Task<base::Error> ResumeSteps();
  base::Task<base::Error> DisconnectVPN();
  base::Task<base::Error> ConnectVPN();
  base::Task<> DisconnectTask(base::TaskHandle running);
  void ClearAddresses();
  std::string EnvFile() const { return parts_.folders.velbrook_dir() + "/.env"; }
  std::weak_ptr<const void> Guard() { return weak_from_this(); }

  template <typename T>
  void Update(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    if (on_change_) on_change_();
  }

  base::MainLoop& loop_;
  AppModelParts parts_;
  std::function<void()> on_change_;

  Phase phase_;
  TailnetProvider provider_;
  std::optional<std::string> selfIP_;
  std::vector<std::string> selfIPs_;
  std::optional<std::string> selfDNSName_;
  std::optional<std::string> tailnetUser_;
  std::vector<mesh::Node> peers_;
  bool isSignedIn_ = false;
  bool isChangingLifecycle_ = false;
  bool needsResume_ = false;

  VelbrookResumeStore resumeStore_;
  ZevovCLIServiceCommand services_;
  VelbrookLifecycle lifecycle_;
  // The complete quit's confirmation is open: its nested loop still delivers menu clicks.
  bool confirming_ = false;

  base::TaskHandle connectTask_;
  base::TaskHandle pollTask_;
  std::unique_ptr<AuthWatch> authWatcher_;
};

}  // namespace mesh::menubar
