// Remote control through the room: viewer processes switch it on and off and send input,
// the context hands their messages to its controller with the identity the room server
// stamped, and the status records reach the holder as room data.
#include <gtest/gtest.h>

#include "screenshare/context/tests/share_fixture.h"
#include "screenshare/desktop/control/testing/fake_desktop.h"

namespace velbrook::context {
namespace {

using screenshare::input::EventType;

class RemoteControlRoomTest : public ShareTest {
 protected:
  void SetUp() override {
    ShareTest::SetUp();
    remoteDesktop_ = desktop_;
    Make(1);
  }
  void Send(LineProcess& from, const base::Json& message) {
    ASSERT_FALSE(
        from.Send({{"cmd", "send"}, {"payload", base::WriteJson(message)}, {"reliable", true}}));
  }
  static base::Json SetEnabled(bool on) {
    return {{"type", "velbrook.remote_control.set_enabled"}, {"enabled", on}};
  }
  static base::Json MoveTo(double x, double y) {
    return {{"type", "velbrook.remote_control.input"}, {"action", "move_to"}, {"x", x}, {"y", y}};
  }
  // The status records that v received from line `from` on.
  static std::vector<base::Json> Statuses(LineProcess& v, size_t from = 0) {
    std::vector<base::Json> out;
    auto lines = v.out.lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].value("event", "") != "data") continue;
      auto record = base::ParseJson(lines[i].value("payload", ""));
      if (record.ok() && record->value("type", "") == "velbrook.remote_control.status")
        out.push_back(*record);
    }
    return out;
  }
  bool LoggedEventually(const std::string& line) {
    return RunUntil([&] { return logged_.Has(line); });
  }

  std::shared_ptr<screenshare::control::testing::FakeDesktop> desktop_ =
      std::make_shared<screenshare::control::testing::FakeDesktop>();
};

TEST_F(RemoteControlRoomTest, ViewersTakeControlAndLoseIt) {
  auto a = Join("tok-viewer");
  auto b = Join("tok-viewer-2");
  ASSERT_FALSE(Start());
  const base::Json on = {{"type", "velbrook.remote_control.status"},
                         {"enabled", true},
                         {"accessibilityGranted", true}};

  Send(*a, SetEnabled(true));
  ASSERT_TRUE(RunUntil([&] { return Statuses(*a).size() == 1; }));
  EXPECT_EQ(Statuses(*a)[0], on);
  EXPECT_TRUE(logged_.Has("remote-control enabled sender=viewer-1 accessibilityTrusted=true"));

  // B takes over; A is not told, and its switch-off and input are refused.
  Send(*b, SetEnabled(true));
  ASSERT_TRUE(RunUntil([&] { return Statuses(*b).size() == 1; }));
  Send(*a, SetEnabled(false));
  Send(*a, MoveTo(0, 0));
  ASSERT_TRUE(LoggedEventually("remote-control input ignored because sender is not authorized"));
  EXPECT_EQ(ctx_->remoteControlInput.authorizedIdentity, std::optional<std::string>("viewer-2"));
  EXPECT_FALSE(logged_.Has("remote-control disabled"));
  EXPECT_TRUE(desktop_->sink.events.empty());

  // The holder's input reaches the desktop.
  Send(*b, MoveTo(1, 0.5));
  ASSERT_TRUE(RunUntil([&] { return desktop_->sink.events.size() == 1; }));
  EXPECT_EQ(desktop_->sink.events[0].type, EventType::kMouseMoved);
  EXPECT_EQ(desktop_->sink.events[0].location, (screenshare::input::Point{1511, 491}));

  // Data from nobody the room knows has no sender identity.
  ASSERT_FALSE(server_.Control(
      {{"cmd", "data"}, {"room", "r1"}, {"payload", base::WriteJson(SetEnabled(true))}}));
  ASSERT_TRUE(LoggedEventually("remote-control enable ignored because sender identity is missing"));

  // While a computer-use run is set everything is dropped, switching off included.
  ctx_->computerUseTask = base::Spawn(loop_, Forever());
  Send(*b, SetEnabled(false));
  Send(*b, MoveTo(0, 0));
  ASSERT_TRUE(RunUntil(
      [&] { return logged_.Count("remote-control ignored while computer-use is active") == 2; }));
  EXPECT_TRUE(ctx_->remoteControlInput.isEnabled);
  EXPECT_EQ(desktop_->sink.events.size(), 1u);
  ctx_->computerUseTask->Cancel();
  ctx_->computerUseTask.reset();

  // Input once the share is no longer live switches control off, and the holder hears it.
  ASSERT_FALSE(Await(ctx_->setScreenShareMacOS(false, std::nullopt)));
  ASSERT_FALSE(ctx_->isCompanionScreenShareActive());
  const size_t seen = b->out.count();
  Send(*b, MoveTo(0, 0));
  ASSERT_TRUE(RunUntil([&] { return Statuses(*b, seen).size() == 1; }));
  EXPECT_EQ(Statuses(*b, seen)[0], (base::Json{{"type", "velbrook.remote_control.status"},
                                               {"enabled", false},
                                               {"accessibilityGranted", true}}));
  EXPECT_TRUE(logged_.Has("remote-control input ignored because screen share is inactive"));
  EXPECT_FALSE(ctx_->remoteControlInput.isEnabled);
  EXPECT_EQ(desktop_->sink.events.size(), 1u);
  EXPECT_EQ(Statuses(*a).size(), 1u);
}

TEST_F(RemoteControlRoomTest, WithoutTrustTheHolderIsToldWhatToAllow) {
  auto a = Join("tok-viewer");
  ASSERT_FALSE(Start());
  desktop_->trusted = false;
  Send(*a, SetEnabled(true));
  ASSERT_TRUE(RunUntil([&] { return Statuses(*a).size() == 1; }));
  const base::Json status = Statuses(*a)[0];
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["accessibilityGranted"], false);
  EXPECT_EQ(status["code"], "accessibility_permission_required");
  EXPECT_EQ(status["detail"],
            "Allow Accessibility for VelbrookScreenShareCompanion on the Mac (System Settings > "
            "Privacy & Security > Accessibility), then try again.");
  EXPECT_EQ(desktop_->prompts, 1);

  // Once trust is granted the next input sends a fresh status, without code and detail.
  desktop_->trusted = true;
  Send(*a, MoveTo(0, 0));
  ASSERT_TRUE(RunUntil([&] { return Statuses(*a).size() == 2; }));
  EXPECT_EQ(Statuses(*a)[1], (base::Json{{"type", "velbrook.remote_control.status"},
                                         {"enabled", true},
                                         {"accessibilityGranted", true}}));
  EXPECT_TRUE(RunUntil([&] { return desktop_->sink.events.size() == 1; }));
}

}  // namespace
}  // namespace velbrook::context
