// HelperService: the platform's daemon-service registration of the helper, as the engine
// facade sees it (status, registration, immediate and waited unregistration, the Login
// Items page). One implementation per platform layer (the service manager's, in
// mesh/servicemgr) and scripted ones in tests; an implementation is safe for concurrent
// use and keeps nothing about the service between calls.
//
// A failed call reports the platform's error object: a domain, a numeric code and its
// description, carried in a base::Error so that callers test the pair with IsPlatformError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mesh {

// The property list that names the helper's daemon service.
inline constexpr const char* kHelperPlist = "velbrook.corvane.helper.plist";
// The domain of the service-management errors, and its code for a registration that
// waits for the removal of the label's earlier job.
inline constexpr std::string_view kServiceErrorDomain = "SMAppServiceErrorDomain";
inline constexpr int64_t kServiceRegistrationPending = 1;

enum class HelperServiceStatus { kNotRegistered, kEnabled, kRequiresApproval, kNotFound };

// An error whose message is description and whose chain holds the fixed error of the
// pair (domain, code); the same pair always gives the same fixed error.
base::Error PlatformError(std::string_view domain, int64_t code, std::string description);
bool IsPlatformError(const base::Error& err, std::string_view domain, int64_t code);

class HelperService {
 public:
  virtual ~HelperService() = default;
  virtual HelperServiceStatus Status(const std::string& plist) = 0;
  virtual base::Error Register(const std::string& plist) = 0;
  // Returns once the registration is removed.
  virtual base::Error Unregister(const std::string& plist) = 0;
  // The platform's asynchronous unregistration, waited for: returns when it reports
  // completion or its error.
  virtual base::Error UnregisterAndWait(const std::string& plist) = 0;
  virtual void OpenSystemSettingsLoginItems() = 0;
};

}  // namespace mesh
