// A child program that speaks JSON lines: commands on its stdin, one event a line on its
// stdout, for the tests of the loopback room and its users. The lines are read on a
// thread of this object; WaitFor blocks the test until a line matches. Owned by the test.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "screenshare/room/testing/json_events.h"

namespace velbrook::room {

class LineProcess {
 public:
  LineProcess() = default;
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;
  ~LineProcess();

  base::Error Start(const std::string& program, std::vector<std::string> args);
  // Writes one command line.
  base::Error Send(const base::Json& command);
  // The lines printed so far.
  JsonLines out;
  // SIGKILL and reap.
  void Kill();
  // SIGTERM and reap.
  void Stop();

 private:
  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
};

// The loopback room program with a token table, started on port (0: any).
struct RoomServerProcess : LineProcess {
  base::Error Start(const std::string& tokens_file, int port = 0);
  base::Error Control(const base::Json& command);
  std::string address;
  std::string url() const { return "ws://" + address; }
};

}  // namespace velbrook::room
