#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screenshare/desktop/input/actions.h"
#include "screenshare/desktop/input/keys.h"
#include "screenshare/desktop/input/primitives.h"
#include "screenshare/desktop/input/testing/events.h"

namespace velbrook::screenshare::input {
namespace {

using base::Json;
using namespace testing::events;

TEST(InputReadersTest, Double) {
  struct Case {
    const char* json;  // the value under "v"; nullptr for a missing key
    double want;
  } cases[] = {
      {"2.5", 2.5},     {"-3", -3},       {"\"686\"", 686},
      {"\"0x1p3\"", 8}, {"\"0x10\"", 16}, {"\"1e3\"", 1000},
      {"\" 5\"", 0},    {"\"5 \"", 0},    {"\"5x\"", 0},
      {"\"\"", 0},      {"true", 0},      {"null", 0},
      {"[1]", 0},       {nullptr, 0},     {"\"-inf\"", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    Json obj = Json::object();
    if (c.json) obj["v"] = Json::parse(c.json);
    EXPECT_EQ(Double(obj, "v"), c.want) << (c.json ? c.json : "missing");
  }
  EXPECT_TRUE(std::isnan(Double(Json{{"v", "nan"}}, "v")));
  EXPECT_EQ(NumberValue(Json("x")), std::nullopt);
  EXPECT_EQ(NumberValue(Json(7)), 7);
}

TEST(InputReadersTest, StringArrayButtonAndPath) {
  using Strings = std::vector<std::string>;
  EXPECT_EQ(StringArray(Json::parse(R"({"k":["a","b"]})"), "k"), (Strings{"a", "b"}));
  EXPECT_EQ(StringArray(Json::parse(R"({"k":"a"})"), "k"), (Strings{"a"}));
  EXPECT_EQ(StringArray(Json::parse(R"({"k":["a",1]})"), "k"), Strings{});
  EXPECT_EQ(StringArray(Json::parse(R"({"k":5})"), "k"), Strings{});

  struct ButtonCase {
    const char* json;
    MouseButton want;
  } buttons[] = {
      {R"({"button":"Right"})", MouseButton::kRight},
      {R"({"button":"MIDDLE"})", MouseButton::kCenter},
      {R"({"button":"center"})", MouseButton::kCenter},
      {R"({"button":"wheel"})", MouseButton::kLeft},
      {R"({"button":2})", MouseButton::kLeft},
      {R"({})", MouseButton::kLeft},
  };
  for (const auto& c : buttons) EXPECT_EQ(MouseButtonOf(Json::parse(c.json)), c.want) << c.json;

  auto path = DragPath(
      Json::parse(R"({"path":[{"x":1,"y":2},[3,4,9],[5],"z",{"x":"7"},["8","9"],[10.5,11]]})"));
  EXPECT_EQ(path, (std::vector<Point>{{1, 2}, {3, 4}, {7, 0}, {10.5, 11}}));
  EXPECT_TRUE(DragPath(Json::parse(R"({"path":{"x":1}})")).empty());
}

TEST(InputKeysTest, Tables) {
  struct Case {
    const char* name;
    std::optional<uint16_t> code;
  } cases[] = {
      {"RETURN", 36},
      {"ENTER", 36},
      {"BACKSPACE", 51},
      {"ARROWUP", 126},
      {"PAGEDOWN", 121},
      {"A", 0},
      {"S", 1},
      {"Z", 6},
      {"Q", 12},
      {"1", 18},
      {"0", 29},
      {"O", 31},
      {"P", 35},
      {"L", 37},
      {"M", 46},
      {"`", 50},
      {"\\", 42},
      {"a", std::nullopt},
      {"F1", std::nullopt},
      {"CTRL", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyCodeFor(c.name), c.code) << c.name;
  // Every key that has a code also has a keysym, so no key is silently lost on X.
  for (char ch = 0x21; ch < 0x7f; ++ch) {
    if (auto code = KeyCodeFor(std::string(1, ch))) {
      EXPECT_NE(KeysymForKeyCode(*code), 0u) << ch;
    }
  }
  EXPECT_EQ(KeysymForCharacter(U'\n'), KeysymForCharacter(U'\r'));
  EXPECT_EQ(KeysymForCharacter(U'é'), 0xe9u);
  EXPECT_EQ(KeysymForCharacter(U'😀'), 0x101f600u);
}

TEST(InputPrimitivesTest, Sequences) {
  const uint64_t ctrl = kFlagControl;
  const uint64_t cmd_shift = kFlagCommand | kFlagShift;
  using enum EventType;
  struct Case {
    const char* name;
    std::function<void(EventSink&)> run;
    std::vector<InputEvent> want;
  } cases[] = {
      {"ctrl+c",
       [](EventSink& s) {
         Keypress(s, {"ctrl", "c"});
       },
       {Down(59, ctrl), Down(8, ctrl), Up(8, ctrl), Up(59)}},
      {"CMD SHIFT 4 releases SHIFT first",
       [](EventSink& s) {
         Keypress(s, {"CMD", "SHIFT", "4"});
       },
       {Down(55, cmd_shift), Down(56, cmd_shift), Down(21, cmd_shift), Up(21, cmd_shift), Up(56),
        Up(55)}},
      {"unknown name presses only the modifiers",
       [](EventSink& s) {
         Keypress(s, {"shift", "nosuchkey"});
       },
       {Down(56, kFlagShift), Up(56)}},
      {"a flag counts once",
       [](EventSink& s) {
         Keypress(s, {"ctrl", "control", "a"});
       },
       {Down(59, ctrl), Down(59, ctrl), Down(0, ctrl), Up(0, ctrl), Up(59), Up(59)}},
      {"untrimmed names stay unknown",
       [](EventSink& s) {
         Keypress(s, {" cmd ", "c"});
       },
       {Down(8), Up(8)}},
      {"trimmed names",
       [](EventSink& s) {
         Keypress(s, {" cmd ", " c"}, true);
       },
       {Down(55, kFlagCommand), Down(8, kFlagCommand), Up(8, kFlagCommand), Up(55)}},
      {"withModifierKeys uses flags none",
       [](EventSink& s) {
         WithModifierKeys(s, {"alt", "x", "cmd"}, [&] { MoveMouse(s, {1, 2}); });
       },
       {Down(58), Down(55), Mouse(kMouseMoved, 1, 2), Up(55), Up(58)}},
      {"double click",
       [](EventSink& s) {
         Click(s, {3, 4}, MouseButton::kLeft, 2);
       },
       {Mouse(kMouseMoved, 3, 4), Mouse(kLeftMouseDown, 3, 4, MouseButton::kLeft, 2),
        Mouse(kLeftMouseUp, 3, 4, MouseButton::kLeft, 2),
        Mouse(kLeftMouseDown, 3, 4, MouseButton::kLeft, 2),
        Mouse(kLeftMouseUp, 3, 4, MouseButton::kLeft, 2)}},
      {"right click",
       [](EventSink& s) {
         Click(s, {5, 6}, MouseButton::kRight, 1);
       },
       {Mouse(kMouseMoved, 5, 6), Mouse(kRightMouseDown, 5, 6, MouseButton::kRight, 1),
        Mouse(kRightMouseUp, 5, 6, MouseButton::kRight, 1)}},
      {"click count 0 posts one pair with state 0",
       [](EventSink& s) {
         Click(s, {1, 1}, MouseButton::kCenter, 0);
       },
       {Mouse(kMouseMoved, 1, 1), Mouse(kOtherMouseDown, 1, 1, MouseButton::kCenter),
        Mouse(kOtherMouseUp, 1, 1, MouseButton::kCenter)}},
      {"drag",
       [](EventSink& s) {
         Drag(s, {{1, 1}, {2, 2}, {3, 3}});
       },
       {Mouse(kMouseMoved, 1, 1), Mouse(kLeftMouseDown, 1, 1), Mouse(kLeftMouseDragged, 2, 2),
        Mouse(kLeftMouseDragged, 3, 3), Mouse(kLeftMouseUp, 3, 3)}},
      {"drag of one point",
       [](EventSink& s) {
         Drag(s, {{4, 4}});
       },
       {Mouse(kMouseMoved, 4, 4), Mouse(kLeftMouseDown, 4, 4), Mouse(kLeftMouseUp, 4, 4)}},
      {"empty drag", [](EventSink& s) { Drag(s, {}); }, {}},
      {"type",
       [](EventSink& s) { TypeText(s, "é€😀"); },
       {Key(kKeyDown, 0, 0, U'é'), Key(kKeyUp, 0, 0, U'é'), Key(kKeyDown, 0, 0, U'€'),
        Key(kKeyUp, 0, 0, U'€'), Key(kKeyDown, 0, 0, U'😀'), Key(kKeyUp, 0, 0, U'😀')}},
      {"invalid UTF-8 types U+FFFD",
       [](EventSink& s) { TypeText(s, "\xff"); },
       {Key(kKeyDown, 0, 0, 0xfffd), Key(kKeyUp, 0, 0, 0xfffd)}},
      {"empty text", [](EventSink& s) { TypeText(s, ""); }, {}},
      {"scroll 300 down", [](EventSink& s) { Scroll(s, 0, 300); }, {Wheel(-30, 0)}},
      {"scroll halves away from zero", [](EventSink& s) { Scroll(s, 25, -25); }, {Wheel(3, -3)}},
      {"non-finite scroll counts as 0",
       [](EventSink& s) { Scroll(s, std::nan(""), std::numeric_limits<double>::infinity()); },
       {Wheel(0, 0)}},
      {"huge scroll clamps",
       [](EventSink& s) { Scroll(s, 1e300, -1e300); },
       {Wheel(std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min())}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    c.run(sink);
    ExpectEvents(sink.events, c.want);
  }
}

TEST(InputActionsTest, Parse) {
  std::vector<std::string> logged;
  auto log = [&](std::string_view line) { logged.emplace_back(line); };
  struct Case {
    const char* json;
    std::optional<ComputerAction> want;
  } cases[] = {
      {R"({"type":"click","x":1,"y":"2","button":"Right","keys":["cmd"]})",
       action::Click{1, 2, MouseButton::kRight, {"cmd"}}},
      {R"({"type":"double_click","x":3})", action::DoubleClick{3, 0, MouseButton::kLeft, {}}},
      {R"({"type":"drag","path":[[1,2],{"x":3,"y":4}],"keys":"shift"})",
       action::Drag{{{1, 2}, {3, 4}}, {"shift"}}},
      {R"({"type":"move","x":5,"y":6})", action::Move{5, 6, {}}},
      {R"({"type":"scroll","x":1,"y":2,"scrollX":3,"scrollY":"-4"})",
       action::Scroll{1, 2, 3, -4, {}}},
      {R"({"type":"type","text":5})", action::Type{""}},
      {R"({"type":"keypress","key":"Return"})", action::Keypress{{"Return"}}},
      {R"({"type":"keypress","keys":["a"],"key":"b"})", action::Keypress{{"a"}}},
      {R"({"type":"wait"})", action::Wait{}},
      {R"({"type":"screenshot"})", action::Screenshot{}},
      {R"({"type":7})", std::nullopt},
      {R"({"type":"zoom"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseComputerAction(Json::parse(c.json), log), c.want) << c.json;
  }
  EXPECT_EQ(logged,
            std::vector<std::string>{"Ignoring unsupported OpenAI Computer Use action: zoom"});

  // "key": "Return" alone presses the return key.
  auto keypress = ParseComputerAction(Json::parse(R"({"type":"keypress","key":"Return"})"), log);
  RecordingSink sink;
  Keypress(sink, std::get<action::Keypress>(*keypress).keys);
  ExpectEvents(sink.events, {Down(36), Up(36)});
}

}  // namespace
}  // namespace velbrook::screenshare::input
