// The /computer-use/* routes of a running companion on a private X server, against the
// loopback room server and the Responses API stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include "base/cmdserver.h"
#include "base/fs.h"
#include "screenshare/computeruse/testing/mock_responses.h"
#include "screenshare/desktop/testing/x_server.h"
#include "screenshare/room/testing/line_process.h"
#include "screenshare/testing/companion_process.h"

namespace velbrook::screenshare {
namespace {

using base::Json;
using computeruse::testing::MockResponses;
using desktop::testing::PrivateXServer;
using testing::CompanionProcess;
using testing::Eventually;
using testing::TempDir;

class ComputerUseRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(tmp_ / "tokens.json") << R"({
      "tok-companion": {"room": "r1", "identity": "velbrook-companion-under-test"}})";
    ASSERT_FALSE(server_.Start(tmp_ / "tokens.json"));
    ASSERT_FALSE(x_.display().empty());
    companion_ = CompanionProcess::Start(
        {"--velbrook-log-path", log_, "--velbrook-ipc-port", "0", "--velbrook-ipc-secret", "k"},
        tmp_.path(),
        {"DISPLAY=" + x_.display(), "OPENAI_API_KEY=sk-e2e",
         "VELBROOK_OPENAI_BASE_URL=" + api_.baseURL()});
    ASSERT_TRUE(companion_);
    ASSERT_TRUE(Eventually([&] { return (port_ = testing::ListeningPort(Log())) != 0; }));
  }
  std::string Log() const { return base::ReadFile(log_).value_or(""); }
  bool Logged(const std::string& line) { return Log().find(line + "\n") != std::string::npos; }
  std::string Post(const std::string& path, const std::string& body) {
    return testing::Post(port_, path, body);
  }
  std::string Status() { return testing::Status(port_); }
  void Share() {
    const std::string body =
        R"({"roomUrl":")" + server_.url() + R"(","token":"tok-companion","identity":"me"})";
    ASSERT_EQ(Post("/screen-share/start", body),
              base::CommandReplyBytes(200, R"({"ok":true,"state":"sharing"})"));
  }

  TempDir tmp_;
  std::string log_ = tmp_ / "companion.log";
  PrivateXServer x_;
  MockResponses api_;
  room::RoomServerProcess server_;
  std::unique_ptr<CompanionProcess> companion_;
  int port_ = 0;
};

TEST_F(ComputerUseRoutes, RefusalsAndTheirStates) {
  struct Case {
    std::string path;
    std::string body;
    std::string before;  // the state set first by a start refused for its body, or ""
    int status;
    std::string reply_prefix;
    std::string state;
  };
  const std::string start = "/computer-use/start";
  const Case cases[] = {
      {start, "", "", 400, "Invalid computer-use start payload: ", "error"},
      {start, R"({"model":"m"})", "", 400, "Invalid computer-use start payload: ", "error"},
      {start, R"({"instructions":"x","maxSteps":1.5})", "", 400,
       "Invalid computer-use start payload: ", "error"},
      {start, R"({"instructions":"x"})", "", 409,
       "Screen sharing must be active before computer use can start.", "off"},
      {"/computer-use/steer", "[", "error", 400, "Invalid computer-use steer payload: ", "error"},
      {"/computer-use/queue", R"({"instructions":3})", "error", 400,
       "Invalid computer-use queue payload: ", "error"},
      {"/computer-use/steer", R"({"instructions":"x"})", "error", 409,
       "No active computer-use run is available to steer.", "error"},
      {"/computer-use/queue", R"({"instructions":"x"})", "error", 409,
       "No active computer-use run is available to queue onto.", "error"},
      {"/computer-use/interrupt", "not json at all", "", 409,
       "No active computer-use run is available to interrupt.", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    if (!c.before.empty()) Post(start, "");  // leaves "error"
    std::string reply = Post(c.path, c.body);
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << reply;
    EXPECT_NE(reply.find(R"("error":")" + c.reply_prefix), std::string::npos) << reply;
    EXPECT_EQ(Status(), c.state);
  }
  EXPECT_TRUE(Logged("[livekit-companion] computer-use start received model=default maxSteps=30"));
  EXPECT_TRUE(
      Logged("[livekit-companion] computer-use interrupt failed error=No active "
             "computer-use run is available to interrupt."));
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(ComputerUseRoutes, ARunClicksFinishesAndEndsTheShare) {
  Share();
  api_.PushJson(
      Json{{"id", "r1"},
           {"output",
            Json::array({Json{
                {"type", "computer_call"},
                {"call_id", "c1"},
                {"actions", Json::array({Json{{"type", "click"}, {"x", 12}, {"y", 34}}})}}})}},
      /*hold=*/true);
  api_.PushJson(Json{
      {"id", "r2"},
      {"output", Json::array({Json{{"type", "message"},
                                   {"content", Json::array({Json{{"type", "output_text"},
                                                                 {"text", "Clicked it."}}})}}})}});
  EXPECT_EQ(Post("/computer-use/start", R"({"instructions":"Click.","model":"m1","maxSteps":4})"),
            base::CommandReplyBytes(200, R"({"ok":true,"state":"controlling"})"));
  EXPECT_TRUE(Logged("[livekit-companion] computer-use start received model=m1 maxSteps=4"));
  ASSERT_TRUE(api_.WaitForRequests(1, std::chrono::seconds(10)));

  // A second start while running: refused, and the state goes back to "sharing".
  std::string again = Post("/computer-use/start", R"({"instructions":"Again."})");
  EXPECT_EQ(
      again,
      base::CommandReplyBytes(
          409, R"({"ok":false,"state":"sharing","error":"Computer use is already running."})"));
  EXPECT_EQ(Post("/computer-use/steer", R"({"instructions":" Faster. "})"),
            base::CommandReplyBytes(200, R"({"ok":true,"state":"controlling"})"));
  api_.Release();

  ASSERT_TRUE(Eventually([&] { return Status() == "off"; })) << Log();
  EXPECT_TRUE(Logged("[livekit-companion] computer-use starting model=m1 maxSteps=4"));
  EXPECT_TRUE(Logged("OpenAI Computer Use step 1: executing 1 action(s)."));
  EXPECT_TRUE(Logged("OpenAI Computer Use finished."));
  EXPECT_TRUE(Logged("Clicked it."));
  EXPECT_TRUE(Logged("[livekit-companion] computer-use completed"));
  auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(http::Find(reqs[0].headers, "Authorization"), "Bearer sk-e2e");
  const Json follow = computeruse::testing::BodyJson(reqs[1]);
  EXPECT_EQ(follow["input"][1]["content"][0]["text"],
            "Steering update for the active computer-use run:\nFaster.");
  EXPECT_EQ(computeruse::testing::PNGSize(computeruse::testing::ScreenshotOf(follow)),
            std::make_pair(1512, 982));
  EXPECT_EQ(Log().find("sk-e2e"), std::string::npos);  // the key is never logged
}

TEST_F(ComputerUseRoutes, InterruptEndsTheRunAndTheShare) {
  Share();
  api_.PushJson(Json{{"id", "r1"}, {"output", Json::array()}}, /*hold=*/true);
  ASSERT_EQ(Post("/computer-use/start", R"({"instructions":"Wait."})"),
            base::CommandReplyBytes(200, R"({"ok":true,"state":"controlling"})"));
  ASSERT_TRUE(api_.WaitForRequests(1, std::chrono::seconds(10)));
  EXPECT_EQ(Post("/computer-use/interrupt", ""),
            base::CommandReplyBytes(200, R"({"ok":true,"state":"off"})"));
  ASSERT_TRUE(Eventually([&] { return Logged("[livekit-companion] computer-use cancelled"); }))
      << Log();
  EXPECT_TRUE(Logged("[livekit-companion] computer-use interrupted"));
  EXPECT_EQ(Status(), "off");
}

TEST_F(ComputerUseRoutes, TheRoomsInterruptMessageEndsARun) {
  Share();
  api_.PushJson(Json{{"id", "r1"}, {"output", Json::array()}}, /*hold=*/true);
  ASSERT_EQ(Post("/computer-use/start", R"({"instructions":"Wait."})"),
            base::CommandReplyBytes(200, R"({"ok":true,"state":"controlling"})"));
  ASSERT_TRUE(api_.WaitForRequests(1, std::chrono::seconds(10)));
  ASSERT_FALSE(server_.Control({{"cmd", "data"},
                                {"room", "r1"},
                                {"payload", R"({"type":"velbrook.computer_use.interrupt"})"}}));
  ASSERT_TRUE(Eventually([&] { return Logged("[livekit-companion] computer-use cancelled"); }))
      << Log();
  EXPECT_TRUE(Logged("[livekit-companion] control abort received from LiveKit data message"));
  EXPECT_TRUE(Logged("[livekit-companion] computer-use interrupted"));
  ASSERT_TRUE(Eventually([&] { return Status() == "off"; })) << Log();
}

}  // namespace
}  // namespace velbrook::screenshare
