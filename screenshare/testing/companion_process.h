// Test support: the companion program as a child process with a home folder of its own,
// and one-request exchanges with its command server over loopback TCP.
//
// A CompanionProcess is owned by one test thread; a thread of its own collects what the
// companion writes to the streams its parent gave it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/tempdir.h"

namespace velbrook::screenshare::testing {

using base::testing::TempDir;

// Calls cond every few milliseconds until it holds or timeout passes; its last answer.
bool Eventually(const std::function<bool()>& cond,
                base::Duration timeout = std::chrono::seconds(10));

class CompanionProcess {
 public:
  // Runs the companion with args after the program path, HOME set to home and env over
  // the rest of this process's environment, without DISPLAY and the log path variable.
  static std::unique_ptr<CompanionProcess> Start(const std::vector<std::string>& args,
                                                 const std::string& home,
                                                 std::vector<std::string> env = {},
                                                 const std::string& dir = "");
  CompanionProcess(const CompanionProcess&) = delete;
  CompanionProcess& operator=(const CompanionProcess&) = delete;
  // Kills it when it still runs.
  ~CompanionProcess();

  // What reached the streams that the parent gave it.
  std::string parent_out() const;
  std::string parent_err() const;
  bool running();
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Sends sig and waits for the end.
  base::ExitStatus Stop(int sig);

 private:
  CompanionProcess() = default;
  std::unique_ptr<base::Process> process_;
  std::optional<base::ExitStatus> last_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread reader_;
};

// The port from the line "ipc-server listening port=<p>" of text; 0 without one.
int ListeningPort(std::string_view text);

// Sends the pieces to 127.0.0.1:port one by one, then (when close_write) ends the sending
// side, and reads until the server closes.
std::string Exchange(int port, const std::vector<std::string>& pieces, bool close_write = false);

// One POST of body to path on the command server at port, with the tests' secret "k"; the
// whole reply.
std::string Post(int port, const std::string& path, const std::string& body);
// The state text of a reply; the reply itself when it holds none.
std::string StateOf(const std::string& reply);
// The state that GET /status on the command server at port reports.
std::string Status(int port);

}  // namespace velbrook::screenshare::testing
