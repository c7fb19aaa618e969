// The runner against the Responses API stand-in on loopback, with a recording sink and a
// fake display (its pixel size differs from its size in points), and once with a real
// capture of a private X server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/task.h"
#include "screenshare/computeruse/runner.h"
#include "screenshare/computeruse/screenshot.h"
#include "screenshare/computeruse/testing/mock_responses.h"
#include "screenshare/desktop/testing/x_server.h"

namespace velbrook::computeruse {
namespace {

using base::Json;
using screenshare::input::EventType;
using screenshare::input::Point;
using testing::BodyJson;
using testing::MockResponses;
using testing::PNGSize;
using testing::ScreenshotOf;

constexpr auto kWait = std::chrono::seconds(10);

// 1500×1000 pixels shown as 750×500 points at (10, 20).
desktop::Monitor FakeDisplay() {
  desktop::Monitor m;
  m.id = 7;
  m.bounds = {10, 20, 750, 500};
  m.pixelWidth = 1500;
  m.pixelHeight = 1000;
  return m;
}

Json Reply(const std::string& id, Json output) {
  return Json{{"id", id}, {"output", std::move(output)}};
}
Json Call(const std::string& call_id, Json actions) {
  return Json{{"type", "computer_call"}, {"call_id", call_id}, {"actions", std::move(actions)}};
}
Json Message(const std::string& text) {
  return Json{{"type", "message"},
              {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}};
}
Json Click(double x, double y) { return Json{{"type", "click"}, {"x", x}, {"y", y}}; }

// One runner over the stand-in, with its log, sink and share probe.
class Harness {
 public:
  explicit Harness(int64_t max_steps = 30) : display(FakeDisplay()) {
    config.model = "test-model";
    config.maxSteps = max_steps;
    config.display = display;
    config.baseURL = server.baseURL();
  }

  Hooks MakeHooks() {
    Hooks h;
    h.screenShareIsActive = [this] { return probe ? probe() : true; };
    h.accessibilityTrusted = [this] { return trusted; };
    h.screenshotPNG = [this]() -> base::Result<std::string> {
      if (screenshot) return screenshot();
      desktop::Image img{display.pixelWidth, display.pixelHeight, {}};
      img.rgb.assign(static_cast<size_t>(img.width) * img.height * 3, 0x40);
      return EncodePNG(img);
    };
    h.sink = std::shared_ptr<screenshare::input::EventSink>(&sink, [](auto*) {});
    h.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
    return h;
  }

  std::unique_ptr<OpenAIComputerUseRunner> Make() {
    auto r = OpenAIComputerUseRunner::Make(std::string("sk-test"), config, steering, MakeHooks());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(*r) : nullptr;
  }

  base::Error Run(const std::string& instructions = "Open the menu.",
                  base::Context ctx = base::Context::Background()) {
    auto runner = Make();
    if (!runner) return base::Errorf("no runner");
    return runner->run(ctx, instructions);
  }

  // The run on a thread of its own.
  std::future<base::Error> Start(const std::string& instructions,
                                 base::Context ctx = base::Context::Background()) {
    return std::async(std::launch::async,
                      [this, instructions, ctx] { return Run(instructions, ctx); });
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
  bool Logged(const std::string& line) {
    auto l = Logs();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  MockResponses server;
  desktop::Monitor display;
  RunnerConfig config;
  std::shared_ptr<OpenAIComputerUseSteering> steering =
      std::make_shared<OpenAIComputerUseSteering>();
  screenshare::input::RecordingSink sink;
  std::function<bool()> probe;
  std::function<base::Result<std::string>()> screenshot;
  bool trusted = true;
  std::mutex mu;
  std::vector<std::string> logs;
};

std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(RunnerTest, RequestsCarryTheirMembersHeadersAndScreenshot) {
  Harness h;
  h.server.PushJson(Reply("resp_1", Json::array({Call("call_1", Json::array({Click(100, 50)}))})));
  h.server.PushJson(Reply("resp_2", Json::array({Message("All done.")})));
  ASSERT_FALSE(h.Run("Open the menu."));

  auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/responses");
    EXPECT_EQ(http::Find(r.headers, "Authorization"), "Bearer sk-test");
    EXPECT_EQ(http::Find(r.headers, "Content-Type"), "application/json");
  }
  const Json tools = Json::array({Json{{"type", "computer"}}});
  const Json first = BodyJson(reqs[0]);
  EXPECT_EQ(Keys(first), (std::vector<std::string>{"input", "model", "tools"}));
  EXPECT_EQ(first["model"], "test-model");
  EXPECT_EQ(first["tools"], tools);
  EXPECT_EQ(first["input"],
            "Open the menu.\n\nUse the computer tool for UI interaction on the visible macOS "
            "desktop. Do not use browser automation or shell commands.");

  const Json second = BodyJson(reqs[1]);
  EXPECT_EQ(Keys(second),
            (std::vector<std::string>{"input", "model", "previous_response_id", "tools"}));
  EXPECT_EQ(second["model"], "test-model");
  EXPECT_EQ(second["tools"], tools);
  EXPECT_EQ(second["previous_response_id"], "resp_1");
  ASSERT_EQ(second["input"].size(), 1u);
  const Json& out = second["input"][0];
  EXPECT_EQ(Keys(out), (std::vector<std::string>{"call_id", "output", "type"}));
  EXPECT_EQ(out["type"], "computer_call_output");
  EXPECT_EQ(out["call_id"], "call_1");
  EXPECT_EQ(Keys(out["output"]), (std::vector<std::string>{"detail", "image_url", "type"}));
  EXPECT_EQ(out["output"]["type"], "computer_screenshot");
  EXPECT_EQ(out["output"]["detail"], "original");
  EXPECT_EQ(PNGSize(ScreenshotOf(second), nullptr), std::make_pair(1500, 1000));

  // Pixel (100, 50) is point (10 + 50, 20 + 25).
  ASSERT_FALSE(h.sink.events.empty());
  EXPECT_EQ(h.sink.events[0].type, EventType::kMouseMoved);
  EXPECT_EQ(h.sink.events[0].location, (Point{60, 45}));
  EXPECT_EQ(h.Logs(),
            (std::vector<std::string>{"OpenAI Computer Use step 1: executing 1 action(s).",
                                      "OpenAI Computer Use finished.", "All done."}));
}

TEST(RunnerTest, OnlyTheLatestNonBlankSteerReachesTheModel) {
  struct Case {
    const char* name;
    std::vector<std::string> steers;
    std::optional<std::string> delivered;
  };
  const Case cases[] = {
      {"the second replaces the first", {"Go left.", "Go right."}, "Go right."},
      {"a blank steer adds nothing", {" \n\t"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.server.PushJson(Reply("r1", Json::array({Call("c1", Json::array())})), /*hold=*/true);
    h.server.PushJson(Reply("r2", Json::array({Message("ok")})));
    auto run = h.Start("Do it.");
    ASSERT_TRUE(h.server.WaitForRequests(1, kWait));
    for (const auto& s : c.steers) h.steering->replace(s);
    h.server.Release();
    ASSERT_FALSE(run.get());
    auto reqs = h.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const Json input = BodyJson(reqs[1])["input"];
    if (!c.delivered) {
      EXPECT_EQ(input.size(), 1u);
      continue;
    }
    ASSERT_EQ(input.size(), 2u);
    const Json want = {{"role", "user"},
                       {"content", Json::array({Json{{"type", "input_text"},
                                                     {"text",
                                                      "Steering update for the active computer-use "
                                                      "run:\n" +
                                                          *c.delivered}}})}};
    EXPECT_EQ(input[1], want);
  }
}

TEST(RunnerTest, QueuedInstructionsStartNewChainsInOrderWithTheFullStepLimit) {
  Harness h(/*max_steps=*/2);
  for (const char* text : {"first", "second", "third"}) h.steering->enqueue(text);
  // Each chain: a call (step 1), then a message (step 2 finds it finished).
  for (int chain = 0; chain < 4; ++chain) {
    const std::string n = std::to_string(chain);
    h.server.PushJson(Reply("a" + n, Json::array({Call("c" + n, Json::array())})));
    h.server.PushJson(Reply("b" + n, Json::array({Message("chain " + n)})));
  }
  ASSERT_FALSE(h.Run("start"));
  auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 8u);
  const char* instructions[] = {"start", "first", "second", "third"};
  for (int chain = 0; chain < 4; ++chain) {
    SCOPED_TRACE(chain);
    const Json initial = BodyJson(reqs[2 * chain]);
    EXPECT_FALSE(initial.contains("previous_response_id"));
    EXPECT_TRUE(
        initial["input"].get<std::string>().starts_with(std::string(instructions[chain]) + "\n\n"));
    EXPECT_EQ(BodyJson(reqs[2 * chain + 1])["previous_response_id"], "a" + std::to_string(chain));
  }
  auto logs = h.Logs();
  EXPECT_EQ(
      std::count(logs.begin(), logs.end(), "OpenAI Computer Use starting queued instruction."), 3);
  EXPECT_EQ(logs.back(), "chain 3");
}

TEST(RunnerTest, ReadingReplies) {
  struct Case {
    const char* name;
    std::vector<MockResponses::Reply> replies;
    size_t requests;
    std::string error;  // the run's error message; empty for none
    std::vector<std::string> logs;
  };
  const Json message = Message("done");
  auto ok = [](const Json& j) { return MockResponses::Reply{200, base::WriteJson(j)}; };
  const Json camel = {{"type", "computer_call"}, {"callId", "cc"}, {"actions", Json::array()}};
  const Json no_actions = {{"type", "computer_call"}, {"call_id", "x"}};
  const Json several = Json::array(
      {Json{
           {"type", "message"},
           {"content", Json::array({Json{{"text", "a"}}, Json{{"text", 3}}, Json{{"text", "b"}}})}},
       Json{{"type", "message"}, {"content", Json::array({Json{{"text", ""}}})}},
       Json{{"type", "reasoning"}, {"content", Json::array({Json{{"text", "hidden"}}})}},
       Json{{"type", "message"}, {"content", "not a list"}}, Message("c")});
  const std::string invalid = "OpenAI returned a response shape the app could not parse.";
  const Case cases[] = {
      {"callId accepted",
       {ok(Reply("r1", Json::array({camel}))), ok(Reply("r2", Json::array({message})))},
       2,
       "",
       {"OpenAI Computer Use step 1: executing 0 action(s).", "OpenAI Computer Use finished.",
        "done"}},
      {"a call without actions is passed over: finished",
       {ok(Reply("r1", Json::array({no_actions, message})))},
       1,
       "",
       {"OpenAI Computer Use finished.", "done"}},
      {"unsupported actions still make a step",
       {ok(Reply("r1", Json::array({Call("c", Json::array({Json{{"type", "zoom"}}}))}))),
        ok(Reply("r2", Json::array()))},
       2,
       "",
       {"Ignoring unsupported OpenAI Computer Use action: zoom",
        "OpenAI Computer Use step 1: executing 0 action(s).", "OpenAI Computer Use finished.", ""}},
      {"message texts joined with line feeds",
       {ok(Reply("r1", several))},
       1,
       "",
       {"OpenAI Computer Use finished.", "a\nb\nc"}},
      {"status 401",
       {{401, R"({"error":"bad key"})"}},
       1,
       R"(OpenAI API error 401: {"error":"bad key"})",
       {}},
      {"a body that is not UTF-8",
       {{500, "\xff\xfe"}},
       1,
       "OpenAI API error 500: <non-UTF8 response>",
       {}},
      {"not an object", {{200, "[1,2]"}}, 1, invalid, {}},
      {"no id", {ok(Json{{"output", Json::array()}})}, 1, invalid, {}},
      {"an id that is not text", {ok(Json{{"id", 5}, {"output", Json::array()}})}, 1, invalid, {}},
      {"no output", {ok(Json{{"id", "r"}})}, 1, invalid, {}},
      {"output with a non-object",
       {ok(Json{{"id", "r"}, {"output", Json::array({1})}})},
       1,
       invalid,
       {}},
      {"a reply over 32 MiB", {{200, std::string(kMaxReplyBytes + 1, ' ')}}, 1, invalid, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& r : c.replies) h.server.Push(r);
    base::Error err = h.Run();
    EXPECT_EQ(err ? err.message() : "", c.error);
    EXPECT_EQ(h.server.requests().size(), c.requests);
    EXPECT_EQ(h.Logs(), c.logs);
  }
}

TEST(RunnerTest, SyntaxErrorsArePassedOnAndStatusErrorsAreOfTheirKind) {
  Harness h;
  h.server.Push({200, "{\"id\": "});
  base::Error err = h.Run();
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, kInvalidResponse));
  EXPECT_FALSE(base::Is(err, kAPIError));

  Harness h2;
  h2.server.Push({503, "busy"});
  EXPECT_TRUE(base::Is(h2.Run(), kAPIError));
}

TEST(RunnerTest, TheStepLimitStopsAfterTheLastScreenshot) {
  Harness h(/*max_steps=*/1);
  h.steering->enqueue("never started");
  h.server.PushJson(Reply("r1", Json::array({Call("c1", Json::array({Click(2, 2)}))})));
  h.server.PushJson(Reply("r2", Json::array({Message("never shown")})));
  ASSERT_FALSE(h.Run());
  EXPECT_EQ(h.server.requests().size(), 2u);
  EXPECT_EQ(h.Logs(),
            (std::vector<std::string>{"OpenAI Computer Use step 1: executing 1 action(s).",
                                      "OpenAI Computer Use stopped after reaching "
                                      "max_steps=1."}));
  EXPECT_EQ(h.steering->takeNextQueued(), "never started");
}

TEST(RunnerTest, MaxStepsBelowOneRunsOneStep) {
  for (int64_t limit : {0, -5}) {
    Harness h(limit);
    h.server.PushJson(Reply("r1", Json::array({Call("c1", Json::array())})));
    h.server.PushJson(Reply("r2", Json::array({Call("c2", Json::array())})));
    ASSERT_FALSE(h.Run());
    EXPECT_EQ(h.server.requests().size(), 2u);
    EXPECT_TRUE(h.Logged("OpenAI Computer Use stopped after reaching max_steps=1."));
  }
}

TEST(RunnerTest, TheShareLostMidBatchStopsBeforeTheNextAction) {
  Harness h;
  // The share ends as soon as the first click has been posted.
  h.probe = [&] { return h.sink.events.empty(); };
  h.server.PushJson(
      Reply("r1", Json::array({Call("c1", Json::array({Click(10, 10), Click(20, 20)}))})));
  base::Error err = h.Run();
  EXPECT_EQ(err, kScreenShareInactive);
  EXPECT_EQ(err.message(),
            "Computer use stopped because LiveKit screen sharing is no longer active.");
  EXPECT_EQ(h.server.requests().size(), 1u);
  ASSERT_FALSE(h.sink.events.empty());
  for (const auto& e : h.sink.events) EXPECT_EQ(e.location, (Point{15, 25}));

  // No share at the start: nothing is sent.
  Harness none;
  none.probe = [] { return false; };
  EXPECT_EQ(none.Run(), kScreenShareInactive);
  EXPECT_TRUE(none.server.requests().empty());
}

TEST(RunnerTest, ActionsUseMappedPoints) {
  Harness h;
  h.server.PushJson(Reply(
      "r1",
      Json::array({Call(
          "c1",
          Json::array({Json{{"type", "click"}},
                       Json{{"type", "scroll"}, {"x", 300}, {"y", 200}, {"scrollY", 300}}}))})));
  h.server.PushJson(Reply("r2", Json::array()));
  ASSERT_FALSE(h.Run());
  const auto& ev = h.sink.events;
  ASSERT_GE(ev.size(), 5u);
  // The click without x and y: display pixel (0, 0), the bounds' corner.
  EXPECT_EQ(ev[0].type, EventType::kMouseMoved);
  EXPECT_EQ(ev[0].location, (Point{10, 20}));
  EXPECT_EQ(ev[1].type, EventType::kLeftMouseDown);
  EXPECT_EQ(ev[1].click_state, 1);
  EXPECT_EQ(ev[2].type, EventType::kLeftMouseUp);
  // The scroll: a move to (10 + 150, 20 + 100), then wheel 1 = -30.
  EXPECT_EQ(ev[3].type, EventType::kMouseMoved);
  EXPECT_EQ(ev[3].location, (Point{160, 120}));
  EXPECT_EQ(ev[4].type, EventType::kScrollWheel);
  EXPECT_EQ(ev[4].wheel1, -30);
  EXPECT_EQ(ev[4].wheel2, 0);
}

TEST(RunnerTest, WithoutAccessibilityTheWarningIsLoggedAndTheRunGoesOn) {
  Harness h;
  h.trusted = false;
  h.server.PushJson(Reply("r1", Json::array({Message("hi")})));
  ASSERT_FALSE(h.Run());
  EXPECT_EQ(h.Logs(), (std::vector<std::string>{
                          "OpenAI Computer Use needs Accessibility permission before it can click "
                          "or type.",
                          "OpenAI Computer Use finished.", "hi"}));
}

TEST(RunnerTest, ScreenshotFailureAndMissingKey) {
  Harness h;
  h.screenshot = []() -> base::Result<std::string> { return desktop::kNoDisplay; };
  h.server.PushJson(Reply("r1", Json::array({Call("c1", Json::array())})));
  EXPECT_EQ(h.Run(), kInvalidScreenshot);
  EXPECT_EQ(h.server.requests().size(), 1u);

  for (std::optional<std::string> key :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto r = OpenAIComputerUseRunner::Make(key, h.config, nullptr, h.MakeHooks());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kMissingAPIKey);
  }
}

// Cancelling the context ends a request under way and a wait action at once.
TEST(RunnerTest, CancellationAbortsTheRequestAndTheWait) {
  {
    Harness h;
    h.server.PushJson(Reply("r1", Json::array({Message("late")})), /*hold=*/true);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = h.Start("x", ctx);
    ASSERT_TRUE(h.server.WaitForRequests(1, kWait));
    cancel();
    ASSERT_EQ(run.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(run.get(), base::kTaskCancelled);
  }
  {
    Harness h;
    std::atomic<bool> waiting = false;
    h.probe = [&] {
      waiting = true;
      return true;
    };
    h.server.PushJson(
        Reply("r1", Json::array({Call("c1", Json::array({Json{{"type", "wait"}}, Click(1, 1)}))})));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto run = h.Start("x", ctx);
    ASSERT_TRUE(h.server.WaitForRequests(1, kWait));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the 2-second wait
    cancel();
    ASSERT_EQ(run.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready);
    EXPECT_EQ(run.get(), base::kTaskCancelled);
    EXPECT_TRUE(h.sink.events.empty());
  }
}

TEST(RunnerTest, APIBaseAddress) {
  struct Case {
    const char* value;
    std::optional<std::string> want;  // none: refused
  };
  const Case cases[] = {
      {nullptr, "https://api.openai.com"},
      {"", "https://api.openai.com"},
      {"https://gateway.example/", "https://gateway.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:1", "http://localhost:1"},
      {"http://api.example", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto got = APIBaseURL(c.value);
    EXPECT_EQ(got.ok() ? std::optional<std::string>(*got) : std::nullopt, c.want);
  }
}

// A real capture: the whole private display at its pixel size, in the root's colour.
TEST(RunnerTest, ScreenshotOfAPrivateXServer) {
  desktop::testing::PrivateXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  desktop::XDisplay d(x.display());
  auto main = d.main();  // connected first, so the server keeps the colour
  ASSERT_TRUE(main);
  x.Run("xsetroot", {"-solid", "#2080c0"});
  Harness h;
  h.screenshot = [&] { return CapturePNG(d, *main); };
  h.server.PushJson(Reply("r1", Json::array({Call("c1", Json::array())})));
  h.server.PushJson(Reply("r2", Json::array()));
  ASSERT_FALSE(h.Run());
  auto reqs = h.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::vector<uint8_t> rgb;
  EXPECT_EQ(PNGSize(ScreenshotOf(BodyJson(reqs[1])), &rgb), std::make_pair(1512, 982));
  ASSERT_GE(rgb.size(), 3u);
  EXPECT_EQ((std::array<int, 3>{rgb[0], rgb[1], rgb[2]}), (std::array<int, 3>{0x20, 0x80, 0xc0}));
}

}  // namespace
}  // namespace velbrook::computeruse
