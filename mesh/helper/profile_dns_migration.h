// ProfileDNSMigration: brings the engine's saved login profile to the node's current DNS
// zone before the serve routes change, by starting the engine again with its own
// preferences when the profile names another zone.
//
// Made for one configure call on the helper's queue thread; it keeps nothing. Each
// request runs /usr/bin/curl on the engine's socket. The preferences carry the engine's
// login state: they reach curl only on its standard input and are never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace mesh::helper {

class ProfileDNSMigration {
 public:
  explicit ProfileDNSMigration(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  base::Error Refresh(std::string_view dns_name) const;
  // One request on the engine's local API; an empty answer is an empty object.
  base::Result<base::Json> Request(const std::string& method, const std::string& path,
                                   const std::optional<base::Json>& body) const;

 private:
  std::string socket_path_;
};

}  // namespace mesh::helper
