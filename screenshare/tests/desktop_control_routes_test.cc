// The desktop-control routes over real loopback HTTP, with the main loop on a thread of
// its own and the executor over a desktop that the test sets.
#include "screenshare/desktop_control_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "screenshare/desktop/control/testing/fake_desktop.h"
#include "screenshare/testing/companion_process.h"

namespace velbrook::screenshare {
namespace {

struct Routes {
  Routes() {
    DesktopControlRoutes::Hooks hooks;
    hooks.shareActive = [this] { return share.load(); };
    hooks.makeExecutor = [this] {
      ++made;
      return std::make_shared<control::DesktopControlExecutor>(desktop);
    };
    hooks.platformSupported = [this] { return supported.load(); };
    routes = std::make_shared<DesktopControlRoutes>(loop, server, std::move(hooks));
    routes->Install();
    server.StartFromCommandLine({"prog", "--velbrook-ipc-port", "0", "--velbrook-ipc-secret", "k"});
    thread = std::thread([this] { loop.Run(); });
  }
  ~Routes() {
    loop.Quit();
    thread.join();
  }

  // The reply's status and body.
  std::pair<int, std::string> Ask(const std::string& method, const std::string& path,
                                  const std::string& body = "") {
    std::string request = method + " " + path + " HTTP/1.1\r\nx-velbrook-companion-secret: k\r\n" +
                          "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string reply = testing::Exchange(server.port(), {request});
    int status = 0;
    if (reply.size() > 12) status = std::atoi(reply.c_str() + 9);
    size_t at = reply.find("\r\n\r\n");
    return {status, at == std::string::npos ? "" : reply.substr(at + 4)};
  }

  NoPermissions permissions;
  CompanionCommandServer server{permissions};
  base::MainLoop loop;
  control::testing::FakeDesktop desktop;
  std::atomic<bool> share{false};
  std::atomic<bool> supported{true};
  std::atomic<int> made{0};
  std::shared_ptr<DesktopControlRoutes> routes;
  std::thread thread;
};

const std::string kInactive =
    R"({"ok":false,"state":"off","error":"Screen sharing is not active. Run `velbrook-zevov desktop screen-share start` yourself now (the user watches live and can stop it), then retry. Do not ask the user to start it."})";

TEST(DesktopControlRoutesTest, RefusalsBeforeTheExecutor) {
  Routes r;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", "/desktop-control/screenshot", "", 409, kInactive},
      {"POST", "/desktop-control/action", R"({"type":"left_click","x":1,"y":1})", 409, kInactive},
      {"POST", "/desktop-control/open-app", R"({"name":"Files"})", 409, kInactive},
      {"GET", "/desktop-control/cursor", "", 409, kInactive},
      {"POST", "/desktop-control/action", "[]", 400,
       R"({"ok":false,"state":"off","error":"Invalid desktop-control action payload"})"},
      {"POST", "/desktop-control/action", "not json", 400,
       R"({"ok":false,"state":"off","error":"Invalid desktop-control action payload"})"},
      {"POST", "/desktop-control/open-app", R"({"name":""})", 400,
       R"({"ok":false,"state":"off","error":"Invalid desktop-control open-app payload"})"},
      {"POST", "/desktop-control/open-app", R"({"name":5})", 400,
       R"({"ok":false,"state":"off","error":"Invalid desktop-control open-app payload"})"},
      {"POST", "/desktop-control/open-app", R"({})", 400,
       R"({"ok":false,"state":"off","error":"Invalid desktop-control open-app payload"})"},
      {"POST", "/desktop-control/cursor", "", 404,
       R"({"ok":false,"state":"off","error":"Unknown route"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    auto [status, body] = r.Ask(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.reply);
  }
  EXPECT_EQ(r.made, 0);

  // An older system is refused before the body is looked at.
  r.supported = false;
  auto [status, body] = r.Ask("POST", "/desktop-control/action", "[]");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body,
            R"({"ok":false,"state":"off","error":"Desktop control requires macOS 14 or newer."})");
}

TEST(DesktopControlRoutesTest, WithALiveShare) {
  Routes r;
  r.share = true;
  r.server.SetState("sharing");
  r.desktop.scale = 1;
  r.desktop.displays = {{7, 0, 0, 64, 32}};
  r.desktop.pointer = input::Point{16, 8};
  r.desktop.running = [](int) { return true; };

  auto [status, body] = r.Ask("POST", "/desktop-control/action", "{}");
  EXPECT_EQ(status, 409);
  EXPECT_EQ(
      body,
      R"({"ok":false,"state":"sharing","error":"Invalid desktop-control action: missing type"})");
  std::tie(status, body) =
      r.Ask("POST", "/desktop-control/action", R"({"type":"mouse_move","x":3,"y":4})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, R"({"ok":true,"state":"sharing"})");
  std::tie(status, body) = r.Ask("GET", "/desktop-control/cursor");
  EXPECT_EQ(body, R"({"ok":true,"x":16,"y":8})");
  std::tie(status, body) = r.Ask("POST", "/desktop-control/open-app", R"({"name":"Files"})");
  EXPECT_EQ(body, R"({"ok":true,"state":"sharing"})");

  std::tie(status, body) = r.Ask("POST", "/desktop-control/screenshot");
  EXPECT_EQ(status, 200);
  auto reply = base::ParseJson(body);
  ASSERT_TRUE(reply.ok()) << body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "image", "width", "height"}));
  EXPECT_EQ((*reply)["width"], 64);
  EXPECT_EQ((*reply)["height"], 32);
  EXPECT_EQ(r.made, 1);
}

}  // namespace
}  // namespace velbrook::screenshare
