#include "screenshare/keystore/testing/private_bus.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "screenshare/keystore/keystore.h"

namespace velbrook::keystore {

PrivateSecretService::~PrivateSecretService() {
  if (keyring_) {
    keyring_->Signal(SIGTERM);
    (void)keyring_->Wait(base::Context::Background());
  }
  if (bus_) {
    bus_->Signal(SIGTERM);
    (void)bus_->Wait(base::Context::Background());
  }
}

base::Error PrivateSecretService::Start(const std::string& home) {
  base::Command bus;
  bus.program = "dbus-daemon";
  bus.args = {"--session", "--nofork", "--print-address=1"};
  bus.out = base::Stdio::kPipe;
  bus.err = base::Stdio::kNull;
  VB_ASSIGN_OR_RETURN(bus_, base::Process::Start(bus));
  // The address is the first line the bus prints.
  auto deadline = base::Clock::now() + std::chrono::seconds(10);
  while (address_.find('\n') == std::string::npos) {
    if (base::Clock::now() > deadline) return base::Error::New("dbus-daemon printed no address");
    pollfd p{bus_->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(bus_->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return base::Error::New("dbus-daemon ended before printing its address");
    address_.append(buf, static_cast<size_t>(n));
  }
  address_.resize(address_.find('\n'));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

  base::Command keyring;
  keyring.program = "gnome-keyring-daemon";
  keyring.args = {"--foreground", "--unlock", "--components=secrets"};
  keyring.env = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_DATA_HOME=" + home + "/data",
                 "DBUS_SESSION_BUS_ADDRESS=" + address_};
  keyring.in = base::Stdio::kPipe;
  keyring.out = base::Stdio::kNull;
  keyring.err = base::Stdio::kNull;
  VB_ASSIGN_OR_RETURN(keyring_, base::Process::Start(keyring));
  VB_RETURN_IF_ERROR(base::WriteAllNoSigpipe(keyring_->stdin_fd(), "velbrook-test-password"));
  keyring_->CloseStdin();

  base::Error last;
  while (base::Clock::now() < deadline) {
    auto store = OpenSecretService("velbrook.test.probe");
    if (store.ok()) return base::Error();
    last = store.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Wrap(last, "secret service did not start");
}

}  // namespace velbrook::keystore
