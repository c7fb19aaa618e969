#include "mesh/menubar/app_model.h"

#include "mesh/shared/dns_label.h"

namespace mesh::menubar {

std::string ShortMessage(const base::Error& err) { return err.message(); }

std::shared_ptr<AppModel> AppModel::Create(base::MainLoop& loop, AppModelParts parts) {
  std::shared_ptr<AppModel> model(new AppModel(loop, std::move(parts)));
  model->Start();
  return model;
}

AppModel::AppModel(base::MainLoop& loop, AppModelParts parts)
    : loop_(loop),
      parts_(std::move(parts)),
      resumeStore_(parts_.folders.velbrook_dir() + "/" + kResumeFileName),
      services_(*parts_.auth, parts_.service_timeout) {
  provider_ = CurrentProvider(EnvFile());
  isSignedIn_ = parts_.auth->HasCredentials();
  lifecycle_ = BindLifecycle();
}

AppModel::~AppModel() {
  pollTask_.Cancel();
  connectTask_.Cancel();
}

void AppModel::Start() {
  WatchAuthFile();
  StartPolling();
  ResumeAfterCompleteQuit();
}

std::string AppModel::StatusText() const {
  switch (provider_) {
    case TailnetProvider::kTailscale:
      return "Using Tailscale";
    case TailnetProvider::kCorvaneTsnet:
      return "Direct connection";
    case TailnetProvider::kCorvane:
      break;
  }
  switch (phase_.kind) {
    case Phase::kDisconnected:
      return "Not connected";
    case Phase::kConnecting:
      return "Connecting\u2026";
    case Phase::kConnected:
      return tailnetUser_ ? "Connected \u00b7 " + *tailnetUser_ : "Connected";
    case Phase::kError:
      return "Error: " + phase_.message;
  }
  return "";
}

void AppModel::RecheckSignIn() { Update(isSignedIn_, parts_.auth->HasCredentials()); }

void AppModel::WatchAuthFile() {
  std::weak_ptr<AppModel> weak = weak_from_this();
  authWatcher_ = AuthWatch::Open(loop_, parts_.folders.velbrook_dir(), [weak] {
    if (auto self = weak.lock()) self->RecheckSignIn();
  });
}

void AppModel::StartPolling() {
  pollTask_.Cancel();
  pollTask_ = base::Spawn(loop_, Guard(), PollLoop());
}

base::Task<> AppModel::PollLoop() {
  // An awaited task returns normally once the model is gone: look before touching it.
  std::weak_ptr<const void> alive = Guard();
  for (;;) {
    base::Error stopped = co_await base::Cancelled();
    if (stopped) co_return;
    co_await RefreshNetworkStatusFromEngine();
    if (alive.expired()) co_return;
    // A cut-short pause is decided by the test at the top.
    base::Error paused = co_await base::Pause(parts_.poll_period);
    (void)paused;
  }
}

void AppModel::RefreshNetworkStatus() {
  base::Spawn(loop_, Guard(), RefreshNetworkStatusFromEngine());
}

void AppModel::ClearAddresses() {
  Update(selfIP_, std::optional<std::string>());
  Update(selfIPs_, std::vector<std::string>());
  Update(selfDNSName_, std::optional<std::string>());
  Update(peers_, std::vector<mesh::Node>());
}

base::Task<> AppModel::RefreshNetworkStatusFromEngine() {
  Update(provider_, CurrentProvider(EnvFile()));
  if (provider_ != TailnetProvider::kCorvane) {
    ClearAddresses();
    Update(tailnetUser_, std::optional<std::string>());
    co_return;
  }
  mesh::TailscaleEngine* engine = parts_.engine;
  auto snapshot = [engine] { return engine->StatusSnapshot(); };
  base::Result<mesh::TailscaleStatus> status = co_await base::Blocking(snapshot);
  if (!status.ok() && base::Is(status.error(), base::kTaskCancelled)) co_return;
  if (status.ok() && status->backendState == "Running") {
    const std::optional<mesh::Node>& self = status->selfNode;
    Update(selfIP_, self ? self->PrimaryIPv4() : std::nullopt);
    Update(selfIPs_, self ? self->tailscaleIPs : std::vector<std::string>());
    Update(selfDNSName_, self ? self->MagicDNSName() : std::nullopt);
    Update(peers_, std::move(status->peers));
    Update(phase_, Phase{Phase::kConnected, ""});
    co_return;
  }
  if (status.ok() && phase_.kind == Phase::kConnecting) co_return;
  ClearAddresses();
  if (phase_.kind == Phase::kConnecting) co_return;
  if (status.ok()) {
    Update(phase_, Phase{Phase::kDisconnected, ""});
  } else {
    Update(phase_, Phase::Error(ShortMessage(status.error())));
  }
}

void AppModel::ConnectWithVelbrook() {
  if (isChangingLifecycle_ || phase_.kind == Phase::kConnecting) return;
  connectTask_ = base::Spawn(loop_, Guard(), ConnectTask());
}

base::Task<> AppModel::ConnectTask() {
  Update(phase_, Phase{Phase::kConnecting, ""});
  parts_.log->Write("connectWithVelbrook: enrolling\u2026");
  std::weak_ptr<const void> alive = Guard();
  base::Error err = co_await EnrolAndJoin();
  if (!err || alive.expired()) co_return;
  parts_.log->Write("connectWithVelbrook FAILED: " + err.message());
  if (base::Is(err, mesh::kNeedsApproval)) {
    mesh::HelperService* service = &parts_.engine->service();
    auto open = [service] { service->OpenSystemSettingsLoginItems(); };
    base::Error opened = co_await base::Blocking(open);
    (void)opened;
    if (alive.expired()) co_return;
  }
  Update(phase_, Phase::Error(ShortMessage(err)));
}

base::Task<base::Result<EnrollResponse>> AppModel::Enroll() {
  ZevovCLIAuth* auth = parts_.auth;
  auto token = [auth] { return auth->AccessToken(); };
  CorvaneAPI api(parts_.api_base, token);
  co_return co_await api.Enroll();
}

base::Task<base::Error> AppModel::EnrolAndJoin() {
  base::Result<EnrollResponse> enrolled = co_await Enroll();
  if (!enrolled.ok()) co_return enrolled.error();
  parts_.log->Write("enroll OK: control=" + enrolled->controlURL +
                    " user=" + enrolled->tailnetUser);
  base::Error cancelled = co_await base::Cancelled();
  if (cancelled) co_return cancelled;
  co_return co_await Join(enrolled->controlURL, enrolled->authKey, enrolled->tailnetUser);
}

std::string AppModel::HostLabel() const {
  std::optional<std::string> name = parts_.computer_name ? parts_.computer_name() : std::nullopt;
  return mesh::SanitizedDNSLabel(name ? *name : kDefaultHostName);
}

base::Task<base::Error> AppModel::Join(std::string controlURL, std::string authKey,
                                       std::string tailnetUser) {
  parts_.log->Write("join -> engine.up(control=" + controlURL + ", host=" + HostLabel() + ")");
  std::string host = HostLabel();
  mesh::TailscaleEngine* engine = parts_.engine;
  auto up = [engine, &controlURL, &authKey, &host] {
    return engine->Up(controlURL, authKey, host);
  };
  base::Error err = co_await base::Blocking(up);
  if (err) co_return err;
  parts_.log->Write("engine.up returned OK");
  Update(tailnetUser_, std::optional<std::string>(tailnetUser));
  Update(phase_, Phase{Phase::kConnected, ""});
  co_return base::Error();
}

void AppModel::Disconnect() {
  if (isChangingLifecycle_) return;
  // A connect still under way would join after the user chose to leave: stop it first.
  base::TaskHandle running = connectTask_;
  running.Cancel();
  base::Spawn(loop_, Guard(), DisconnectTask(running));
}

base::Task<> AppModel::DisconnectTask(base::TaskHandle running) {
  base::Error joined = co_await running.Join();
  if (joined) co_return;
  mesh::TailscaleEngine* engine = parts_.engine;
  auto leave = [engine] { return engine->daemon().Disconnect(); };
  base::Error left = co_await base::Blocking(leave);
  if (base::Is(left, base::kTaskCancelled)) co_return;
  Update(selfIP_, std::optional<std::string>());
  Update(peers_, std::vector<mesh::Node>());
  Update(phase_, Phase{Phase::kDisconnected, ""});
}

void AppModel::ShowLifecycleError(const base::Error& err) {
  if (parts_.alerts) parts_.alerts->Inform("Velbrook could not finish", ShortMessage(err));
}

}  // namespace mesh::menubar
