// Folders: where the menu-bar app finds the per-user files it reads and writes, taken
// from the environment once at construction. A value; any thread may read it.
#pragma once

#include <string>

namespace mesh::menubar {

struct Folders {
  std::string home;         // $HOME, else the password database's home folder
  std::string temp;         // $TMPDIR, else /tmp
  std::string app_support;  // $XDG_DATA_HOME, else ~/.local/share

  static Folders FromEnvironment();

  // ~/.velbrook: the product's per-user folder.
  std::string velbrook_dir() const { return home + "/.velbrook"; }
};

}  // namespace mesh::menubar
