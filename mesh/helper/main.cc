// CorvaneHelper: the privileged daemon that alone runs the mesh engine. No options, no
// environment; every path is a constant.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "mesh/helper/daemon_service.h"
#include "mesh/shared/daemon_protocol.h"
#include "mesh/shared/native_provenance.h"

int main(int, char** argv) {
  // Replies to a client that went away must not end the helper.
  ::signal(SIGPIPE, SIG_IGN);
  const base::LogSink sink = base::StderrSink();
  auto system_log = [sink](const std::string& message) { sink(message + "\n"); };

  // The provenance record is captured before the listener exists and fixed from then on.
  std::optional<std::string> provenance;
  if (mesh::NativeProvenance::Startup()) provenance = mesh::NativeProvenance::StartupJSON();
  mesh::helper::DaemonService service(
      mesh::helper::FixedPaths(mesh::helper::OwnExecutable(argv[0])), provenance, system_log);

  mesh::xpc::ServerOptions opts;
  opts.socket_path = mesh::kHelperService;
  opts.self = {mesh::kHelperIdentifier, mesh::kTeam};
  opts.protocol = mesh::kCorvaneDaemonProtocol;
  opts.requirement = {mesh::kTeam, {mesh::kAppIdentifier, mesh::kCtlIdentifier}};
  auto server = mesh::xpc::Server::Listen(
      std::move(opts), [&service](mesh::xpc::Call call) { service.Handle(std::move(call)); });
  if (!server.ok()) {
    system_log("corvane-helper: " + server.error().message());
    return 1;
  }
  service.Run();
  service.ResumeTunnelIfPreviouslyConnected();
  (*server)->Serve();
  return 0;
}
