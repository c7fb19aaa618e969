#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "screenshare/desktop/control/executor.h"
#include "screenshare/desktop/control/testing/fake_desktop.h"
#include "screenshare/desktop/control/x_platform.h"
#include "screenshare/desktop/input/primitives.h"
#include "screenshare/desktop/input/testing/stub_client.h"
#include "screenshare/desktop/testing/x_server.h"

namespace velbrook::screenshare::control {
namespace {

using base::Json;
using input::EventType;
using input::InputEvent;
using testing::FakeDesktop;

InputEvent Moved(double x, double y) {
  InputEvent e;
  e.type = EventType::kMouseMoved;
  e.location = {x, y};
  return e;
}

// A move to (1, 2) and one wheel event.
std::function<void(input::EventSink&)> ScrollAt12(int32_t vertical, int32_t horizontal) {
  return [=](input::EventSink& s) {
    s.Post(Moved(1, 2));
    input::PostScrollWheel(s, vertical, horizontal);
  };
}

TEST(DesktopControlExecutorTest, Actions) {
  struct Case {
    const char* action;
    bool trusted;
    std::string error;  // the description; empty for success
    std::function<void(input::EventSink&)> want = [](input::EventSink&) {};
  } cases[] = {
      {R"({})", false, "Invalid desktop-control action: missing type"},
      {R"({"type":5})", true, "Invalid desktop-control action: missing type"},
      {R"({"type":"zoom"})", false,
       "Accessibility permission is required before the companion can click or type. Grant it in "
       "System Settings > Privacy & Security > Accessibility, then retry."},
      {R"({"type":"zoom"})", true, "Invalid desktop-control action: unsupported type zoom"},
      {R"({"type":"left_click","x":3})", true,
       "Invalid desktop-control action: missing x/y coordinates"},
      {R"({"type":"left_click","x":3,"y":"4 "})", true,
       "Invalid desktop-control action: missing x/y coordinates"},
      {R"({"type":"type"})", true, "Invalid desktop-control action: type requires text"},
      {R"({"type":"type","text":1})", true, "Invalid desktop-control action: type requires text"},
      {R"({"type":"key"})", true, "Invalid desktop-control action: key requires combo"},
      {R"({"type":"key","combo":""})", true, "Invalid desktop-control action: key requires combo"},
      // Before any screenshot coordinates are points.
      {R"({"type":"left_click","x":100,"y":"50.5"})", true, "",
       [](input::EventSink& s) {
         input::Click(s, {100, 50.5}, input::MouseButton::kLeft, 1);
       }},
      {R"({"type":"double_click","x":1,"y":2})", true, "",
       [](input::EventSink& s) {
         input::Click(s, {1, 2}, input::MouseButton::kLeft, 2);
       }},
      {R"({"type":"right_click","x":1,"y":2})", true, "",
       [](input::EventSink& s) {
         input::Click(s, {1, 2}, input::MouseButton::kRight, 1);
       }},
      {R"({"type":"mouse_move","x":1,"y":2})", true, "",
       [](input::EventSink& s) {
         input::MoveMouse(s, {1, 2});
       }},
      {R"({"type":"type","text":"hi"})", true, "",
       [](input::EventSink& s) { input::TypeText(s, "hi"); }},
      {R"({"type":"key","combo":"cmd + c"})", true, "",
       [](input::EventSink& s) {
         input::Keypress(s, {"cmd", "c"});
       }},
      {R"({"type":"key","combo":"+"})", true, ""},
      {R"({"type":"scroll","x":1,"y":2})", true, "", ScrollAt12(-12, 0)},
      {R"({"type":"scroll","x":1,"y":2,"amount":5,"direction":"up"})", true, "", ScrollAt12(20, 0)},
      {R"({"type":"scroll","x":1,"y":2,"amount":0})", true, "", ScrollAt12(-4, 0)},
      {R"({"type":"scroll","x":1,"y":2,"amount":5,"direction":"Up"})", true, "",
       ScrollAt12(-20, 0)},
      {R"({"type":"scroll","x":1,"y":2,"amount":2.5,"direction":"right"})", true, "",
       ScrollAt12(0, -12)},
      {R"({"type":"scroll","x":1,"y":2,"amount":1e300,"direction":"left"})", true, "",
       ScrollAt12(0, 12)},
      {R"({"type":"scroll","x":1,"y":2,"amount":9223372036854775807})", true, "",
       ScrollAt12(std::numeric_limits<int32_t>::min(), 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    FakeDesktop desktop;
    desktop.trusted = c.trusted;
    DesktopControlExecutor executor(desktop);
    base::Error err = executor.Perform(Json::parse(c.action));
    EXPECT_EQ(err ? err.message() : "", c.error);
    input::RecordingSink want;
    c.want(want);
    EXPECT_EQ(desktop.sink.events, want.events);
    EXPECT_EQ(desktop.prompts, c.trusted ? 0 : (std::string(c.action) == "{}" ? 0 : 1));
  }
}

TEST(DesktopControlExecutorTest, ScreenshotSpaceAndCursor) {
  FakeDesktop desktop;
  desktop.displays = {{9, 100, 0, 1512, 982}};
  DesktopControlExecutor executor(desktop);

  // Points before any screenshot; halves away from zero.
  struct CursorCase {
    std::optional<input::Point> pointer;
    int64_t x, y;
  } before[] = {{input::Point{110.5, 20.4}, 11, 20},
                {input::Point{99.5, -0.5}, -1, -1},
                {std::nullopt, 756, 491}};
  for (const auto& c : before) {
    desktop.pointer = c.pointer;
    auto pos = executor.cursorPosition();
    EXPECT_EQ(pos.x, c.x);
    EXPECT_EQ(pos.y, c.y);
  }

  auto shot = executor.CaptureScreenshot();
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_EQ(shot->width, 1372);
  EXPECT_EQ(shot->height, 891);
  EXPECT_EQ(executor.lastScreenshotSize().width, 1372);

  for (const char* action :
       {R"({"type":"mouse_move","x":686,"y":0})", R"({"type":"mouse_move","x":"686","y":0})"}) {
    desktop.sink.events.clear();
    ASSERT_FALSE(executor.Perform(Json::parse(action)));
    EXPECT_EQ(desktop.sink.events, std::vector<InputEvent>{Moved(100 + 756, 0)}) << action;
  }
  desktop.pointer = input::Point{100 + 756, 491};
  auto pos = executor.cursorPosition();
  EXPECT_EQ(pos.x, 686);
  EXPECT_EQ(pos.y, 446);  // 445.5

  // A display gone: no area to map onto.
  desktop.displays = {{9, 0, 0, 0, 0}};
  pos = executor.cursorPosition();
  EXPECT_EQ(pos.x, 0);
  EXPECT_EQ(pos.y, 0);
  desktop.displays = {};
  EXPECT_EQ(executor.CaptureScreenshot().error(), kScreenshotFailed);
  EXPECT_EQ(executor.lastScreenshotSize().width, 1372);
}

TEST(DesktopControlExecutorTest, OpenApplication) {
  struct Case {
    const char* name;
    std::function<bool(int)> running;
    base::Result<int> opener;
    std::string error;
    int opener_runs, looks, pauses;
  } cases[] = {
      {"running: activated, no opener", [](int) { return true; }, 0, "", 0, 1, 0},
      {"opener fails", [](int) { return false; }, 1,
       "No application named \"Nope\" could be opened.", 1, 1, 0},
      {"opener cannot start", [](int) { return false; }, base::Error::New("exec: no such file"),
       "exec: no such file", 1, 1, 0},
      {"found on the third look", [](int look) { return look == 4; }, 0, "", 1, 4, 2},
      {"never found: no error after 20 looks", [](int) { return false; }, 0, "", 1, 21, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDesktop desktop;
    desktop.running = c.running;
    desktop.opener_result = c.opener;
    DesktopControlExecutor executor(desktop);
    base::Error err = executor.OpenApplication("Nope");
    EXPECT_EQ(err ? err.message() : "", c.error);
    EXPECT_EQ(desktop.opener_runs, c.opener_runs);
    EXPECT_EQ(desktop.looks, c.looks);
    EXPECT_EQ(desktop.pauses, c.pauses);
  }
}

// The PNG's size and its RGB pixels.
desktop::Image DecodePng(const std::string& base64) {
  auto bytes = base::Base64Decode(base64);
  desktop::Image out;
  if (!bytes.ok()) return out;
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes->data(), bytes->size())) return out;
  png.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, out.rgb.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(png.width);
  out.height = static_cast<int>(png.height);
  return out;
}

const uint8_t* PixelAt(const desktop::Image& img, int x, int y) {
  return &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
}

// A red square of 40 pixels centred on (cx, cy), drawn by a window of the test's own.
Window DrawMarker(Display* d, int cx, int cy) {
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0xff0000;
  Window w = XCreateWindow(d, DefaultRootWindow(d), cx - 20, cy - 20, 40, 40, 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(d, w);
  XSync(d, False);
  return w;
}

TEST(DesktopControlExecutorXTest, ScaledScreenshotWithMarker) {
  desktop::testing::PrivateXServer server;
  ASSERT_FALSE(server.display().empty());
  // Held open first: the server resets when its last client leaves.
  Display* test = XOpenDisplay(server.display().c_str());
  ASSERT_NE(test, nullptr);
  server.Run("xsetroot", {"-solid", "white"});
  DrawMarker(test, 400, 300);  // away from the pointer, which starts in the middle

  desktop::XDisplay display(server.display());
  XDesktopPlatform platform(display, /*scale=*/2);
  DesktopControlExecutor executor(platform);
  auto shot = executor.CaptureScreenshot();
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_EQ(shot->width, 1372);
  EXPECT_EQ(shot->height, 891);
  desktop::Image img = DecodePng(shot->base64_png);
  ASSERT_EQ(img.width, 1372);
  ASSERT_EQ(img.height, 891);
  const uint8_t* marker = PixelAt(img, 363, 272);  // 400 × 1372 / 1512, 300 × 891 / 982
  EXPECT_GT(marker[0], 200);
  EXPECT_LT(marker[1], 50);
  const uint8_t* away = PixelAt(img, 363 + 40, 272);
  EXPECT_GT(away[1], 200);
  XCloseDisplay(test);
}

TEST(DesktopControlExecutorXTest, FullSizeScreenshotShowsThePointer) {
  desktop::testing::PrivateXServer server({"-screen", "0", "1280x800x24"});
  ASSERT_FALSE(server.display().empty());
  desktop::XDisplay display(server.display());
  ASSERT_TRUE(display.available());
  server.Run("xsetroot", {"-solid", "white"});
  XDesktopPlatform platform(display);
  input::MoveMouse(platform.Events(), {200, 300});
  DesktopControlExecutor executor(platform);
  auto shot = executor.CaptureScreenshot();
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_EQ(shot->width, 1280);
  EXPECT_EQ(shot->height, 800);
  desktop::Image img = DecodePng(shot->base64_png);
  ASSERT_EQ(img.width, 1280);
  // Some pixel within the cursor's reach around the pointer is not white.
  bool drawn = false;
  for (int y = 300 - 16; y < 300 + 16 && !drawn; ++y) {
    for (int x = 200 - 16; x < 200 + 16 && !drawn; ++x) drawn = PixelAt(img, x, y)[0] < 128;
  }
  EXPECT_TRUE(drawn);
  EXPECT_GT(PixelAt(img, 600, 600)[0], 250);

  // The pointer, in the screenshot's space.
  auto pos = executor.cursorPosition();
  EXPECT_EQ(pos.x, 200);
  EXPECT_EQ(pos.y, 300);
}

TEST(DesktopControlExecutorXTest, Applications) {
  desktop::testing::PrivateXServer server;
  ASSERT_FALSE(server.display().empty());
  input::testing::StubClient client(server.display(), "Stub Window", "StubApp");
  ASSERT_TRUE(client.ok());
  Display* test = XOpenDisplay(server.display().c_str());
  ASSERT_NE(test, nullptr);
  // Focus somewhere else first.
  XSetInputFocus(test, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(test, False);

  desktop::XDisplay display(server.display());
  {
    // A running application is activated; the opener would fail if it ran.
    XDesktopPlatform platform(display, 1, "/nonexistent/opener");
    DesktopControlExecutor executor(platform);
    EXPECT_FALSE(executor.OpenApplication("stubapp"));
    // The activation went out on the executor's own connection: the server may take it
    // after this connection's first look.
    Window focus = 0;
    int revert = 0;
    for (int i = 0; i < 200; ++i) {
      XGetInputFocus(test, &focus, &revert);
      if (focus != PointerRoot && focus != None) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_NE(focus, static_cast<Window>(PointerRoot)) << "the application was not focused";
    ASSERT_NE(focus, static_cast<Window>(None));
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(test, focus, &hint));
    EXPECT_STREQ(hint.res_class, "StubApp");
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  {
    XDesktopPlatform platform(display, 1, "false");
    DesktopControlExecutor executor(platform);
    base::Error err = executor.OpenApplication("Nope");
    EXPECT_TRUE(base::Is(err, kAppNotFound));
    EXPECT_EQ(err.message(), "No application named \"Nope\" could be opened.");
  }
  XCloseDisplay(test);
}

}  // namespace
}  // namespace velbrook::screenshare::control
