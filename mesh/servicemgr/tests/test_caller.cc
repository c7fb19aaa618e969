// A program of a test bundle that calls the service manager's client once and prints
// the outcome as one JSON line: {"status":…}, {} or {"error":{…}}.
//   servicemgr-test-caller [-uid N] status|register|unregister|unregister-async|
//                          open-approval|approve|probe <name or label>
// probe prints {"broken":…}: the launchd probe with the launchctl beside this program.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "base/json.h"
#include "mesh/servicemgr/client.h"
#include "mesh/shared/launchd_probe.h"

using mesh::servicemgr::Client;

namespace {

base::Json Outcome(const Client::Outcome& e) {
  return e ? mesh::servicemgr::ErrorReply(*e) : base::Json::object();
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  if (argc > 2 && std::string(argv[1]) == "-uid") {
    auto id = static_cast<uid_t>(std::atoi(argv[2]));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
        ::setresuid(id, id, id) != 0) {
      std::perror("setresuid");
      return 70;
    }
    at = 3;
  }
  if (argc != at + 2) return 64;
  std::string op = argv[at], name = argv[at + 1];
  Client client;
  base::Json out;
  if (op == "status") {
    out = {{"status", mesh::servicemgr::StatusName(client.Status(name))}};
  } else if (op == "register") {
    out = Outcome(client.Register(name));
  } else if (op == "unregister") {
    out = Outcome(client.Unregister(name));
  } else if (op == "unregister-async") {
    std::promise<Client::Outcome> done;
    client.UnregisterAsync(name, [&](Client::Outcome e) { done.set_value(std::move(e)); });
    out = Outcome(done.get_future().get());
  } else if (op == "open-approval") {
    client.OpenApprovalSettings();
    out = base::Json::object();
  } else if (op == "probe") {
    out = {{"broken", mesh::HelperLaunchdProbe::RegistrationBroken()}};
  } else if (op == "approve") {
    out = Outcome(client.Approve(name));
  } else {
    return 64;
  }
  std::printf("%s\n", base::WriteJson(out).c_str());
  return 0;
}
