#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "screenshare/desktop/display.h"
#include "screenshare/desktop/input/primitives.h"
#include "screenshare/desktop/input/testing/stub_client.h"
#include "screenshare/desktop/input/xtest_sink.h"
#include "screenshare/desktop/testing/x_server.h"

namespace velbrook::screenshare::input {
namespace {

// Whether want appears in lines in order, each entry a substring of its own line.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t w = 0;
  for (const auto& line : lines) {
    if (w < want.size() && line.find(want[w]) != std::string::npos) ++w;
  }
  return w == want.size();
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(XTestSinkTest, PrimitivesReachAnXClient) {
  desktop::testing::PrivateXServer server;
  ASSERT_FALSE(server.display().empty());
  desktop::XDisplay display(server.display());
  testing::StubClient client(server.display(), "Input", "InputStub");
  ASSERT_TRUE(client.ok());
  XTestSink sink(display);

  struct Case {
    const char* name;
    std::function<void(EventSink&)> run;
    std::vector<std::string> want;
  } cases[] = {
      {"right click at its pixel",
       [](EventSink& s) {
         Click(s, {100, 200}, MouseButton::kRight, 1);
       },
       {"motion x=100 y=200", "button_press button=3 x=100 y=200", "button_release button=3"}},
      {"ctrl+c as c with ControlMask",
       [](EventSink& s) {
         Keypress(s, {"ctrl", "c"});
       },
       {"key_press keysym=0xffe3", "key_press keysym=0x63 state=0x4", "key_release keysym=0x63",
        "key_release keysym=0xffe3"}},
      {"characters through their keysyms",
       [](EventSink& s) { TypeText(s, "é€😀A\n"); },
       {"key_press keysym=0xe9 ", "key_press keysym=0x10020ac ", "key_press keysym=0x101f600 ",
        "key_press keysym=0x41 ", "key_press keysym=0xff0d "}},
      {"more characters than spare keys",
       [](EventSink& s) { TypeText(s, "aβγδεζ"); },
       {"key_press keysym=0x61 ", "key_press keysym=0x10003b2 ", "key_press keysym=0x10003b3 ",
        "key_press keysym=0x10003b4 ", "key_press keysym=0x10003b5 ",
        "key_press keysym=0x10003b6 "}},
      {"drag",
       [](EventSink& s) {
         Drag(s, {{10, 10}, {50, 60}, {70, 80}});
       },
       {"button_press button=1 x=10 y=10", "motion x=50 y=60 state=0x100",
        "motion x=70 y=80 state=0x100", "button_release button=1 x=70 y=80"}},
      {"wheel down", [](EventSink& s) { Scroll(s, 0, 10); }, {"button_press button=5"}},
      {"wheel left, two clicks",
       [](EventSink& s) { PostScrollWheel(s, 0, 25); },
       {"button_press button=6", "button_press button=6"}},
  };
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(sink);
    // A move to a fresh place ends the case's lines.
    ++marker;
    MoveMouse(sink, {1, static_cast<double>(marker)});
    auto lines = client.LinesUntil("motion x=1 y=" + std::to_string(marker) + " ");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(InOrder(lines, c.want)) << Joined(lines);
  }
}

TEST(XTestSinkTest, WithoutADisplayEventsAreSkipped) {
  desktop::XDisplay display{std::string()};
  XTestSink sink(display);
  Click(sink, {1, 1}, MouseButton::kLeft, 1);
  TypeText(sink, "x");
}

}  // namespace
}  // namespace velbrook::screenshare::input
