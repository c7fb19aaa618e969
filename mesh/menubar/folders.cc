#include "mesh/menubar/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace mesh::menubar {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : "";
}
}  // namespace

Folders Folders::FromEnvironment() {
  Folders f;
  f.home = Env("HOME");
  if (f.home.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) f.home = pw->pw_dir;
  }
  f.temp = Env("TMPDIR");
  if (f.temp.empty()) f.temp = "/tmp";
  f.app_support = Env("XDG_DATA_HOME");
  if (f.app_support.empty()) f.app_support = f.home + "/.local/share";
  return f;
}

}  // namespace mesh::menubar
