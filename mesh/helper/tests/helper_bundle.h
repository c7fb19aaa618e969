// A CorvaneHelper laid out in a temporary bundle with the engine stand-in, for the tests
// that run the real helper inside the namespace sandbox, where its socket is the fixed
// path: the stand-in's scenario and journal, the helper's standard error, and starting
// helpers. The including target defines HELPER_BIN, STUB_DAEMON_BIN and STUB_CLI_BIN.
// Owned by one test thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "mesh/shared/daemon_protocol.h"
#include "mesh/shared/xpc/xpc.h"

namespace mesh::helper::testing {

class HelperBundle {
 public:
  // Lays out <root>/CorvaneHelper.app; root is a folder of the test's own.
  explicit HelperBundle(std::string root) : root_(std::move(root)) {
    std::string contents = root_ + "/CorvaneHelper.app/Contents";
    std::filesystem::create_directories(contents + "/MacOS");
    std::filesystem::create_directories(contents + "/Resources");
    helper_ = contents + "/MacOS/CorvaneHelper";
    resources_ = contents + "/Resources";
    std::filesystem::copy_file(HELPER_BIN, helper_);
    std::filesystem::copy_file(STUB_DAEMON_BIN, resources_ + "/tailscaled");
    std::filesystem::copy_file(STUB_CLI_BIN, resources_ + "/tailscale");
  }

  const std::string& helper() const { return helper_; }
  const std::string& resources() const { return resources_; }
  // The helpers' standard error, appended across starts.
  std::string log_path() const { return root_ + "/helper-stderr.log"; }

  void Scenario(const base::Json& doc) const {
    std::ofstream(resources_ + "/stub-scenario.json") << base::WriteJson(doc);
  }
  std::vector<base::Json> Journal(const std::string& event) const {
    std::vector<base::Json> out;
    std::ifstream in(resources_ + "/stub-journal.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto doc = base::ParseJson(line);
      if (doc.ok() && (*doc)["event"] == event) out.push_back(*doc);
    }
    return out;
  }
  std::string Log() const {
    auto text = base::ReadFile(log_path());
    return text.ok() ? *text : "";
  }

  struct Started {
    std::unique_ptr<base::Process> process;
    // The first connection that its socket admitted.
    std::unique_ptr<xpc::Client> client;
  };
  // Starts a helper and returns once its socket answers; an error when it ends first.
  base::Result<Started> Start() const {
    base::Command cmd;
    cmd.program = helper_;
    int fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    cmd.err = base::Stdio::kFd;
    cmd.err_fd = fd;
    auto p = base::Process::Start(cmd);
    ::close(fd);
    if (!p.ok()) return p.error();
    Started s{std::move(*p), nullptr};
    for (;;) {
      auto c = xpc::Client::Connect(kHelperService, {.protocol = kCorvaneDaemonProtocol});
      if (c.ok()) {
        s.client = std::move(*c);
        return s;
      }
      if (!base::Is(c.error(), xpc::kInvalidated)) return c.error();
      auto ended = s.process->TryWait();
      if (!ended.ok() || *ended) return base::Errorf("helper ended: {}", Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  const std::string root_;
  std::string helper_, resources_;
};

}  // namespace mesh::helper::testing
