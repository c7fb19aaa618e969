// The status window on a private X server: mapped once, then hidden.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/cmdserver.h"
#include "base/fs.h"
#include "base/process.h"
#include "screenshare/desktop/testing/x_server.h"
#include "screenshare/testing/companion_process.h"

namespace velbrook::screenshare {
namespace {

using desktop::testing::PrivateXServer;

TEST(StatusWindowTest, IsShownOnceAndThenHidden) {
  PrivateXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  testing::TempDir tmp;
  const std::string log = tmp / "c.log";
  auto p = testing::CompanionProcess::Start(
      {"--velbrook-log-path", log, "--velbrook-ipc-port", "0", "--velbrook-ipc-secret", "k"},
      tmp.path(), {"DISPLAY=" + x.display()});
  ASSERT_TRUE(p);
  // A line of the tree: "     0x200001 "Velbrook Screen Share Companion": (...) 320x..."
  std::string tree, id;
  ASSERT_TRUE(testing::Eventually([&] {
    tree = x.Run("xwininfo", {"-root", "-tree"});
    size_t at = tree.find(" \"Velbrook Screen Share Companion\"");
    if (at == std::string::npos) return false;
    size_t start = tree.rfind("0x", at);
    id = tree.substr(start, at - start);
    return true;
  })) << tree;
  std::string info;
  EXPECT_TRUE(testing::Eventually([&] {
    info = x.Run("xwininfo", {"-id", id});
    return info.find("Map State: IsUnMapped") != std::string::npos;
  })) << info;
  EXPECT_NE(info.find("Width: 320"), std::string::npos) << info;
  // The window does not hold up the server.
  EXPECT_TRUE(testing::Eventually(
      [&] { return testing::ListeningPort(base::ReadFile(log).value_or("")) != 0; }));
  EXPECT_EQ(p->parent_err(), "");
  p->Stop(SIGTERM);
}

// /status reports the display's real conditions: both granted on a full server, no
// Accessibility without XTEST (without DISPLAY both are refused: the companion tests).
TEST(PermissionProbeTest, StatusReportsTheDisplaysConditions) {
  struct Case {
    std::vector<std::string> server;
    std::string granted;
  };
  for (const Case& c : {Case{{}, R"("screenRecordingGranted":true,"accessibilityGranted":true})"},
                        Case{{"-extension", "XTEST"},
                             R"("screenRecordingGranted":true,"accessibilityGranted":false})"}}) {
    PrivateXServer x(c.server);
    ASSERT_FALSE(x.display().empty());
    testing::TempDir tmp;
    auto p =
        testing::CompanionProcess::Start({"--velbrook-log-path", tmp / "c.log",
                                          "--velbrook-ipc-port", "0", "--velbrook-ipc-secret", "k"},
                                         tmp.path(), {"DISPLAY=" + x.display()});
    ASSERT_TRUE(p);
    int port = 0;
    ASSERT_TRUE(testing::Eventually([&] {
      port = testing::ListeningPort(base::ReadFile(tmp / "c.log").value_or(""));
      return port != 0;
    }));
    EXPECT_EQ(
        testing::Exchange(port, {"GET /status HTTP/1.1\r\nx-velbrook-companion-secret: k\r\n\r\n"}),
        base::CommandReplyBytes(200, R"({"ok":true,"state":"off",)" + c.granted));
    p->Stop(SIGTERM);
  }
}

}  // namespace
}  // namespace velbrook::screenshare
