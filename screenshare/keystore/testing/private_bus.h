// A private session bus with an unlocked keyring daemon serving the Secret Service, for
// tests of the secret store and its users. Start() points this process's
// DBUS_SESSION_BUS_ADDRESS at the bus; the bus and the daemon live until the object goes.
// Owned by the test's main thread.
#pragma once

#include <memory>
#include <string>

#include "base/process.h"
#include "base/result.h"

namespace velbrook::keystore {

class PrivateSecretService {
 public:
  PrivateSecretService() = default;
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;
  ~PrivateSecretService();

  // Starts dbus-daemon and gnome-keyring-daemon under home and waits until the Secret
  // Service answers.
  base::Error Start(const std::string& home);
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<base::Process> bus_;
  std::unique_ptr<base::Process> keyring_;
  std::string address_;
};

}  // namespace velbrook::keystore
