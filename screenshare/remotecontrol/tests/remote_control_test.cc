// The remote-control controller on a fake desktop: who holds control, the status records,
// Accessibility trust, and the events each input action posts.
#include "screenshare/remotecontrol/remote_control.h"

#include <gtest/gtest.h>

#include "screenshare/desktop/control/testing/fake_desktop.h"
#include "screenshare/desktop/input/primitives.h"
#include "screenshare/desktop/input/testing/events.h"

namespace velbrook::remotecontrol {
namespace {

using base::Json;
using screenshare::control::testing::FakeDesktop;
using screenshare::input::EventType;
using screenshare::input::InputEvent;
using screenshare::input::MouseButton;
using screenshare::input::Point;
using Identity = std::optional<std::string>;
using namespace screenshare::input::testing::events;

constexpr char kDetail[] =
    "Allow Accessibility for VelbrookScreenShareCompanion on the Mac (System Settings > "
    "Privacy & Security > Accessibility), then try again.";
constexpr char kWarning[] =
    "remote-control input blocked: Accessibility permission is required for mouse and keyboard "
    "control";
constexpr char kNotAuthorized[] = "remote-control input ignored because sender is not authorized";

struct Report {
  Json record;
  Identity to;
  friend bool operator==(const Report&, const Report&) = default;
  friend void PrintTo(const Report& r, std::ostream* os) {
    *os << r.record.dump() << " to " << r.to.value_or("everybody");
  }
};

Json Status(bool enabled, bool granted) {
  Json s = {{"type", "velbrook.remote_control.status"},
            {"enabled", enabled},
            {"accessibilityGranted", granted}};
  if (!granted) {
    s["code"] = "accessibility_permission_required";
    s["detail"] = kDetail;
  }
  return s;
}

class RemoteControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rc_.statusReporter = [this](const Json& record, const Identity& to) {
      reports_.push_back({record, to});
    };
  }
  void SetEnabled(Json enabled, Identity from, bool live = true) {
    Json m = {{"type", "velbrook.remote_control.set_enabled"}};
    if (!enabled.is_null()) m["enabled"] = enabled;
    rc_.handle(m, from, live);
  }
  void Input(Json fields, Identity from = "viewer-a", bool live = true) {
    fields["type"] = "velbrook.remote_control.input";
    rc_.handle(fields, from, live);
  }
  // The lines, reports and events since the last call.
  std::vector<std::string> TakeLogged() { return std::exchange(logged_, {}); }
  std::vector<Report> TakeReports() { return std::exchange(reports_, {}); }
  std::vector<InputEvent> TakeEvents() { return std::exchange(desktop_->sink.events, {}); }

  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::vector<std::string> logged_;
  std::vector<Report> reports_;
  RemoteControlInputController rc_{desktop_,
                                   [this](std::string_view l) { logged_.emplace_back(l); }};
};

TEST_F(RemoteControlTest, WhoHoldsControl) {
  using Lines = std::vector<std::string>;
  using Reports = std::vector<Report>;
  // Off while the share is not live.
  SetEnabled(true, "viewer-a", /*live=*/false);
  EXPECT_EQ(TakeLogged(), Lines{"remote-control enable ignored because screen share is inactive"});
  EXPECT_FALSE(rc_.isEnabled);

  SetEnabled(true, "viewer-a");
  EXPECT_EQ(TakeLogged(),
            Lines{"remote-control enabled sender=viewer-a accessibilityTrusted=true"});
  EXPECT_EQ(TakeReports(), (Reports{{Status(true, true), "viewer-a"}}));
  EXPECT_EQ(desktop_->prompts, 0);

  // Without a sender identity nothing changes.
  for (const Identity& none : {Identity(), Identity("")}) {
    SetEnabled(true, none);
    EXPECT_EQ(TakeLogged(),
              Lines{"remote-control enable ignored because sender identity is missing"});
    EXPECT_EQ(rc_.authorizedIdentity, Identity("viewer-a"));
  }

  // B takes over without a word to A; A's switch-off and input are then refused.
  SetEnabled(true, "viewer-b");
  EXPECT_EQ(TakeReports(), (Reports{{Status(true, true), "viewer-b"}}));
  TakeLogged();
  SetEnabled(false, "viewer-a");
  SetEnabled(false, std::nullopt);
  EXPECT_TRUE(TakeLogged().empty());
  EXPECT_EQ(rc_.authorizedIdentity, Identity("viewer-b"));
  Input({{"action", "move_to"}, {"x", 0}, {"y", 0}}, "viewer-a");
  EXPECT_EQ(TakeLogged(), Lines{kNotAuthorized});
  EXPECT_TRUE(TakeEvents().empty());
  Input({{"action", "move_to"}, {"x", 0}, {"y", 0}}, "viewer-b");
  EXPECT_EQ(TakeEvents().size(), 1u);

  // The holder switches off ("enabled" that is not a Boolean counts as false).
  SetEnabled("yes", "viewer-b");
  EXPECT_EQ(TakeLogged(), Lines{"remote-control disabled"});
  EXPECT_EQ(TakeReports(), (Reports{{Status(false, true), "viewer-b"}}));
  EXPECT_FALSE(rc_.isEnabled);
  EXPECT_EQ(rc_.authorizedIdentity, std::nullopt);
  Input({{"action", "click"}}, "viewer-b");
  EXPECT_EQ(TakeLogged(), Lines{kNotAuthorized});
  // With no holder a switch-off from anybody only logs.
  SetEnabled(Json(), std::nullopt);
  EXPECT_EQ(TakeLogged(), Lines{"remote-control disabled"});
  EXPECT_TRUE(TakeReports().empty());

  // Input, or switching on, while the share is not live switches control off and tells the
  // holder.
  for (bool enable : {false, true}) {
    SCOPED_TRACE(enable);
    SetEnabled(true, "viewer-b");
    TakeLogged();
    TakeReports();
    if (enable) {
      SetEnabled(true, "viewer-c", /*live=*/false);
      EXPECT_EQ(TakeLogged(),
                Lines{"remote-control enable ignored because screen share is inactive"});
    } else {
      Input({{"action", "click"}}, "viewer-b", /*live=*/false);
      EXPECT_EQ(TakeLogged(),
                Lines{"remote-control input ignored because screen share is inactive"});
    }
    EXPECT_EQ(TakeReports(), (Reports{{Status(false, true), "viewer-b"}}));
    EXPECT_FALSE(rc_.isEnabled);
    EXPECT_TRUE(TakeEvents().empty());
  }

  // Messages of no known form change nothing.
  SetEnabled(true, "viewer-a");
  TakeLogged();
  TakeReports();
  for (const char* m : {R"({})", R"({"type":5,"enabled":false})",
                        R"({"type":"velbrook.remote_control.other","enabled":false})", R"([])"}) {
    rc_.handle(Json::parse(m), "viewer-a", true);
    EXPECT_TRUE(TakeLogged().empty()) << m;
  }
  EXPECT_TRUE(TakeReports().empty());
  EXPECT_TRUE(rc_.isEnabled);
}

TEST_F(RemoteControlTest, AccessibilityTrust) {
  using Lines = std::vector<std::string>;
  using Reports = std::vector<Report>;
  const Json move = {{"action", "move_to"}, {"x", 0.5}, {"y", 0.5}};
  desktop_->trusted = false;
  SetEnabled(true, "viewer-a");
  // Switching on is not refused: the user is asked and the holder told.
  EXPECT_TRUE(rc_.isEnabled);
  EXPECT_EQ(desktop_->prompts, 1);
  EXPECT_EQ(TakeLogged(),
            (Lines{kWarning, "remote-control enabled sender=viewer-a accessibilityTrusted=false"}));
  EXPECT_EQ(TakeReports(), (Reports{{Status(true, false), "viewer-a"}}));

  // Input is dropped; the warning and the status are not repeated.
  Input(move);
  Input(move);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_TRUE(TakeLogged().empty());
  EXPECT_TRUE(TakeReports().empty());
  EXPECT_EQ(desktop_->prompts, 1);

  // Trust granted: the next input sends a fresh status and goes through.
  desktop_->trusted = true;
  Input(move);
  EXPECT_EQ(TakeReports(), (Reports{{Status(true, true), "viewer-a"}}));
  EXPECT_EQ(TakeEvents().size(), 1u);
  Input(move);
  EXPECT_TRUE(TakeReports().empty());
  EXPECT_EQ(TakeEvents().size(), 1u);

  // Lost again: the warning is logged once more, since trust was seen in between.
  desktop_->trusted = false;
  Input(move);
  Input(move);
  EXPECT_EQ(TakeLogged(), Lines{kWarning});
  EXPECT_EQ(TakeReports(), (Reports{{Status(true, false), "viewer-a"}}));
  EXPECT_TRUE(TakeEvents().empty());
  rc_.disable();
  EXPECT_EQ(TakeReports(), (Reports{{Status(false, false), "viewer-a"}}));

  // Without a desktop nothing is ever trusted or posted.
  RemoteControlInputController bare(nullptr, nullptr);
  bare.handle({{"type", "velbrook.remote_control.set_enabled"}, {"enabled", true}}, "viewer-a",
              true);
  EXPECT_TRUE(bare.isEnabled);
  EXPECT_EQ(bare.lastReportedAccessibility, false);
  bare.handle({{"type", "velbrook.remote_control.input"}, {"action", "click"}}, "viewer-a", true);
}

InputEvent Moved(double x, double y) { return Mouse(EventType::kMouseMoved, x, y); }

TEST_F(RemoteControlTest, ActionsAsEvents) {
  SetEnabled(true, "viewer-a");
  TakeLogged();
  // The display is 1512×982 points at (0, 0); its centre is (756, 491).
  struct Case {
    std::string message;
    std::optional<Point> pointer;
    std::vector<InputEvent> want;
  };
  const Case cases[] = {
      // Relative moves: each delta clamped to ±90, times 1.35, kept on the display.
      {R"({"action":"move","deltaX":200,"deltaY":0})", Point{100, 100}, {Moved(221.5, 100)}},
      {R"({"action":"move","deltaX":-200,"deltaY":"5"})", Point{10, 100}, {Moved(0, 106.75)}},
      {R"({"action":"move","deltaX":1})", std::nullopt, {Moved(757.35, 491)}},
      {R"({"action":"move","deltaX":90,"deltaY":90})", Point{1500, 975}, {Moved(1511, 981)}},
      {R"({"action":"move","deltaX":"nan","deltaY":"-inf"})", Point{100, 300}, {Moved(100, 300)}},
      {R"({"action":"move","deltaX":"x"})", Point{3, 4}, {Moved(3, 4)}},
      // Absolute moves: fractions clamped to 0…1; x 1 is the last column.
      {R"({"action":"move_to","x":1,"y":0.5})", std::nullopt, {Moved(1511, 491)}},
      {R"({"action":"move_to","x":-3,"y":"2"})", std::nullopt, {Moved(0, 981)}},
      {R"({"action":"move_to","x":"nan","y":0.25})", std::nullopt, {Moved(0, 245.5)}},
      {R"({"action":"move_to","x":"inf","y":1e300})", std::nullopt, {Moved(0, 981)}},
      // Clicks where the pointer is, or at the centre; no move, no click state.
      {R"({"action":"click","button":"right"})",
       Point{5, 6},
       {Mouse(EventType::kRightMouseDown, 5, 6, MouseButton::kRight),
        Mouse(EventType::kRightMouseUp, 5, 6, MouseButton::kRight)}},
      {R"({"action":"click","button":"Middle"})",
       Point{5, 6},
       {Mouse(EventType::kOtherMouseDown, 5, 6, MouseButton::kCenter),
        Mouse(EventType::kOtherMouseUp, 5, 6, MouseButton::kCenter)}},
      {R"({"action":"click","button":"wheel"})",
       std::nullopt,
       {Mouse(EventType::kLeftMouseDown, 756, 491, MouseButton::kLeft),
        Mouse(EventType::kLeftMouseUp, 756, 491, MouseButton::kLeft)}},
      // Scrolls: deltas times -2.4, clamped to ±180, rounded half away from zero.
      {R"({"action":"scroll","deltaY":100})", std::nullopt, {Wheel(-180, 0)}},
      {R"({"action":"scroll","deltaY":10})", std::nullopt, {Wheel(-24, 0)}},
      {R"({"action":"scroll","deltaX":-1.25,"deltaY":0.625})", std::nullopt, {Wheel(-2, 3)}},
      {R"({"action":"scroll","deltaX":"-inf","deltaY":"nan"})", std::nullopt, {Wheel(0, 0)}},
      {R"({"action":"scroll","deltaX":-1e300,"deltaY":1e300})", std::nullopt, {Wheel(-180, 180)}},
      // A keypress of one name given as a text; of more than eight names, the first eight.
      {R"({"action":"keypress","keys":"Return"})", std::nullopt, {Down(36), Up(36)}},
      {R"({"action":"keypress","keys":["a","s","z","q","1","0","o","p","l","m"]})",
       std::nullopt,
       {Down(0), Up(0), Down(1), Up(1), Down(6), Up(6), Down(12), Up(12), Down(18), Up(18),
        Down(29), Up(29), Down(31), Up(31), Down(35), Up(35)}},
      // The names are not trimmed.
      {R"({"action":"keypress","keys":[" a"]})", std::nullopt, {}},
      {R"({"action":"type","text":5})", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    desktop_->pointer = c.pointer;
    Input(Json::parse(c.message));
    ExpectEvents(TakeEvents(), c.want);
    EXPECT_TRUE(TakeLogged().empty());
  }

  // Typing: the first 1000 characters, a character never cut in two.
  // (text, the characters typed: the text's first `kept` bytes)
  const std::string cut = std::string(999, 'a') + "e\xcc\x81";  // e + combining acute
  const std::pair<std::string, size_t> typed[] = {
      {std::string(1500, 'a'), 1000},
      {cut + "b", cut.size()},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 9},  // é€😀
  };
  for (const auto& [text, kept] : typed) {
    SCOPED_TRACE(text.size());
    Input({{"action", "type"}, {"text", text}});
    screenshare::input::RecordingSink want;
    screenshare::input::TypeText(want, std::string_view(text).substr(0, kept));
    ExpectEvents(TakeEvents(), want.events);
  }

  // Other actions are logged and post nothing.
  struct Unsupported {
    std::string message;
    std::string line;
  };
  const Unsupported unsupported[] = {
      {R"({"action":"fly"})", "remote-control unsupported action=fly"},
      {R"({"action":""})", "remote-control unsupported action="},
      {R"({"action":5})", "remote-control unsupported action=unknown"},
      {R"({})", "remote-control unsupported action=unknown"},
  };
  for (const auto& c : unsupported) {
    Input(Json::parse(c.message));
    EXPECT_EQ(TakeLogged(), std::vector<std::string>{c.line}) << c.message;
    EXPECT_TRUE(TakeEvents().empty());
  }
}

}  // namespace
}  // namespace velbrook::remotecontrol
