// The product's command-line tool velbrook-zevov, as the menu-bar app uses it.
//
// ZevovCLIAuth tells whether the tool holds credentials (~/.velbrook/auth.json), finds the
// tool on the user's login PATH once per run, fetches access tokens and starts the
// interactive sign-in. ZevovCLIServiceCommand starts or stops the product's services under
// a time-out. One ZevovCLIAuth lives for the app's run; its cached tool path is guarded by
// a lock, and every other method is safe on any thread. The blocking calls never run on
// the main thread except HasCredentials, which reads one small file: AccessToken, SignIn
// and Run hand the tool runs to the loop's workers.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mainloop.h"
#include "base/task.h"
#include "base/timer.h"
#include "mesh/menubar/folders.h"

namespace mesh::menubar {

extern const base::Error kCLINotFound;      // "Velbrook CLI could not be found. ..."
extern const base::Error kServicesTooSlow;  // "Velbrook services took too long to ..."

inline constexpr base::Duration kServiceTimeout = std::chrono::seconds(120);
// How long a timed-out service command has, after SIGTERM, before it is killed and reaped.
inline constexpr base::Duration kTerminateGrace = std::chrono::seconds(5);

// /bin/zsh; where it is missing the account's login shell, else /bin/sh.
std::string DefaultLoginShell();

class ZevovCLIAuth {
 public:
  // shell is run as `shell -lc "command -v velbrook-zevov"` for the lookup.
  explicit ZevovCLIAuth(Folders folders, std::string shell = DefaultLoginShell());
  ZevovCLIAuth(const ZevovCLIAuth&) = delete;
  ZevovCLIAuth& operator=(const ZevovCLIAuth&) = delete;

  const Folders& folders() const { return folders_; }
  std::string AuthFile() const { return folders_.velbrook_dir() + "/auth.json"; }

  // auth.json is an object whose "refresh_token" is a non-empty text.
  bool HasCredentials() const;
  // The tool's path, looked up by the login shell on the first call; the result, not
  // found included, stays for the rest of the run.
  std::optional<std::string> CliPathBlocking();
  // The child's standard output when it exits 0 and the output is UTF-8; standard error
  // is drained and dropped.
  static std::optional<std::string> RunBlocking(const std::string& executable,
                                                const std::vector<std::string>& args);
  // `velbrook-zevov auth access-token`, trimmed; none when empty or failed.
  std::optional<std::string> AccessTokenBlocking();
  base::Task<std::optional<std::string>> AccessToken();
  // Starts `velbrook-zevov login` on a worker of loop and returns at once.
  void SignIn(base::MainLoop& loop);

 private:
  Folders folders_;
  std::string shell_;
  std::mutex mu_;
  bool looked_up_ = false;  // guarded by mu_
  std::optional<std::string> path_;
};

class ZevovCLIServiceCommand {
 public:
  explicit ZevovCLIServiceCommand(ZevovCLIAuth& auth, base::Duration timeout = kServiceTimeout)
      : auth_(auth), timeout_(timeout) {}

  // `velbrook-zevov services <action>` ("start" or "stop").
  base::Task<base::Error> Run(std::string action);
  base::Error RunBlocking(const std::string& action);
  // Runs the program with its output in a private temporary file, removed afterwards.
  // Errors: the start failure, kServicesTooSlow past timeout (the child gets SIGTERM and
  // is reaped), "Could not <args>. Velbrook is still open; try again." for a failure.
  static base::Error RunBlocking(const std::string& temp_dir, const std::string& executable,
                                 const std::vector<std::string>& args, base::Duration timeout);

 private:
  ZevovCLIAuth& auth_;
  base::Duration timeout_;
};

}  // namespace mesh::menubar
