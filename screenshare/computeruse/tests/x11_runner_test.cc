// The companion's runners on a private X server: settings from the environment, the whole
// display in the screenshot and the click on the server.
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/testing/scoped_env.h"
#include "screenshare/computeruse/testing/mock_responses.h"
#include "screenshare/computeruse/x11_runner.h"
#include "screenshare/desktop/testing/x_server.h"

namespace velbrook::computeruse {
namespace {

using base::Json;
using base::testing::ScopedEnv;
using testing::MockResponses;

TEST(X11RunnerTest, ARunOnThePrivateDisplay) {
  desktop::testing::PrivateXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  desktop::XDisplay display(x.display());
  ASSERT_TRUE(display.available());
  MockResponses server;
  const std::string home = ::testing::TempDir();
  ScopedEnv key("OPENAI_API_KEY", " sk-x ");
  ScopedEnv base_url("VELBROOK_OPENAI_BASE_URL", server.baseURL().c_str());

  server.PushJson(Json{
      {"id", "r1"},
      {"output",
       Json::array(
           {Json{{"type", "computer_call"},
                 {"call_id", "c1"},
                 {"actions", Json::array({Json{{"type", "click"}, {"x", 40}, {"y", 30}}})}}})}});
  server.PushJson(Json{{"id", "r2"}, {"output", Json::array()}});
  std::vector<std::string> logs;
  auto make = X11Runners(display, home, [&](std::string_view l) { logs.emplace_back(l); });
  auto runner = make("m", 3, nullptr, [] { return true; });
  ASSERT_TRUE(runner.ok()) << runner.error();
  ASSERT_FALSE((*runner)->run(base::Context::Background(), "click"));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(http::Find(reqs[0].headers, "Authorization"), "Bearer sk-x");
  EXPECT_EQ(testing::PNGSize(testing::ScreenshotOf(testing::BodyJson(reqs[1]))),
            std::make_pair(1512, 982));
  int px = -1, py = -1;
  display.With([&](::Display* d) {
    ::Window root, child;
    int wx, wy;
    unsigned mask;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &px, &py, &wx, &wy, &mask);
  });
  EXPECT_EQ(px, 40);
  EXPECT_EQ(py, 30);
  EXPECT_EQ(logs, (std::vector<std::string>{"OpenAI Computer Use step 1: executing 1 action(s).",
                                            "OpenAI Computer Use finished.", ""}));
}

TEST(X11RunnerTest, SettingsThatRefuseARunner) {
  desktop::XDisplay display(std::string(""));
  const std::string home = ::testing::TempDir() + "/no-such-home";
  {
    ScopedEnv key("OPENAI_API_KEY", nullptr);
    auto r = X11Runners(display, home, nullptr)("m", 1, nullptr, [] { return true; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kMissingAPIKey);
  }
  {
    ScopedEnv key("OPENAI_API_KEY", "sk");
    ScopedEnv base_url("VELBROOK_OPENAI_BASE_URL", "http://api.example");
    auto r = X11Runners(display, home, nullptr)("m", 1, nullptr, [] { return true; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "computer use: the API base address must be https");
  }
}

}  // namespace
}  // namespace velbrook::computeruse
