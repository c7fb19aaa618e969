#include "mesh/menubar/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/proc.h"

namespace mesh::menubar {

Folders Folders::FromEnvironment() {
  Folders f;
  f.home = base::EnvOr("HOME", "");
  if (f.home.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) f.home = pw->pw_dir;
  }
  f.temp = base::EnvOr("TMPDIR", "");
  if (f.temp.empty()) f.temp = "/tmp";
  f.app_support = base::EnvOr("XDG_DATA_HOME", "");
  if (f.app_support.empty()) f.app_support = f.home + "/.local/share";
  return f;
}

}  // namespace mesh::menubar
