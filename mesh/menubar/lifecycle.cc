// The quit and resume sequences of AppModel and the lifecycle steps they run.
#include "mesh/menubar/app_model.h"

namespace mesh::menubar {

VelbrookLifecycle AppModel::BindLifecycle() {
  // The model outlives its record, and every step runs on the model's loop.
  VelbrookLifecycle l;
  l.readResume = [this] { return resumeStore_.Read(); };
  l.saveResume = [this](const ResumeState& state) {
    base::Error e = resumeStore_.Save(state);
    if (!e) Update(needsResume_, true);
    return e;
  };
  l.clearResume = [this] {
    base::Error e = resumeStore_.Clear();
    if (!e) Update(needsResume_, false);
    return e;
  };
  l.closeDesktop = [this] { return parts_.desktop->Quit(); };
  l.stopServices = [this] { return services_.Run("stop"); };
  l.disconnectVPN = [this] { return DisconnectVPN(); };
  l.connectVPN = [this] { return ConnectVPN(); };
  l.startServices = [this] { return services_.Run("start"); };
  l.exit = [this] {
    if (parts_.exit) parts_.exit();
  };
  return l;
}

base::Task<base::Error> AppModel::DisconnectVPN() {
  mesh::TailscaleEngine* engine = parts_.engine;
  auto leave = [engine]() -> base::Error {
    if (engine->service().Status(mesh::kHelperPlist) != HelperServiceStatus::kEnabled) return {};
    return engine->daemon().Disconnect();
  };
  co_return co_await base::Blocking(leave);
}

base::Task<base::Error> AppModel::ConnectVPN() {
  base::Result<EnrollResponse> enrolled = co_await Enroll();
  if (!enrolled.ok()) co_return enrolled.error();
  co_return co_await Join(enrolled->controlURL, enrolled->authKey, enrolled->tailnetUser);
}

void AppModel::QuitVelbrook(bool completely) {
  if (isChangingLifecycle_ || confirming_) return;
  if (completely) {
    // Modal: menu clicks that arrive while it is open find confirming_ set.
    confirming_ = true;
    bool confirmed =
        parts_.alerts &&
        parts_.alerts->Confirm("Quit completely?",
                               "Your agents and phone access stop until you reopen Velbrook.",
                               "Quit Completely", "Cancel", /*default_confirm=*/false);
    confirming_ = false;
    if (!confirmed) return;
  }
  Update(isChangingLifecycle_, true);
  base::Spawn(loop_, Guard(), QuitTask(completely));
}

base::Task<> AppModel::QuitTask(bool completely) {
  std::weak_ptr<const void> alive = Guard();
  base::Error err = co_await QuitSteps(completely);
  if (alive.expired()) co_return;
  if (err) ShowLifecycleError(err);
  Update(isChangingLifecycle_, false);
}

base::Task<base::Error> AppModel::QuitSteps(bool completely) {
  // No connect may join while the product is being stopped.
  base::TaskHandle running = connectTask_;
  running.Cancel();
  if (base::Error stopped = co_await running.Join()) co_return stopped;
  const TailnetProvider provider = CurrentProvider(EnvFile());
  if (base::Error e = co_await lifecycle_.closeDesktop()) co_return e;
  if (!completely) {
    lifecycle_.exit();
    co_return base::Error();
  }
  if (base::Error e = lifecycle_.saveResume(ResumeState{provider == TailnetProvider::kCorvane})) {
    co_return e;
  }
  if (base::Error e = co_await lifecycle_.stopServices()) co_return e;
  if (provider == TailnetProvider::kCorvane) {
    if (base::Error e = co_await lifecycle_.disconnectVPN()) co_return e;
  }
  lifecycle_.exit();
  co_return base::Error();
}

void AppModel::ResumeAfterCompleteQuit() {
  if (isChangingLifecycle_ || confirming_) return;
  Update(isChangingLifecycle_, true);
  base::Spawn(loop_, Guard(), ResumeTask());
}

base::Task<> AppModel::ResumeTask() {
  std::weak_ptr<const void> alive = Guard();
  base::Error err = co_await ResumeSteps();
  if (alive.expired()) co_return;
  if (err) {
    // The file stays, so the next start or the menu's item tries again from the top.
    Update(needsResume_, true);
    ShowLifecycleError(err);
  }
  Update(isChangingLifecycle_, false);
}

base::Task<base::Error> AppModel::ResumeSteps() {
  base::Result<std::optional<ResumeState>> state = lifecycle_.readResume();
  if (!state.ok()) co_return state.error();
  if (!*state) {
    // Nothing left to resume: no resume item may stay offered.
    Update(needsResume_, false);
    co_return base::Error();
  }
  const bool reconnect = (*state)->reconnectVPN;
  if (reconnect) {
    if (base::Error e = co_await lifecycle_.connectVPN()) co_return e;
  }
  if (base::Error e = co_await lifecycle_.startServices()) co_return e;
  co_return lifecycle_.clearResume();
}

}  // namespace mesh::menubar
