#include "mesh/companion/replacement.h"

#include <thread>
#include <utility>

namespace mesh::companion {

const base::Error kRunningVersionUnavailable = base::Error::New("running version unavailable");
const base::Error kVersionTimedOut = base::Error::New("version timed out");
const base::Error kReplacementFailed = base::Error::New("replacement failed");
const base::Error kApprovalRequired =
    base::Error::New("Approve Velbrook Corvane in Login Items & Extensions, then retry.");
const base::Error kRegistrationTimedOut =
    base::Error::New("The replacement Velbrook VPN helper did not become enabled in time.");
const base::Error kRegistrationPending =
    base::Error::New("Helper removal completed; retry registration in a fresh request.");

namespace {

base::Error RunningVersionUnavailable(const base::Error& cause) {
  return base::WrapMessage(kRunningVersionUnavailable,
                           "Refusing to replace the Velbrook VPN helper because its running "
                           "version could not be verified: " +
                               cause.message());
}

base::Error VersionTimedOut(const std::string& version) {
  return base::WrapMessage(
      kVersionTimedOut,
      "The replacement helper did not report expected version " + version + " in time.");
}

// The reason keeps its own full stop; one more follows, as users of the text expect.
base::Error ReplacementFailed(const std::string& reason, const base::Error& recovery) {
  std::string text = "Replacing the Velbrook VPN helper failed: " + reason + ".";
  if (recovery) text += " Registration recovery also failed: " + recovery.message();
  return base::WrapMessage(kReplacementFailed, std::move(text));
}

}  // namespace

HelperRegistrationState RegistrationState(HelperServiceStatus status) {
  switch (status) {
    case HelperServiceStatus::kEnabled:
      return HelperRegistrationState::kEnabled;
    case HelperServiceStatus::kRequiresApproval:
      return HelperRegistrationState::kRequiresApproval;
    case HelperServiceStatus::kNotRegistered:
      return HelperRegistrationState::kNotRegistered;
    default:
      return HelperRegistrationState::kNotFound;
  }
}

base::Result<bool> HelperReplacementCoordinator::Reconcile() const {
  switch (state()) {
    case HelperRegistrationState::kNotRegistered:
    case HelperRegistrationState::kNotFound:
      if (base::Error e = registerHelper()) return e;
      if (base::Error e = WaitUntilEnabled()) return e;
      if (base::Error e = WaitForExpectedVersion()) return e;
      return true;
    case HelperRegistrationState::kRequiresApproval:
      return kApprovalRequired;
    case HelperRegistrationState::kEnabled:
      break;
  }
  if (registrationBroken()) return ReplaceMismatchedHelper();
  base::Result<std::string> version = runningVersion();
  if (!version.ok()) {
    if (allowUnverifiedRepair) return ReplaceMismatchedHelper();
    return RunningVersionUnavailable(version.error());
  }
  if (*version == expectedVersion) return false;
  return ReplaceMismatchedHelper();
}

base::Result<bool> HelperReplacementCoordinator::ReplaceMismatchedHelper() const {
  base::Error failed = unregister();
  if (!failed) failed = RegisterReplacement();
  if (!failed) failed = WaitUntilEnabled();
  if (!failed) failed = WaitForExpectedVersion();
  if (!failed) return true;
  if (base::Is(failed, kRegistrationPending)) return kRegistrationPending;
  base::Error recovery = RestoreRegistrationIfNeeded();
  return ReplacementFailed(failed.message(), recovery);
}

base::Error HelperReplacementCoordinator::RegisterReplacement() const {
  if (state() == HelperRegistrationState::kRequiresApproval) return kApprovalRequired;
  base::Error e = registerHelper();
  if (!e) return {};
  if (state() == HelperRegistrationState::kRequiresApproval) return kApprovalRequired;
  if (state() == HelperRegistrationState::kNotRegistered && isRegistrationPending(e)) {
    return kRegistrationPending;
  }
  return e;
}

base::Error HelperReplacementCoordinator::RestoreRegistrationIfNeeded() const {
  if (state() == HelperRegistrationState::kEnabled) return {};
  if (state() == HelperRegistrationState::kRequiresApproval) return kApprovalRequired;
  if (base::Error e = registerHelper()) return e;
  return WaitUntilEnabled();
}

base::Error HelperReplacementCoordinator::WaitUntilEnabled() const {
  for (int attempt = 0; attempt < maximumAttempts; ++attempt) {
    switch (state()) {
      case HelperRegistrationState::kEnabled:
        return {};
      case HelperRegistrationState::kRequiresApproval:
        return kApprovalRequired;
      default:
        break;
    }
    if (attempt + 1 < maximumAttempts) waitBetweenAttempts();
  }
  return kRegistrationTimedOut;
}

base::Error HelperReplacementCoordinator::WaitForExpectedVersion() const {
  for (int attempt = 0; attempt < maximumAttempts; ++attempt) {
    base::Result<std::string> version = runningVersion();
    if (version.ok() && *version == expectedVersion) return {};
    if (attempt + 1 < maximumAttempts) waitBetweenAttempts();
  }
  return VersionTimedOut(expectedVersion);
}

base::Result<bool> ReplaceHelperIfNeeded(TailscaleEngine& engine, bool allowUnverifiedRepair,
                                         std::function<void()> pause) {
  if (!pause) pause = [] { std::this_thread::sleep_for(kReplacementPause); };
  HelperService& service = engine.service();
  return engine.Serialised([&](base::Serial::Turn& turn) {
    HelperReplacementCoordinator c;
    c.expectedVersion = kExpectedHelperVersion;
    c.maximumAttempts = kReplacementAttempts;
    c.state = [&] { return RegistrationState(service.Status(kHelperPlist)); };
    c.registerHelper = [&] { return service.Register(kHelperPlist); };
    c.unregister = [&] {
      return turn.GiveWay([&] { return service.UnregisterAndWait(kHelperPlist); });
    };
    c.isRegistrationPending = [](const base::Error& e) {
      return IsPlatformError(e, kServiceErrorDomain, kServiceRegistrationPending);
    };
    c.runningVersion = [&] { return turn.GiveWay([&] { return engine.daemon().Version(); }); };
    c.registrationBroken = [&] { return engine.RegistrationBroken(); };
    c.allowUnverifiedRepair = allowUnverifiedRepair;
    c.waitBetweenAttempts = [&] { turn.GiveWay(pause); };
    return c.Reconcile();
  });
}

}  // namespace mesh::companion
