#include "mesh/shared/engine.h"

#include <optional>
#include <utility>

#include "base/format.h"

namespace mesh {

const base::Error kStatusUnavailable = base::Error::New("status unavailable");
const base::Error kNeedsApproval = base::Error::New(
    "Approve \u201cVelbrook Corvane\u201d in System Settings \u203a General \u203a Login Items "
    "& Extensions, then connect again.");

namespace {

base::Error StatusUnavailable(const char* text) {
  return base::WrapMessage(kStatusUnavailable, text);
}

}  // namespace

TailscaleEngine::TailscaleEngine(HelperService& service, std::function<bool()> registration_broken,
                                 DaemonClientOptions client)
    : service_(service),
      registration_broken_(std::move(registration_broken)),
      daemon_(std::move(client)) {}

base::Error TailscaleEngine::EnsureHelperReadyLocked() {
  switch (service_.Status(kHelperPlist)) {
    case HelperServiceStatus::kEnabled:
      return {};
    case HelperServiceStatus::kRequiresApproval:
      return kNeedsApproval;
    default:
      break;
  }
  if (base::Error e = service_.Register(kHelperPlist)) return e;
  if (service_.Status(kHelperPlist) == HelperServiceStatus::kEnabled) return {};
  return kNeedsApproval;
}

base::Error TailscaleEngine::EnsureHelperReady() {
  return serial_.Run([&](base::Serial::Turn&) { return EnsureHelperReadyLocked(); });
}

base::Error TailscaleEngine::Up(const std::string& controlURL, const std::string& authKey,
                                const std::string& hostname) {
  return serial_.Run([&](base::Serial::Turn& turn) -> base::Error {
    if (base::Error e = EnsureHelperReadyLocked()) return e;
    return turn.GiveWay([&] { return daemon_.Connect(controlURL, authKey, hostname); });
  });
}

base::Result<TailscaleStatus> TailscaleEngine::StatusSnapshot() {
  return serial_.Run([&](base::Serial::Turn& turn) -> base::Result<TailscaleStatus> {
    if (registration_broken_()) return StatusUnavailable(kRegistrationBrokenText);
    DaemonClient::Reply reply = turn.GiveWay([&] { return daemon_.StatusJSON(); });
    if (!reply.ok()) return reply.error();
    if (!*reply) return StatusUnavailable(kStatusMissingText);
    if (!base::ValidUTF8(**reply)) return StatusUnavailable(kStatusNotUTF8Text);
    auto status = TailscaleStatus::Decode(**reply);
    if (!status.ok()) return StatusUnavailable(kStatusUnreadableText);
    return std::move(*status);
  });
}

base::Error TailscaleEngine::InstallHelper() {
  return serial_.Run([&](base::Serial::Turn&) { return service_.Register(kHelperPlist); });
}

base::Error TailscaleEngine::UninstallHelper() {
  return serial_.Run([&](base::Serial::Turn&) { return service_.Unregister(kHelperPlist); });
}

}  // namespace mesh
