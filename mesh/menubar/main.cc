// VelbrookCorvane: the menu-bar app. A tray item whose menu the app model fills, its log
// in Application Support, its provenance record published before anything else runs.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/mainloop.h"
#include "mesh/menubar/folders.h"
#include "mesh/menubar/shell.h"
#include "mesh/shared/native_provenance.h"

namespace {

// <bundle>/Contents/Resources beside <bundle>/Contents/MacOS/VelbrookCorvane.
std::string ResourcesFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (exe.parent_path().parent_path() / "Resources").string();
}

}  // namespace

int main(int argc, char** argv) {
  mesh::NativeProvenance::Publish();
  if (!mesh::menubar::InitGtk(&argc, &argv)) {
    std::fprintf(stderr,
                 "VelbrookCorvane: cannot open a display: set DISPLAY to a running X server "
                 "(the menu-bar app needs a desktop session)\n");
    return 1;
  }
  base::MainLoop loop;
  auto source = mesh::menubar::AttachToGLib(loop);
  mesh::menubar::TrayItem tray("velbrook-corvane", ResourcesFolder());
  gtk_main();
  loop.RunExitHooks();
  return 0;
}
