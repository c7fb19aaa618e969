#include "mesh/servicemgr/app_service.h"

#include <future>

namespace mesh::servicemgr {

namespace {

base::Error AsError(const Client::Outcome& outcome) {
  if (!outcome) return {};
  return PlatformError(outcome->domain, outcome->code, outcome->description);
}

}  // namespace

HelperServiceStatus AppService::Status(const std::string& plist) {
  switch (client_.Status(plist)) {
    case ServiceStatus::kNotRegistered:
      return HelperServiceStatus::kNotRegistered;
    case ServiceStatus::kEnabled:
      return HelperServiceStatus::kEnabled;
    case ServiceStatus::kRequiresApproval:
      return HelperServiceStatus::kRequiresApproval;
    case ServiceStatus::kNotFound:
      break;
  }
  return HelperServiceStatus::kNotFound;
}

base::Error AppService::Register(const std::string& plist) {
  return AsError(client_.Register(plist));
}

base::Error AppService::Unregister(const std::string& plist) {
  return AsError(client_.Unregister(plist));
}

base::Error AppService::UnregisterAndWait(const std::string& plist) {
  std::promise<Client::Outcome> done;
  auto outcome = done.get_future();
  client_.UnregisterAsync(plist, [&done](Client::Outcome o) { done.set_value(std::move(o)); });
  return AsError(outcome.get());
}

}  // namespace mesh::servicemgr
