// TailscaleEngine: what the desktop programs see of the system-wide engine. It combines
// the helper's daemon-service registration (HelperService, looked up by name at every
// call) with the helper client it owns, brings the mesh up, takes decoded status
// snapshots and registers or removes the helper.
//
// Serialised: its operations run one at a time, but one that waits for a helper reply or
// another wait gives way meanwhile, so other operations may run in between (a snapshot
// during a replacement sees the helper half-way). Callers on any thread; a caller may
// run an operation of its own inside the same context with Serialised.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "base/serial.h"
#include "mesh/shared/daemon_client.h"
#include "mesh/shared/helper_service.h"
#include "mesh/shared/tailscale_status.h"

namespace mesh {

// EngineError, told apart with base::Is. kStatusUnavailable carries one of the status
// sentences below as the whole description; kNeedsApproval is the approval sentence.
extern const base::Error kStatusUnavailable;
extern const base::Error kNeedsApproval;

inline constexpr const char* kRegistrationBrokenText =
    "Velbrook VPN helper registration is broken.";
inline constexpr const char* kStatusMissingText = "Velbrook VPN status is unavailable.";
inline constexpr const char* kStatusNotUTF8Text = "Velbrook VPN status is not valid UTF-8.";
inline constexpr const char* kStatusUnreadableText = "Velbrook VPN status is unreadable.";

class TailscaleEngine {
 public:
  // registration_broken: the launchd probe (HelperLaunchdProbe::RegistrationBroken).
  TailscaleEngine(HelperService& service, std::function<bool()> registration_broken,
                  DaemonClientOptions client = {});
  TailscaleEngine(const TailscaleEngine&) = delete;
  TailscaleEngine& operator=(const TailscaleEngine&) = delete;

  // EnsureHelperReady, then connect with the arguments unchanged.
  base::Error Up(const std::string& controlURL, const std::string& authKey,
                 const std::string& hostname);
  base::Result<TailscaleStatus> StatusSnapshot();
  // Enabled: nothing; awaiting approval: kNeedsApproval; otherwise registers (its error
  // unchanged) and wants it enabled afterwards.
  base::Error EnsureHelperReady();
  base::Error InstallHelper();
  base::Error UninstallHelper();

  // For the calls the facade does not wrap; shared by every operation.
  DaemonClient& daemon() { return daemon_; }
  HelperService& service() { return service_; }
  bool RegistrationBroken() const { return registration_broken_(); }

  // f(base::Serial::Turn&) as one operation of the facade; it gives way with
  // turn.GiveWay around its waits.
  template <typename F>
  decltype(auto) Serialised(F&& f) {
    return serial_.Run(std::forward<F>(f));
  }

 private:
  base::Error EnsureHelperReadyLocked();

  HelperService& service_;
  std::function<bool()> registration_broken_;
  DaemonClient daemon_;
  base::Serial serial_;
};

}  // namespace mesh
