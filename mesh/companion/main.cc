// VelbrookCorvaneCompanion --velbrook-ipc-port N --velbrook-ipc-secret S
//
// Serves the companion command server on loopback port N for the rest of its life. Exits
// 2 on bad options and 1 when the listener cannot be created; its output goes to
// ~/.velbrook/logs/corvane-companion.log.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/options.h"
#include "mesh/companion/log.h"
#include "mesh/companion/server.h"
#include "mesh/servicemgr/app_service.h"
#include "mesh/shared/launchd_probe.h"
#include "mesh/shared/native_provenance.h"

namespace {

constexpr const char* kUsage =
    "usage: VelbrookCorvaneCompanion --velbrook-ipc-port N --velbrook-ipc-secret S";

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mesh::companion;
  RedirectLogsToFile(HomeFolder());
  mesh::NativeProvenance::Publish();

  const std::vector<std::string> arguments(argv, argv + argc);
  auto port = base::ParsePortValue(base::ValueAfter(arguments, "--velbrook-ipc-port").value_or(""));
  if (!port) {
    Log(kUsage);
    return 2;
  }
  std::string secret = base::ValueAfter(arguments, "--velbrook-ipc-secret").value_or("");
  if (secret.empty()) {
    Log(kUsage);
    return 2;
  }

  // Kept for the life of the process, which ends only when it is terminated.
  static mesh::servicemgr::AppService service;
  static CompanionServer server(CompanionLayers{
      .service = service,
      .registrationBroken = [] { return mesh::HelperLaunchdProbe::RegistrationBroken(); },
      .log = [](std::string_view line) { Log(line); },
  });
  if (base::Error e = server.Start(*port, std::move(secret))) {
    Log("ipc-server failed: " + e.message());
    return 1;
  }
  for (;;) ::pause();
}
