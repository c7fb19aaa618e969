// A tray item with a fixed menu for the shell tests: it prints "ready", each item's
// action ("clicked <label>") and each opening of the menu ("opened") on standard output.
//
//   menubar-tray-probe <resources folder>
#include <gtk/gtk.h>

#include <cstdio>

#include "base/mainloop.h"
#include "mesh/menubar/shell.h"

using mesh::menubar::MenuItem;

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!mesh::menubar::InitGtk(&argc, &argv)) return 1;
  base::MainLoop loop;
  auto source = mesh::menubar::AttachToGLib(loop);
  mesh::menubar::TrayItem tray("velbrook-tray-probe", argc > 1 ? argv[1] : "");
  auto say = [&loop](const char* what) {
    // Through the app's loop, as the model's actions go.
    return [&loop, what] { loop.Post([what] { std::printf("%s\n", what); }); };
  };
  MenuItem alpha{"Alpha", true, false, say("clicked Alpha"), {}};
  MenuItem beta{"Beta \u2026", false, false, say("clicked Beta"), {}};
  MenuItem gamma{"Gamma", true, false, say("clicked Gamma"), {}, "<Control>q"};
  MenuItem more{"More", true, false, nullptr, {gamma}};
  tray.SetMenu({alpha, MenuItem::Separator(), beta, more});
  tray.OnMenuOpens(say("opened"));
  std::printf("ready %s\n", tray.icon().c_str());
  gtk_main();
  return 0;
}
