// The test side of mesh_scripted_service (scripted_service.cc): starts the program on a
// socket with a scenario, optionally as another uid, waits until it listens, reads its
// journal and kills it. Owned by one test thread.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"

namespace mesh::xpc::testing {

class ScriptedService {
 public:
  // binary: the built mesh_scripted_service; dir: a folder of the test's own for the
  // scenario and the journal.
  ScriptedService(std::string binary, std::string dir)
      : binary_(std::move(binary)), dir_(std::move(dir)) {}
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;
  ~ScriptedService() { Kill(); }

  // Starts the service on socket and returns once it listens. With uid it runs as that
  // user and group (the socket's folder must let it in).
  base::Error Start(const std::string& socket, const base::Json& scenario = base::Json::object(),
                    std::optional<uid_t> uid = std::nullopt) {
    Kill();
    ::unlink(Journal().c_str());
    std::ofstream(dir_ + "/scenario.json") << base::WriteJson(scenario);
    base::Command cmd;
    if (uid) {
      ::chmod(dir_.c_str(), 0777);
      cmd.program = "/usr/bin/setpriv";
      cmd.args = {"--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid),
                  "--clear-groups", binary_};
    } else {
      cmd.program = binary_;
    }
    cmd.args.insert(cmd.args.end(), {socket, Journal(), dir_ + "/scenario.json"});
    VB_ASSIGN_OR_RETURN(process_, base::Process::Start(cmd));
    while (Events("listening").empty()) {
      auto ended = process_->TryWait();
      if (!ended.ok() || *ended) return base::Error::New("the scripted service ended at start");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

  void Kill() {
    if (!process_) return;
    process_->Signal(SIGKILL);
    [[maybe_unused]] auto st = process_->Wait(base::Context::Background());
    process_.reset();
  }
  // The exit of a service that ended by itself (a "die" call).
  base::Result<base::ExitStatus> Wait() {
    auto st = process_->Wait(base::Context::Background());
    process_.reset();
    return st;
  }

  std::vector<base::Json> Events(const std::string& event) const {
    std::vector<base::Json> out;
    std::ifstream in(Journal());
    std::string line;
    while (std::getline(in, line)) {
      auto doc = base::ParseJson(line);
      if (doc.ok() && (*doc)["event"] == event) out.push_back(*doc);
    }
    return out;
  }
  // The calls of one selector.
  std::vector<base::Json> Calls(const std::string& selector) const {
    std::vector<base::Json> out;
    for (auto& e : Events("call")) {
      if (e["method"] == selector) out.push_back(e);
    }
    return out;
  }
  // Returns once the journal holds n events of the kind.
  void WaitFor(const std::string& event, size_t n) const {
    while (Events(event).size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  std::string Journal() const { return dir_ + "/journal.jsonl"; }

  const std::string binary_;
  const std::string dir_;
  std::unique_ptr<base::Process> process_;
};

}  // namespace mesh::xpc::testing
