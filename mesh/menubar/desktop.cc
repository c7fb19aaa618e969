#include "mesh/menubar/desktop.h"

#include <algorithm>

#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"

namespace mesh::menubar {

const base::Error kDesktopDidNotQuit =
    base::Error::New("The desktop app did not quit. Close it and try again.");

namespace {

bool IsDesktopBundle(const std::string& id) {
  return std::find(std::begin(kBundleIDs), std::end(kBundleIDs), id) != std::end(kBundleIDs);
}

}  // namespace

std::optional<DesktopControl> ParseDesktopControl(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto pid = doc->find("pid"), port = doc->find("port"), secret = doc->find("secret");
  if (pid == doc->end() || port == doc->end() || secret == doc->end()) return std::nullopt;
  if (!pid->is_number_integer() || !port->is_number_integer() || !secret->is_string()) {
    return std::nullopt;
  }
  // Unsigned values past the signed range are no process or port of ours.
  if (pid->is_number_unsigned() && pid->get<unsigned long long>() > INT64_MAX) return std::nullopt;
  if (port->is_number_unsigned() && port->get<unsigned long long>() > INT64_MAX) {
    return std::nullopt;
  }
  return DesktopControl{pid->get<long long>(), port->get<long long>(), secret->get<std::string>()};
}

std::optional<DesktopControl> VelbrookDesktop::desktopControl() const {
  auto text = base::ReadFile(ControlFile());
  if (!text.ok()) return std::nullopt;
  return ParseDesktopControl(*text);
}

std::vector<std::shared_ptr<RunningApp>> VelbrookDesktop::RunningVelbrookApps() {
  std::vector<std::shared_ptr<RunningApp>> apps;
  if (auto control = desktopControl()) {
    // The pid range check lives in the workspace: an id of 0, -1 or past the range
    // names no process.
    if (auto app = workspace_.ByPid(static_cast<long>(control->pid));
        app && !app->Terminated() &&
        (IsDesktopBundle(app->bundle_id()) || app->bundle_id() == kElectronBundleID)) {
      apps.push_back(std::move(app));
    }
  }
  for (auto& app : workspace_.Running()) {
    if (!IsDesktopBundle(app->bundle_id())) continue;
    bool listed = std::any_of(apps.begin(), apps.end(),
                              [&](const auto& a) { return a->pid() == app->pid(); });
    if (!listed) apps.push_back(std::move(app));
  }
  return apps;
}

bool VelbrookDesktop::RequestBlocking(const DesktopControl& control, const std::string& path) {
  if (control.port <= 0 || control.port > 65535) return false;
  if (control.secret.find_first_of("\r\n") != std::string::npos) return false;
  base::http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(control.port) + path;
  req.timeout = kControlTimeout;
  req.headers = {std::string(kSecretHeader) + ": " + control.secret};
  auto reply = base::http::Send(base::Context::Background(), req);
  return reply.ok() && reply->status == 200;
}

base::Task<bool> VelbrookDesktop::Request(DesktopControl control, std::string path) {
  auto send = [&control, &path] { return RequestBlocking(control, path); };
  auto ok = co_await base::Blocking(send);
  co_return ok.ok() && *ok;
}

base::Task<base::Error> VelbrookDesktop::Quit() {
  std::vector<std::shared_ptr<RunningApp>> apps = RunningVelbrookApps();
  if (apps.empty()) co_return base::Error();
  std::optional<DesktopControl> control = desktopControl();
  bool quitting = false;
  if (control) {
    DesktopControl c = *control;
    std::string path = "/quit";
    quitting = co_await Request(std::move(c), std::move(path));
  }
  for (auto& app : apps) {
    if (quitting && app->pid() == control->pid) continue;
    app->Terminate();
  }
  for (int round = 0; round < kQuitWaitRounds; ++round) {
    if (std::all_of(apps.begin(), apps.end(), [](const auto& a) { return a->Terminated(); })) {
      co_return base::Error();
    }
    if (base::Error e = co_await base::Pause(kQuitWaitRound)) co_return e;
  }
  co_return kDesktopDidNotQuit;
}

void VelbrookDesktop::OpenVelbrookApp() {
  std::vector<std::shared_ptr<RunningApp>> apps = RunningVelbrookApps();
  if (apps.empty()) {
    LaunchVelbrookApp();
    return;
  }
  std::shared_ptr<RunningApp> app = apps.front();
  std::optional<DesktopControl> control = desktopControl();
  if (!control) {
    workspace_.Activate(*app);
    return;
  }
  auto focus = [](VelbrookDesktop* self, DesktopControl c,
                  std::shared_ptr<RunningApp> app) -> base::Task<> {
    std::string path = "/focus";
    bool focused = co_await self->Request(std::move(c), std::move(path));
    if (!focused) self->workspace_.Activate(*app);
  };
  base::Spawn(loop_, focus(this, *control, std::move(app)));
}

void VelbrookDesktop::LaunchVelbrookApp() {
  if (workspace_.Exists(install_location_)) {
    workspace_.OpenPath(install_location_);
    return;
  }
  for (const char* id : kBundleIDs) {
    if (workspace_.LaunchBundle(id)) return;
  }
}

}  // namespace mesh::menubar
