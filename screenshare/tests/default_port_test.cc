// The port option's fallback to the default port, through the program. These cases bind
// the fixed default port, so they never run beside each other.
#include <gtest/gtest.h>
#include <signal.h>

#include "base/cmdserver.h"
#include "base/fs.h"
#include "base/net.h"
#include "screenshare/testing/companion_process.h"

namespace velbrook::screenshare {
namespace {

// A port that nothing listens on now: a fixed one could be another test's ephemeral port.
int FreePort() {
  auto l = base::ListenTCP("127.0.0.1:0");
  if (!l.ok()) return 0;
  const std::string& a = (*l)->address();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

TEST(CompanionPortTest, TheOptionOrTheDefault) {
  testing::TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int port;
  };
  const int chosen = FreePort();
  ASSERT_NE(chosen, 0);
  std::vector<Case> cases = {
      {{"--velbrook-ipc-port", "abc"}, 39281},
      {{"--velbrook-ipc-port", "70000"}, 39281},
      {{"--velbrook-ipc-port", "+" + std::to_string(chosen)}, chosen},
      {{}, 39281},
      {{"--velbrook-ipc-port"}, 39281},  // the last argument has no value
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string log = tmp / ("run" + std::to_string(n++) + ".log");
    std::vector<std::string> args = {"--velbrook-log-path", log, "--velbrook-ipc-secret", "k"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    auto p = testing::CompanionProcess::Start(args, tmp.path());
    ASSERT_TRUE(testing::Eventually([&] {
      return testing::ListeningPort(base::ReadFile(log).value_or("")) != 0;
    })) << base::ReadFile(log).value_or("");
    EXPECT_EQ(testing::ListeningPort(base::ReadFile(log).value_or("")), c.port);
    EXPECT_EQ(testing::Exchange(c.port,
                                {"GET /status HTTP/1.1\r\nx-velbrook-companion-secret: k\r\n\r\n"})
                  .substr(0, 15),
              "HTTP/1.1 200 OK");
    p->Stop(SIGTERM);
  }
}

}  // namespace
}  // namespace velbrook::screenshare
