// AppService: the engine facade's HelperService over the service manager's client, the
// Linux stand-in for the Service Management framework's daemon service. Each call is a
// fresh request for the plist name; failures keep the manager's domain, code and
// description. Safe for concurrent use.
#pragma once

#include <string>

#include "mesh/servicemgr/client.h"
#include "mesh/shared/helper_service.h"

namespace mesh::servicemgr {

class AppService : public HelperService {
 public:
  explicit AppService(std::string socket_path = ClientSocket()) : client_(std::move(socket_path)) {}

  HelperServiceStatus Status(const std::string& plist) override;
  base::Error Register(const std::string& plist) override;
  base::Error Unregister(const std::string& plist) override;
  base::Error UnregisterAndWait(const std::string& plist) override;
  void OpenSystemSettingsLoginItems() override { client_.OpenApprovalSettings(); }

 private:
  Client client_;
};

}  // namespace mesh::servicemgr
