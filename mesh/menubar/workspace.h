// Workspace: the running applications of the user's session and the launching of
// installed ones, as the menu-bar app's desktop control sees them. One interface with
// the Linux implementation below and recording doubles in tests; used on the main thread.
//
// On Linux an application is a process of this user whose executable is named by the
// Exec or TryExec line of a desktop entry (its bundle identifier is the entry's desktop
// file ID without ".desktop"), or one whose executable is named "electron"
// ("com.github.Electron"); of a tree of such processes only the top one counts. Each
// found process is held by a pidfd, so a signal never reaches a later process that reused
// its id.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mesh::menubar {

inline constexpr const char* kElectronBundleID = "com.github.Electron";

class RunningApp {
 public:
  virtual ~RunningApp() = default;
  virtual pid_t pid() const = 0;
  virtual const std::string& bundle_id() const = 0;
  virtual bool Terminated() const = 0;
  // The polite request to quit (SIGTERM).
  virtual void Terminate() = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // In the order found.
  virtual std::vector<std::shared_ptr<RunningApp>> Running() = 0;
  // The application with that process id; none for an id that names no process of ours.
  virtual std::shared_ptr<RunningApp> ByPid(long pid) = 0;
  // Brings all windows of the app forward.
  virtual void Activate(RunningApp& app) = 0;
  // Something exists at path.
  virtual bool Exists(const std::string& path) = 0;
  // Starts the program at path, no shell, detached.
  virtual void OpenPath(const std::string& path) = 0;
  // Launches the installed application with that bundle identifier; false when none is.
  virtual bool LaunchBundle(const std::string& bundle_id) = 0;
};

// The desktop entries are read from $XDG_DATA_HOME and $XDG_DATA_DIRS at each Running.
std::unique_ptr<Workspace> NewLinuxWorkspace();

}  // namespace mesh::menubar
