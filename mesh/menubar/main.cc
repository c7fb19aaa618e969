// VelbrookCorvane: the menu-bar app. A tray item whose menu the app model fills, its log
// in Application Support, its provenance record published before anything else runs.
//
// The enrolment goes to the web service named by VELBROOK_CORVANE_WEB_SERVICE when set,
// otherwise to the build's deployment setting.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/mainloop.h"
#include "clipboard/x11_clipboard.h"
#include "mesh/menubar/app_model.h"
#include "mesh/menubar/desktop.h"
#include "mesh/menubar/folders.h"
#include "mesh/menubar/menu.h"
#include "mesh/menubar/shell.h"
#include "mesh/servicemgr/app_service.h"
#include "mesh/shared/launchd_probe.h"
#include "mesh/shared/native_provenance.h"

namespace {

using namespace mesh::menubar;

// <bundle>/Contents/Resources beside <bundle>/Contents/MacOS/VelbrookCorvane.
std::string ResourcesFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (exe.parent_path().parent_path() / "Resources").string();
}

std::string WebService() {
  const char* set = std::getenv("VELBROOK_CORVANE_WEB_SERVICE");
  return set && *set ? set : VELBROOK_WEB_SERVICE;
}

}  // namespace

int main(int argc, char** argv) {
  mesh::NativeProvenance::Publish();
  if (!InitGtk(&argc, &argv)) {
    std::fprintf(stderr,
                 "VelbrookCorvane: cannot open a display: set DISPLAY to a running X server "
                 "(the menu-bar app needs a desktop session)\n");
    return 1;
  }
  base::MainLoop loop;
  auto source = AttachToGLib(loop);

  const Folders folders = Folders::FromEnvironment();
  ZevovCLIAuth auth(folders);
  mesh::servicemgr::AppService service;
  mesh::TailscaleEngine engine(service,
                               [] { return mesh::HelperLaunchdProbe::RegistrationBroken(); });
  Log log(folders.app_support);
  std::unique_ptr<Alerts> alerts = NewGtkAlerts();
  std::unique_ptr<Workspace> workspace = NewLinuxWorkspace();
  VelbrookDesktop desktop(loop, folders, *workspace);
  velbrook::clipboard::X11Clipboard clipboard;
  SystemPasteboard pasteboard(clipboard);
  TrayItem tray("velbrook-corvane", ResourcesFolder());

  AppModelParts parts{folders, &auth, &engine, &log, alerts.get(), WebService()};
  parts.desktop = &desktop;
  parts.exit = [] { gtk_main_quit(); };
  std::shared_ptr<AppModel> model = AppModel::Create(loop, std::move(parts));

  // The items' actions run from the loop, never inside the menu's own signal handlers: an
  // action that changes the model rebuilds the menu it was chosen from.
  AppModel* m = model.get();
  auto later = [&loop](std::function<void()> fn) {
    return [&loop, fn = std::move(fn)] { loop.Post(fn); };
  };
  const MenuActions actions{
      later([&desktop] { desktop.OpenVelbrookApp(); }),
      later([m] { m->ConnectWithVelbrook(); }),
      later([&auth, &loop] { auth.SignIn(loop); }),
      later([m] { m->Disconnect(); }),
      later([m] { m->ResumeAfterCompleteQuit(); }),
      [&loop, m](bool completely) { loop.Post([m, completely] { m->QuitVelbrook(completely); }); },
      &pasteboard,
  };
  // Every change is shown; the changes of one step of the loop share one rebuild.
  bool rebuild_posted = false;
  auto rebuild = [&] {
    rebuild_posted = false;
    tray.SetMenu(MenuBody(*m, actions));
  };
  model->OnChange([&] {
    if (rebuild_posted) return;
    rebuild_posted = true;
    loop.Post(rebuild);
  });
  tray.SetMenu(MenuBody(*m, actions));
  tray.OnMenuOpens(later([m] { MenuOpens(*m); }));

  gtk_main();
  loop.RunExitHooks();
  model->OnChange(nullptr);
  return 0;
}
