// The share routes of a running companion on a private X server, against the loopback room
// server and viewer processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/cmdserver.h"
#include "base/fs.h"
#include "screenshare/desktop/control/x_platform.h"
#include "screenshare/desktop/frames.h"
#include "screenshare/desktop/input/testing/stub_client.h"
#include "screenshare/desktop/testing/x_server.h"
#include "screenshare/room/testing/line_process.h"
#include "screenshare/testing/companion_process.h"

namespace velbrook::screenshare {
namespace {

using namespace std::chrono_literals;
using desktop::testing::PrivateXServer;
using testing::CompanionProcess;
using testing::Eventually;
using testing::TempDir;

class ShareRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(tmp_ / "tokens.json") << R"({
      "tok-companion": {"room": "r1", "identity": "velbrook-companion-under-test"},
      "tok-viewer": {"room": "r1", "identity": "viewer-1"}})";
    ASSERT_FALSE(server_.Start(tmp_ / "tokens.json"));
  }
  void StartCompanion(bool withDisplay) {
    std::vector<std::string> env;
    if (withDisplay) {
      ASSERT_FALSE(x_.display().empty());
      env.push_back("DISPLAY=" + x_.display());
    }
    companion_ = CompanionProcess::Start(
        {"--velbrook-log-path", log_, "--velbrook-ipc-port", "0", "--velbrook-ipc-secret", "k"},
        tmp_.path(), env);
    ASSERT_TRUE(companion_);
    ASSERT_TRUE(Eventually([&] { return (port_ = testing::ListeningPort(Log())) != 0; }));
  }
  std::string Log() const { return base::ReadFile(log_).value_or(""); }
  std::string Post(const std::string& path, const std::string& body) {
    return testing::Post(port_, path, body);
  }
  std::string Status() { return testing::Status(port_); }
  std::string StartBody(const std::string& token) {
    return R"({"roomUrl":")" + server_.url() + R"(","token":")" + token + R"(","identity":"me"})";
  }
  static std::string Reply(int code, const std::string& body) {
    return base::CommandReplyBytes(code, body);
  }

  TempDir tmp_;
  std::string log_ = tmp_ / "companion.log";
  PrivateXServer x_;
  room::RoomServerProcess server_;
  std::unique_ptr<CompanionProcess> companion_;
  int port_ = 0;
};

TEST_F(ShareRoutes, StartAndStopWithTheirBodies) {
  StartCompanion(true);
  struct Case {
    std::string body;
    int status;
    std::string reply_prefix;  // of the body
  };
  const Case cases[] = {
      {"", 400, R"({"ok":false,"state":"error","error":"Invalid start payload: )"},
      {"[]", 400, R"({"ok":false,"state":"error","error":"Invalid start payload: )"},
      {R"({"roomUrl":"ws://127.0.0.1:1"})", 400,
       R"({"ok":false,"state":"error","error":"Invalid start payload: )"},
      {R"({"roomUrl":5,"token":"t"})", 400,
       R"({"ok":false,"state":"error","error":"Invalid start payload: )"},
      {R"({"roomUrl":"u","token":"t","sourceType":"window"})", 400,
       R"({"ok":false,"state":"error","error":"Unsupported screen-share sourceType: window"})"},
      {StartBody("tok-unknown"), 500,
       R"({"ok":false,"state":"error","error":"room connect: join refused: unknown token"})"},
      {R"({"roomUrl":")" + server_.url() +
           R"(","token":"tok-companion","identity":null,"name":null,"sourceType":null,"extra":1})",
       200, R"({"ok":true,"state":"sharing"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string reply = Post("/screen-share/start", c.body);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\n" + c.reply_prefix), std::string::npos) << reply;
  }
  EXPECT_NE(Log().find("start-screen-share received roomUrl=" + server_.url() +
                       " tokenPresent=true identity=unknown sourceType=display"),
            std::string::npos);
  EXPECT_NE(Log().find("screen-share publish ok source=main-display displayID="),
            std::string::npos);

  // The viewer sees the screen: a red root gives a red frame.
  room::LineProcess viewer;
  ASSERT_FALSE(viewer.Start(ROOM_VIEWER_BIN, {"-url", server_.url(), "-token", "tok-viewer"}));
  ASSERT_TRUE(viewer.out.WaitEvent("connected", 10s));
  x_.Run("xsetroot", {"-solid", "red"});
  const std::string frame = tmp_ / "frame.jpg";
  std::array<int, 3> rgb{};
  EXPECT_TRUE(Eventually([&] {
    size_t from = viewer.out.count();
    if (viewer.Send({{"cmd", "save_frame"}, {"path", frame}})) return false;
    auto done = viewer.out.WaitEvent("done", 5s, from);
    if (!done || !(*done)["ok"].get<bool>()) return false;
    auto img = desktop::DecodeJpeg(base::ReadFile(frame).value_or(""));
    if (!img.ok() || img->width != 1512 || img->height != 982) return false;
    rgb = {img->rgb[0], img->rgb[1], img->rgb[2]};
    return rgb[0] > 240 && rgb[1] < 16 && rgb[2] < 16;
  })) << rgb[0]
      << "," << rgb[1] << "," << rgb[2];

  EXPECT_EQ(Post("/screen-share/stop", "anything at all"),
            Reply(200, R"({"ok":true,"state":"off"})"));
  EXPECT_NE(Log().find("stop-screen-share received"), std::string::npos);
  EXPECT_EQ(Status(), "off");
}

TEST_F(ShareRoutes, AStopThatCannotUnpublishAnswers500) {
  StartCompanion(true);
  ASSERT_EQ(Post("/screen-share/start", StartBody("tok-companion")),
            Reply(200, R"({"ok":true,"state":"sharing"})"));
  ASSERT_FALSE(server_.Control({{"cmd", "refuse_unpublish"}, {"reason", "stuck"}}));
  EXPECT_EQ(Post("/screen-share/stop", ""),
            Reply(500, R"({"ok":false,"state":"error","error":"room unpublish: stuck"})"));
  EXPECT_NE(Log().find("stop-screen-share failed error=room unpublish: stuck\n"), std::string::npos)
      << Log();
  EXPECT_EQ(Status(), "error");
}

TEST_F(ShareRoutes, StartingShowsWhileTheJoinIsHeld) {
  StartCompanion(true);
  ASSERT_FALSE(server_.Control({{"cmd", "delay_join"}, {"ms", 1500}}));
  std::string reply;
  std::thread start([&] { reply = Post("/screen-share/start", StartBody("tok-companion")); });
  EXPECT_TRUE(Eventually([&] { return Status() == "starting"; }));
  start.join();
  EXPECT_EQ(reply, Reply(200, R"({"ok":true,"state":"sharing"})"));
}

TEST_F(ShareRoutes, WithoutScreenRecordingTheSecondStartEndsTheProcess) {
  StartCompanion(false);
  const std::string detail =
      "Allow Screen Recording for VelbrookScreenShareCompanion on the Mac (System Settings > "
      "Privacy & Security > Screen & System Audio Recording), then try again.";
  const std::string refused = Reply(403, R"({"ok":false,"state":"error","error":")" + detail +
                                             R"(","code":"screen_recording_permission_required"})");
  EXPECT_EQ(Post("/screen-share/start", StartBody("tok-companion")), refused);
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(companion_->running());
  EXPECT_EQ(Log().find("exiting so a relaunch"), std::string::npos);

  EXPECT_EQ(Post("/screen-share/start", StartBody("tok-companion")), refused);
  // The companion logs its exit just after its reply.
  EXPECT_TRUE(Eventually([&] {
    return Log().find("exiting so a relaunch picks up the Screen Recording grant") !=
           std::string::npos;
  })) << Log();
  ASSERT_TRUE(Eventually([&] { return !companion_->running(); }, 5s));
  EXPECT_TRUE(companion_->Stop(SIGKILL).success());

  // Relaunched with a display, it shares.
  log_ = tmp_ / "relaunched.log";
  StartCompanion(true);
  EXPECT_EQ(Post("/screen-share/start", StartBody("tok-companion")),
            Reply(200, R"({"ok":true,"state":"sharing"})"));
}

TEST_F(ShareRoutes, TheLastViewerLeavingEndsTheShareAboutTenSecondsLater) {
  StartCompanion(true);
  room::LineProcess viewer;
  ASSERT_FALSE(viewer.Start(ROOM_VIEWER_BIN, {"-url", server_.url(), "-token", "tok-viewer"}));
  ASSERT_TRUE(viewer.out.WaitEvent("connected", 10s));
  ASSERT_EQ(Post("/screen-share/start", StartBody("tok-companion")),
            Reply(200, R"({"ok":true,"state":"sharing"})"));
  viewer.Stop();
  ASSERT_TRUE(Eventually([&] { return Log().find("no viewers in room") != std::string::npos; }));
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually(
      [&] { return Log().find("share ended by companion reason=no_viewers") != std::string::npos; },
      20s));
  EXPECT_GE(std::chrono::steady_clock::now() - left, 9s);
  EXPECT_EQ(Status(), "off");
}

TEST_F(ShareRoutes, AViewerInControlDrivesTheDisplay) {
  StartCompanion(true);
  input::testing::StubClient client(x_.display(), "Typed", "TypedStub");
  ASSERT_TRUE(client.ok());
  room::LineProcess viewer;
  ASSERT_FALSE(viewer.Start(ROOM_VIEWER_BIN, {"-url", server_.url(), "-token", "tok-viewer"}));
  ASSERT_TRUE(viewer.out.WaitEvent("connected", 10s));
  ASSERT_EQ(Post("/screen-share/start", StartBody("tok-companion")),
            Reply(200, R"({"ok":true,"state":"sharing"})"));
  auto send = [&](const base::Json& message) {
    return viewer.Send({{"cmd", "send"}, {"payload", base::WriteJson(message)}});
  };
  ASSERT_FALSE(send({{"type", "velbrook.remote_control.set_enabled"}, {"enabled", true}}));
  auto status = viewer.out.WaitFor(
      [](const base::Json& j) {
        return j.value("event", "") == "data" &&
               j.value("payload", "").find("velbrook.remote_control.status") != std::string::npos;
      },
      10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(base::ParseJson((*status)["payload"].get<std::string>()).value(),
            (base::Json{{"type", "velbrook.remote_control.status"},
                        {"enabled", true},
                        {"accessibilityGranted", true}}));
  EXPECT_NE(Log().find("remote-control enabled sender=viewer-1 accessibilityTrusted=true"),
            std::string::npos);

  // The pointer lands on the last column, halfway down the 1512×982 screen.
  ASSERT_FALSE(send(
      {{"type", "velbrook.remote_control.input"}, {"action", "move_to"}, {"x", 1}, {"y", 0.5}}));
  desktop::XDisplay display(x_.display());
  control::XDesktopPlatform desktop(display);
  std::optional<input::Point> at;
  EXPECT_TRUE(Eventually([&] {
    at = desktop.PointerLocation();
    return at == input::Point{1511, 491};
  })) << (at ? std::to_string(at->x) + "," + std::to_string(at->y) : "no pointer");

  // Typed characters reach the focused window as their keysyms.
  ASSERT_FALSE(send({{"type", "velbrook.remote_control.input"},
                     {"action", "type"},
                     {"text", "\xc3\xa9\xe2\x82\xac"}}));
  EXPECT_FALSE(client.LinesUntil("key_press keysym=0xe9 ", 10s).empty());
  EXPECT_FALSE(client.LinesUntil("key_press keysym=0x10020ac ").empty());
}

}  // namespace
}  // namespace velbrook::screenshare
