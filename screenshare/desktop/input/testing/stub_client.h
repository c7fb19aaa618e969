// The stub X client (x_input_client) as a child process of a test: started on a chosen
// display, ready once its window is mapped and focused, and read line by line. Owned by
// the test's thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"

namespace velbrook::screenshare::input::testing {

class StubClient {
 public:
  // Fails (ok() false) when the client cannot start or is not ready within 10 s.
  StubClient(const std::string& display, const std::string& title, const std::string& wm_class,
             std::optional<long> pid = std::nullopt);
  ~StubClient();
  StubClient(const StubClient&) = delete;
  StubClient& operator=(const StubClient&) = delete;

  bool ok() const { return ready_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // The next event line, or none when nothing arrives within timeout.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The lines up to and including the first that begins with prefix; empty when none
  // arrives within timeout.
  std::vector<std::string> LinesUntil(const std::string& prefix,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  std::unique_ptr<base::Process> process_;
  std::string buffered_;
  bool ready_ = false;
};

}  // namespace velbrook::screenshare::input::testing
