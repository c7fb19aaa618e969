#include "screenshare/command_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fs.h"
#include "screenshare/testing/companion_process.h"

namespace velbrook::screenshare {
namespace {

TEST(PortFromOptionTest, Table) {
  struct Case {
    std::optional<std::string> value;
    int port;
  };
  std::vector<Case> cases = {
      {std::nullopt, 39281}, {"", 39281},       {"abc", 39281},
      {"70000", 39281},      {"+39400", 39400}, {"0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortFromOption(c.value), c.port) << c.value.value_or("<none>");
  }
}

// Grants Screen Recording only, to tell the two answers apart.
class ScreenOnly final : public PermissionProbe {
 public:
  bool ScreenRecordingGranted() const override { return true; }
  bool AccessibilityGranted() const override { return false; }
};

TEST(CompanionCommandServerTest, RepliesCarryTheCurrentStateAndTheProbesAnswers) {
  ScreenOnly probe;
  CompanionCommandServer server(probe);
  server.StartFromCommandLine({"prog", "--velbrook-ipc-port", "0", "--velbrook-ipc-secret", "k"});
  ASSERT_NE(server.port(), 0);
  const std::string status = "GET /status HTTP/1.1\r\nx-velbrook-companion-secret: k\r\n\r\n";
  server.SetState("sharing");
  EXPECT_EQ(
      testing::Exchange(server.port(), {status}),
      base::CommandReplyBytes(
          200,
          R"({"ok":true,"state":"sharing","screenRecordingGranted":true,"accessibilityGranted":false})"));
  EXPECT_FALSE(server.CompareAndSetState("starting-control", "off"));
  EXPECT_TRUE(server.CompareAndSetState("sharing", "error"));
  EXPECT_EQ(
      testing::Exchange(server.port(),
                        {"GET /x HTTP/1.1\r\nx-velbrook-companion-secret: k\r\n\r\n"}),
      base::CommandReplyBytes(404, R"({"ok":false,"state":"error","error":"Unknown route"})"));
}

TEST(CompanionCommandServerTest, StateWritesFromManyThreadsAreWholeAndOrdered) {
  NoPermissions probe;
  CompanionCommandServer server(probe);
  // Compare-and-set hands the state round a ring; every step must land exactly once.
  const std::vector<std::string> ring = {"off", "starting", "sharing", "stopping"};
  constexpr int kSteps = 400;
  std::atomic<int> done = 0;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ring.size(); ++t) {
    threads.emplace_back([&, t] {
      const std::string& from = ring[t];
      const std::string& to = ring[(t + 1) % ring.size()];
      while (done.load() < kSteps) {
        if (server.CompareAndSetState(from, to)) {
          ++done;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server.state(), ring[static_cast<size_t>(done.load()) % ring.size()]);
}

// What fn writes to standard output.
std::string Stdout(const std::function<void()>& fn) {
  testing::TempDir tmp;
  const std::string path = tmp / "out";
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  fn();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  return base::ReadFile(path).value_or("");
}

TEST(ShareEndedHookTest, SetsOffWhileTheServerLivesAndNothingAfter) {
  NoPermissions probe;
  auto server = std::make_shared<CompanionCommandServer>(probe);
  auto hook = ShareEndedHook(server);
  server->SetState("sharing");
  EXPECT_EQ(Stdout([&] { hook("no_viewers"); }),
            "[livekit-companion] share ended by companion reason=no_viewers\n");
  EXPECT_EQ(server->state(), "off");
  std::weak_ptr<CompanionCommandServer> weak = server;
  server.reset();
  EXPECT_TRUE(weak.expired());  // the hook does not keep it
  EXPECT_EQ(Stdout([&] { hook("room_disconnected"); }), "");
}

}  // namespace
}  // namespace velbrook::screenshare
