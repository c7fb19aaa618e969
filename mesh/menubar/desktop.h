// VelbrookDesktop: brings the product's desktop app forward, launches it, and quits it.
// It prefers the app's own loopback control port, announced in ~/.velbrook/
// desktop-control.json, and falls back to the workspace's running applications. Keeps
// no state: each operation reads the control file and the running applications afresh.
// Lives on the main thread of its loop; the control requests run on the loop's workers
// while the calling task waits. The control secret is never logged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mainloop.h"
#include "base/result.h"
#include "base/task.h"
#include "mesh/menubar/folders.h"
#include "mesh/menubar/workspace.h"

namespace mesh::menubar {

extern const base::Error
    kDesktopDidNotQuit;  // "The desktop app did not quit. Close it and try again."

inline constexpr const char* kBundleIDs[] = {"velbrooktech.zevov.desktop", "velbrook.zevov",
                                             "velbrook.zevov.dev-dashboard"};
// Where the desktop app is installed by default: its executable.
inline constexpr const char* kDefaultInstallLocation = "/opt/Velbrook/velbrook";
inline constexpr const char* kSecretHeader = "x-velbrook-desktop-secret";
inline constexpr int kQuitWaitRounds = 150;
inline constexpr base::Duration kQuitWaitRound = std::chrono::milliseconds(100);
inline constexpr base::Duration kControlTimeout = std::chrono::seconds(2);

struct DesktopControl {
  long long pid = 0;
  long long port = 0;
  std::string secret;
};

// The control file's record: an object with integer "pid" and "port" and text "secret".
std::optional<DesktopControl> ParseDesktopControl(std::string_view text);

class VelbrookDesktop {
 public:
  VelbrookDesktop(base::MainLoop& loop, Folders folders, Workspace& workspace,
                  std::string install_location = kDefaultInstallLocation)
      : loop_(loop),
        folders_(std::move(folders)),
        workspace_(workspace),
        install_location_(std::move(install_location)) {}

  std::string ControlFile() const { return folders_.velbrook_dir() + "/desktop-control.json"; }
  std::optional<DesktopControl> desktopControl() const;
  // The app the control file names first (when it is one of ours), then every other
  // running app with one of kBundleIDs.
  std::vector<std::shared_ptr<RunningApp>> RunningVelbrookApps();
  // POSTs path to the control port; true exactly for a 200 answer. Blocking.
  static bool RequestBlocking(const DesktopControl& control, const std::string& path);

  // Asks the app to quit (through /quit when it answers 200, SIGTERM otherwise) and waits
  // about 15 s for every instance to end.
  base::Task<base::Error> Quit();
  // Brings the app forward, launching it when none runs; returns at once.
  void OpenVelbrookApp();
  void LaunchVelbrookApp();

 private:
  base::Task<bool> Request(DesktopControl control, std::string path);

  base::MainLoop& loop_;
  Folders folders_;
  Workspace& workspace_;
  std::string install_location_;
};

}  // namespace mesh::menubar
