// AppModel: the one observable state object of the menu-bar app. It keeps the Mac's
// connection phase, the active mesh provider, its own addresses, the peers and the
// sign-in state; it connects (enrolment, then the helper's join), disconnects, polls the
// engine status and watches ~/.velbrook for sign-ins. Every field belongs to the main
// loop's thread; waits for the web service, the helper and timers suspend tasks that
// resume there. Each real change of an observable field calls the change hook once.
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
#include "mesh/menubar/log.h"
#include "mesh/menubar/provider.h"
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
};

// The user-facing text of an error.
std::string ShortMessage(const base::Error& err);

class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  // Sets the fields, then starts the sign-in watch and the polling.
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
  // Recomputes the sign-in state; writes it only on a change.
  void RecheckSignIn();

  // The running or last connect.
  const base::TaskHandle& connectTask() const { return connectTask_; }

  base::Task<> RefreshNetworkStatusFromEngine();
  base::Task<base::Error> Join(std::string controlURL, std::string authKey,
                               std::string tailnetUser);
  std::string HostLabel() const;
  void ShowLifecycleError(const base::Error& err);

 private:
  friend struct AppModelProbe;  // the tests' access to the fields
  AppModel(base::MainLoop& loop, AppModelParts parts);
  void Start();
  void WatchAuthFile();
  void StartPolling();
  base::Task<> PollLoop();
  base::Task<> ConnectTask();
  base::Task<base::Error> EnrolAndJoin();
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

  base::TaskHandle connectTask_;
  base::TaskHandle pollTask_;
  std::unique_ptr<AuthWatch> authWatcher_;
};

}  // namespace mesh::menubar
