// velbrook-servicemgr: the root daemon that registers bundles' daemon descriptions and
// starts their programs on demand for their service sockets.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/options.h"
#include "mesh/servicemgr/manager.h"

int main(int argc, char** argv) {
  mesh::servicemgr::ManagerOptions opts;
  std::string approval;
  base::FlagSet flags("velbrook-servicemgr");
  flags.String(&opts.registry_dir, "registry", mesh::servicemgr::kDefaultRegistry,
               "registry `folder` (created 0700)");
  flags.String(&opts.socket_path, "socket", mesh::servicemgr::kDefaultSocket,
               "control socket `path`");
  flags.String(&opts.service_dir, "service-dir", mesh::servicemgr::kDefaultServiceDir,
               "`folder` of the jobs' service sockets");
  flags.String(&approval, "approval", "manual",
               "registrations by other users than root: manual (velbrook-launchctl approve) "
               "or auto");
  flags.Duration(&opts.kill_grace, "kill-grace", std::chrono::seconds(5),
                 "from SIGTERM to SIGKILL for an unregistered job");
  flags.Duration(&opts.async_unregister_wait, "unregister-wait", std::chrono::seconds(2),
                 "longest wait of an asynchronous unregister");
  if (base::Error e = flags.Parse(std::vector<std::string>(argv + 1, argv + argc))) {
    return e == base::kHelpRequested ? 0 : 2;
  }
  if (approval != "manual" && approval != "auto") {
    std::fprintf(stderr, "velbrook-servicemgr: -approval must be manual or auto\n");
    return 2;
  }
  opts.auto_approve = approval == "auto";
  if (!flags.Args().empty()) {
    std::fprintf(stderr, "velbrook-servicemgr: takes no arguments\n");
    return 2;
  }

  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT end the loop; the jobs start with an empty mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto manager = mesh::servicemgr::Manager::Open(std::move(opts));
  if (!manager.ok()) {
    std::fprintf(stderr, "velbrook-servicemgr: %s\n", manager.error().message().c_str());
    return 1;
  }
  std::thread signals([&] {
    int sig;
    sigwait(&stop, &sig);
    (*manager)->Close();
  });
  (*manager)->Run();
  // The loop can also end on its own; the signal thread then needs its signal.
  ::kill(::getpid(), SIGTERM);
  signals.join();
  return 0;
}
