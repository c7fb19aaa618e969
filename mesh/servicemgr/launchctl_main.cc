// velbrook-launchctl: the service manager's command line. "print system/<label>" shows a
// registered job in launchd's manner; "approve <label>" (root) enables a job that waits
// for approval.
#include <cstdio>
#include <string>
#include <string_view>

#include "mesh/servicemgr/client.h"

namespace {

constexpr int kUsage = 64;
// launchctl's status for a service it does not know.
constexpr int kNoSuchService = 113;

int Usage() {
  std::fprintf(stderr,
               "usage: velbrook-launchctl print system/<label>\n"
               "       velbrook-launchctl approve <label>\n");
  return kUsage;
}

void PrintJob(const mesh::servicemgr::JobInfo& job) {
  std::string out = "system/" + job.label + " = {\n";
  out += "\tpath = " + job.path + "\n";
  out += "\tprogram = " + job.program + "\n";
  out += job.running ? "\tstate = running\n" : "\tstate = not running\n";
  if (job.running) out += "\tpid = " + std::to_string(job.pid) + "\n";
  if (job.spawn_failed) out += "\tjob state = spawn failed\n";
  if (job.last_signal) {
    out += "\tlast terminating signal = " + std::to_string(*job.last_signal) + "\n";
  } else if (!job.last_exit_code) {
    out += "\tlast exit code = (never exited)\n";
  } else if (*job.last_exit_code == 78) {
    out += "\tlast exit code = 78: EX_CONFIG\n";
  } else {
    out += "\tlast exit code = " + std::to_string(*job.last_exit_code) + "\n";
  }
  out += "}\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  std::string_view command = argv[1];
  std::string target = argv[2];
  mesh::servicemgr::Client client;
  if (command == "print") {
    constexpr std::string_view kDomain = "system/";
    if (!target.starts_with(kDomain) || target.size() == kDomain.size()) return Usage();
    std::string label = target.substr(kDomain.size());
    auto job = client.Print(label);
    if (!job.ok()) {
      std::fprintf(stderr, "Could not find service \"%s\" in domain for system: %s\n",
                   label.c_str(), job.error().message().c_str());
      return kNoSuchService;
    }
    PrintJob(*job);
    return 0;
  }
  if (command == "approve") {
    if (auto e = client.Approve(target)) {
      std::fprintf(stderr, "velbrook-launchctl: approve %s: %s\n", target.c_str(),
                   e->description.c_str());
      return 1;
    }
    return 0;
  }
  return Usage();
}
