// The run control on a real main loop with real runners against the Responses stand-in;
// the share and the remote control are stand-ins that count what is asked of them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "screenshare/computeruse/control.h"
#include "screenshare/computeruse/screenshot.h"
#include "screenshare/computeruse/testing/mock_responses.h"

namespace velbrook::computeruse {
namespace {

using base::Json;
using testing::BodyJson;
using testing::MockResponses;
using namespace std::chrono_literals;

Json Reply(const std::string& id, Json output) {
  return Json{{"id", id}, {"output", std::move(output)}};
}
Json Finished() {
  return Reply("r_done", Json::array({Json{{"type", "message"}, {"content", Json::array()}}}));
}
Json CallReply() {
  return Reply(
      "r_call",
      Json::array({Json{{"type", "computer_call"}, {"call_id", "c"}, {"actions", Json::array()}}}));
}

class Fixture {
 public:
  Fixture() {
    ControlHooks hooks;
    hooks.isShareActive = [this] { return share; };
    hooks.stopShare = [this]() -> base::Task<Failure> {
      ++stops;
      share = false;
      if (stopFailure) co_return context::CompanionError(1, *stopFailure);
      co_return std::nullopt;
    };
    hooks.disableRemoteControl = [this] { ++disabled; };
    hooks.log = [this](std::string_view line) { Log(line); };
    hooks.makeRunner = [this](const std::string& model, int64_t maxSteps,
                              std::shared_ptr<OpenAIComputerUseSteering> steering,
                              std::function<bool()> probe) {
      made.emplace_back(model, maxSteps);
      RunnerConfig config;
      config.model = model;
      config.maxSteps = maxSteps;
      config.display = {1, {0, 0, 8, 8}, 8, 8};
      config.baseURL = server.baseURL();
      Hooks h;
      h.screenShareIsActive = std::move(probe);
      h.accessibilityTrusted = [] { return true; };
      h.screenshotPNG = [this]() -> base::Result<std::string> {
        if (screenshot) return screenshot();
        return EncodePNG(desktop::Image{8, 8, std::vector<uint8_t>(8 * 8 * 3, 0)});
      };
      h.sink = std::shared_ptr<screenshare::input::EventSink>(&sink, [](auto*) {});
      h.log = [this](std::string_view line) { Log(line); };
      return OpenAIComputerUseRunner::Make(apiKey, config, steering, h);
    };
    control = ComputerUseControl::Make(loop, std::move(hooks), {task, steering});
  }

  void Log(std::string_view line) {
    std::lock_guard lock(mu);
    logs.emplace_back(line);
  }
  bool Logged(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  // The position of a line in the log, or -1.
  int IndexOf(const std::string& line) {
    std::lock_guard lock(mu);
    auto it = std::find(logs.begin(), logs.end(), line);
    return it == logs.end() ? -1 : static_cast<int>(it - logs.begin());
  }

  // Runs the loop until done() holds; false after ten seconds.
  bool Pump(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      loop.Post([this] { loop.Quit(); });
      loop.Run();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  Failure Await(base::Task<Failure> task) {
    std::optional<Failure> got;
    auto wrap = [](base::Task<Failure> t, std::optional<Failure>* out) -> base::Task<> {
      *out = co_await std::move(t);
    };
    base::TaskHandle h = base::Spawn(loop, wrap(std::move(task), &got));
    EXPECT_TRUE(Pump([&] { return h.done(); }));
    return got.value_or(Failure(context::CompanionError(-1, "not done")));
  }

  Failure Start(const std::string& instructions = "Do it.",
                std::optional<std::string> model = std::nullopt,
                std::optional<int64_t> maxSteps = std::nullopt) {
    return control->start(instructions, model, maxSteps,
                          [this](std::string state) { completions.push_back(state); });
  }
  bool RunEnded() {
    return Pump([&] { return !completions.empty() && !control->active(); });
  }

  base::MainLoop loop;
  MockResponses server;
  std::optional<base::TaskHandle> task;
  std::shared_ptr<context::ComputerUseSteering> steering;
  std::shared_ptr<ComputerUseControl> control;
  bool share = true;
  int stops = 0;
  int disabled = 0;
  std::optional<std::string> stopFailure;
  std::optional<std::string> apiKey = "sk-test";
  std::function<base::Result<std::string>()> screenshot;
  screenshare::input::RecordingSink sink;
  std::vector<std::pair<std::string, int64_t>> made;
  std::vector<std::string> completions;
  std::mutex mu;
  std::vector<std::string> logs;
};

std::string Text(const Failure& f) { return f ? context::Description(*f) : ""; }
int64_t Code(const Failure& f) {
  auto* d = f ? std::get_if<context::DomainError>(&*f) : nullptr;
  EXPECT_TRUE(d == nullptr || d->domain == context::kErrorDomain);
  return d ? d->code : 0;
}

TEST(ControlTest, StartChecksInOrder) {
  Fixture f;
  f.share = false;
  Failure no_share = f.Start();
  EXPECT_EQ(Code(no_share), 2);
  EXPECT_EQ(Text(no_share), "Screen sharing must be active before computer use can start.");
  EXPECT_EQ(f.disabled, 0);

  f.share = true;
  Failure blank = f.Start(" \n\t");
  EXPECT_EQ(Code(blank), 4);
  EXPECT_EQ(Text(blank), "Computer-use instructions are required.");
  EXPECT_EQ(f.disabled, 1);  // remote control ended all the same
  EXPECT_FALSE(f.control->active());

  f.server.PushJson(Finished(), /*hold=*/true);
  ASSERT_FALSE(f.Start());
  EXPECT_EQ(f.disabled, 2);
  ASSERT_TRUE(f.Pump([&] { return f.server.requests().size() == 1; }));
  Failure again = f.Start();
  EXPECT_EQ(Code(again), 3);
  EXPECT_EQ(Text(again), "Computer use is already running.");
  EXPECT_EQ(f.disabled, 2);  // the running run's remote control is left alone
  EXPECT_TRUE(f.control->active());

  // The share check comes first, even while a run is set.
  f.share = false;
  EXPECT_EQ(Code(f.Start()), 2);
  f.share = true;
  f.server.Release();
  ASSERT_TRUE(f.RunEnded());
  EXPECT_EQ(f.completions, std::vector<std::string>{"off"});
}

TEST(ControlTest, ModelAndStepLimitDefaults) {
  struct Case {
    std::optional<std::string> model;
    std::optional<int64_t> maxSteps;
    std::string wantModel;
    int64_t wantSteps;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "gpt-5.5", 30},
      {"   ", 0, "gpt-5.5", 1},
      {" m1 \n", -5, "m1", 1},
      {"m2", 7, "m2", 7},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.server.PushJson(Finished());
    ASSERT_FALSE(f.Start("  Do it. ", c.model, c.maxSteps));
    ASSERT_TRUE(f.RunEnded());
    EXPECT_EQ(f.made, (std::vector<std::pair<std::string, int64_t>>{{c.wantModel, c.wantSteps}}));
    EXPECT_TRUE(f.Logged(
        fmt::format("computer-use starting model={} maxSteps={}", c.wantModel, c.wantSteps)));
    auto reqs = f.server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(BodyJson(reqs[0])["model"], c.wantModel);
    EXPECT_TRUE(BodyJson(reqs[0])["input"].get<std::string>().starts_with("Do it.\n\n"));
  }
}

TEST(ControlTest, SteerQueueAndInterruptErrors) {
  Fixture f;
  EXPECT_EQ(Code(f.Await(f.control->steer("x"))), 5);
  EXPECT_EQ(Text(f.Await(f.control->steer("x"))),
            "No active computer-use run is available to steer.");
  EXPECT_EQ(Text(f.Await(f.control->queue("x"))),
            "No active computer-use run is available to queue onto.");
  EXPECT_EQ(Code(f.Await(f.control->queue("x"))), 7);
  Failure none = f.Await(f.control->interrupt());
  EXPECT_EQ(Code(none), 9);
  EXPECT_EQ(Text(none), "No active computer-use run is available to interrupt.");

  f.server.PushJson(CallReply(), /*hold=*/true);
  f.server.PushJson(Finished());
  ASSERT_FALSE(f.Start());
  Failure blank_steer = f.Await(f.control->steer("  "));
  EXPECT_EQ(Code(blank_steer), 6);
  EXPECT_EQ(Text(blank_steer), "Steering instructions are required.");
  Failure blank_queue = f.Await(f.control->queue("\n"));
  EXPECT_EQ(Code(blank_queue), 8);
  EXPECT_EQ(Text(blank_queue), "Queued computer-use instructions are required.");

  // Accepted texts are trimmed and reach the runner.
  EXPECT_FALSE(f.Await(f.control->steer(" left ")));
  EXPECT_TRUE(f.Logged("computer-use steering replaced"));
  EXPECT_FALSE(f.Await(f.control->queue(" next ")));
  EXPECT_TRUE(f.Logged("computer-use instruction queued"));
  f.server.PushJson(Finished());
  f.server.Release();
  ASSERT_TRUE(f.RunEnded());
  auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(BodyJson(reqs[1])["input"][1]["content"][0]["text"],
            "Steering update for the active computer-use run:\nleft");
  EXPECT_TRUE(BodyJson(reqs[2])["input"].get<std::string>().starts_with("next\n\n"));
}

TEST(ControlTest, InterruptStopsTheShareAndTheCancelledTaskEndsAfterIt) {
  Fixture f;
  f.server.PushJson(Finished(), /*hold=*/true);
  ASSERT_FALSE(f.Start());
  ASSERT_TRUE(f.Pump([&] { return f.server.requests().size() == 1; }));
  EXPECT_FALSE(f.Await(f.control->interrupt()));
  EXPECT_FALSE(f.share);
  EXPECT_FALSE(f.control->active());
  EXPECT_FALSE(f.task);
  EXPECT_EQ(f.steering, nullptr);
  EXPECT_TRUE(f.Logged("computer-use interrupted"));
  // The request under way is cut short; the end path stops the share once more.
  ASSERT_TRUE(f.Pump([&] { return !f.completions.empty(); }));
  EXPECT_EQ(f.completions, std::vector<std::string>{"off"});
  EXPECT_EQ(f.stops, 2);
  EXPECT_GT(f.IndexOf("computer-use cancelled"), f.IndexOf("computer-use interrupted"));
  EXPECT_FALSE(f.Logged("computer-use completed"));

  // A failing stop is passed on and the run stays set.
  Fixture g;
  g.server.PushJson(Finished(), /*hold=*/true);
  ASSERT_FALSE(g.Start());
  g.stopFailure = "stop failed";
  EXPECT_EQ(Text(g.Await(g.control->interrupt())), "stop failed");
  EXPECT_FALSE(g.Logged("computer-use interrupted"));
  ASSERT_TRUE(g.Pump([&] { return !g.completions.empty(); }));
  EXPECT_EQ(g.completions, std::vector<std::string>{"error"});
  EXPECT_FALSE(g.control->active());
}

TEST(ControlTest, ARunThatEndsByItselfStopsTheShare) {
  struct Case {
    const char* name;
    std::vector<MockResponses::Reply> replies;
    bool shareLost = false;  // the share ends while the first reply is held
    bool noKey = false;
    std::optional<std::string> stopFailure;
    std::string outcome;
    std::string state;
  };
  const std::string done = base::WriteJson(Finished());
  const std::string call = base::WriteJson(CallReply());
  const Case cases[] = {
      {"finished", {{200, done}}, false, false, std::nullopt, "computer-use completed", "off"},
      {"share lost",
       {{200, call, true}},
       true,
       false,
       std::nullopt,
       "computer-use failed error=Computer use stopped because LiveKit screen sharing is no "
       "longer active.",
       "off"},
      {"API error",
       {{401, "nope"}},
       false,
       false,
       std::nullopt,
       "computer-use failed error=OpenAI API error 401: nope",
       "off"},
      {"no key",
       {},
       false,
       true,
       std::nullopt,
       "computer-use failed error=OPENAI_API_KEY was not found in the process environment or "
       "~/.velbrook/.env.",
       "off"},
      {"cleanup fails", {{200, done}}, false, false, "gone", "computer-use completed", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& r : c.replies) f.server.Push(r);
    if (c.noKey) f.apiKey = std::nullopt;
    f.stopFailure = c.stopFailure;
    ASSERT_FALSE(f.Start());
    if (c.shareLost) {
      ASSERT_TRUE(f.Pump([&] { return f.server.requests().size() == 1; }));
      f.share = false;
      f.server.Release();
    }
    ASSERT_TRUE(f.RunEnded());
    EXPECT_TRUE(f.Logged(c.outcome));
    EXPECT_EQ(f.completions, std::vector<std::string>{c.state});
    EXPECT_EQ(f.stops, 1);
    EXPECT_EQ(f.Logged("computer-use cleanup failed error=gone"), c.stopFailure.has_value());
    if (c.noKey) {
      EXPECT_TRUE(f.server.requests().empty());
    }
  }
}

// The share's own stop may cancel the run and clear the fields; the run's end path then
// still stops the share and reports.
TEST(ControlTest, FieldsClearedByTheirOwnerEndTheRun) {
  Fixture f;
  f.server.PushJson(Finished(), /*hold=*/true);
  ASSERT_FALSE(f.Start());
  ASSERT_TRUE(f.Pump([&] { return f.server.requests().size() == 1; }));
  f.task->Cancel();
  f.task.reset();
  f.steering.reset();
  EXPECT_FALSE(f.control->active());
  ASSERT_TRUE(f.RunEnded());
  EXPECT_TRUE(f.Logged("computer-use cancelled"));
  EXPECT_EQ(f.completions, std::vector<std::string>{"off"});
  EXPECT_EQ(f.stops, 1);
}

// After an interrupt, a new share and a new start, the old run's late end path leaves the
// new run alone.
TEST(ControlTest, AStaleEndPathOnlyLogs) {
  Fixture f;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> capturing = false;
  f.screenshot = [&]() -> base::Result<std::string> {
    capturing = true;
    released.wait();  // the old runner is still busy
    return EncodePNG(desktop::Image{8, 8, std::vector<uint8_t>(8 * 8 * 3, 0)});
  };
  f.server.PushJson(CallReply());
  ASSERT_FALSE(f.Start("old"));
  ASSERT_TRUE(f.Pump([&] { return capturing.load(); }));
  EXPECT_FALSE(f.Await(f.control->interrupt()));
  EXPECT_EQ(f.stops, 1);

  f.share = true;
  f.screenshot = nullptr;
  f.server.PushJson(Finished(), /*hold=*/true);
  ASSERT_FALSE(f.Start("new"));
  ASSERT_TRUE(f.Pump([&] { return f.server.requests().size() == 2; }));
  release.set_value();
  ASSERT_TRUE(f.Pump([&] { return f.Logged("computer-use cancelled"); }));
  // Give a wrong end path the time to act.
  const auto later = std::chrono::steady_clock::now() + 300ms;
  f.Pump([&] { return std::chrono::steady_clock::now() > later; });
  EXPECT_TRUE(f.control->active());
  EXPECT_TRUE(f.share);
  EXPECT_EQ(f.stops, 1);
  EXPECT_TRUE(f.completions.empty());

  f.server.Release();
  ASSERT_TRUE(f.RunEnded());
  EXPECT_TRUE(f.Logged("computer-use completed"));
  EXPECT_EQ(f.completions, std::vector<std::string>{"off"});
}

}  // namespace
}  // namespace velbrook::computeruse
