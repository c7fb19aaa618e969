// The secret-store layer: generic-password items of one service, keyed by account.
//
// OpenItemStore picks the Secret Service (libsecret, over the session bus) when one
// answers, and otherwise a folder of files (0700, one file of mode 0600 per item, each
// replaced atomically); the folder is logged once, at its first write, since the secrets
// then rest there in clear text. A store is owned by one thread at a time (the companion's main
// loop); the calls block for the length of one bus round trip or file write.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velbrook::keystore {

class ItemStore {
 public:
  virtual ~ItemStore() = default;
  // The item's data; none when there is no item of that key.
  virtual base::Result<std::optional<std::string>> Read(const std::string& key) = 0;
  // Updates the item of that key, or adds it.
  virtual base::Error Write(const std::string& key, std::string_view data) = 0;
};

// The Secret Service's items with the attributes service = service and account = key
// (the generic schema that secret-tool also reads). Fails when no Secret Service owns its
// name on the session bus.
base::Result<std::unique_ptr<ItemStore>> OpenSecretService(const std::string& service);

// Items as files in dir, made 0700 on first write; a key becomes one file name, with
// every byte outside [A-Za-z0-9_-] and a leading "." written as %XX.
std::unique_ptr<ItemStore> OpenFileStore(const std::string& dir);

// The Secret Service, else the file store in fallback_dir; log receives one line naming
// the folder and why at the file store's first write.
std::unique_ptr<ItemStore> OpenItemStore(const std::string& service,
                                         const std::string& fallback_dir,
                                         const std::function<void(std::string_view)>& log);

// The fallback folder of a service: ~/.velbrook/keystore/<service>.
std::string DefaultFallbackDir(const std::string& service);

// An in-memory store for tests; writes fail with fail_writes while it is set.
class MemoryItemStore final : public ItemStore {
 public:
  base::Result<std::optional<std::string>> Read(const std::string& key) override;
  base::Error Write(const std::string& key, std::string_view data) override;

  std::map<std::string, std::string> items;
  base::Error fail_writes;
  int writes = 0;  // successful writes
};

}  // namespace velbrook::keystore
