// HelperReplacementCoordinator: brings the registered helper to the version this build
// expects. A plain value built for one run over injected operations; Reconcile runs on
// the caller's thread and blocks in the operations it calls. ReplaceHelperIfNeeded binds
// them to the engine facade and runs the coordinator inside its serialised context,
// giving way at every pause, unregistration and version query.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "mesh/shared/engine.h"

namespace mesh::companion {

// The version string that the helper of this build answers.
inline constexpr const char* kExpectedHelperVersion = "corvane-helper 0.21 (tailscaled 1.102.2)";
inline constexpr int kReplacementAttempts = 25;
inline constexpr auto kReplacementPause = std::chrono::milliseconds(200);

// ReplacementError, told apart with base::Is. The cases with a payload carry their whole
// description as the message.
extern const base::Error kRunningVersionUnavailable;
extern const base::Error kVersionTimedOut;
extern const base::Error kReplacementFailed;
extern const base::Error kApprovalRequired;
extern const base::Error kRegistrationTimedOut;
extern const base::Error kRegistrationPending;

enum class HelperRegistrationState { kEnabled, kRequiresApproval, kNotRegistered, kNotFound };

struct HelperReplacementCoordinator {
  std::string expectedVersion;
  int maximumAttempts = kReplacementAttempts;
  std::function<HelperRegistrationState()> state;
  // Registers the helper with launchd ("register" in C++ is a reserved word).
  std::function<base::Error()> registerHelper;
  std::function<base::Error()> unregister;
  std::function<bool(const base::Error&)> isRegistrationPending;
  std::function<base::Result<std::string>()> runningVersion;
  std::function<bool()> registrationBroken;
  bool allowUnverifiedRepair = false;
  std::function<void()> waitBetweenAttempts;

  // True when it registered or replaced the helper, false when the running one already
  // reported expectedVersion.
  base::Result<bool> Reconcile() const;

 private:
  base::Result<bool> ReplaceMismatchedHelper() const;
  base::Error RegisterReplacement() const;
  base::Error WaitUntilEnabled() const;
  base::Error WaitForExpectedVersion() const;
  base::Error RestoreRegistrationIfNeeded() const;
};

HelperRegistrationState RegistrationState(HelperServiceStatus status);

// The facade's binding: expectedVersion, 25 attempts, pause (0.2 s by default, ended
// early by nothing here and never an error).
base::Result<bool> ReplaceHelperIfNeeded(TailscaleEngine& engine, bool allowUnverifiedRepair,
                                         std::function<void()> pause = nullptr);

}  // namespace mesh::companion
