#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "screenshare/audio/app_context.h"
#include "screenshare/audio/testing/fake_audio_manager.h"
#include "screenshare/keystore/keystore.h"

namespace velbrook::audio {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const AudioDevice kSpeakers{"speakers", "Built-in Speakers", true};
const AudioDevice kHeadset{"headset", "USB Headset", false};
const AudioDevice kHdmi{"hdmi", "HDMI Output", false};
const AudioDevice kMic{"mic", "Built-in Microphone", true};

struct AppContextTest : ::testing::Test {
  std::shared_ptr<AppContext> Make() {
    AppContext::Options options;
    options.print = [this](std::string_view l) { printed.emplace_back(l); };
    auto ctx = AppContext::Make(loop, store, manager, options);
    loop.RunUntilIdle();
    return ctx;
  }
  // The lines printed since the last call.
  Strings Take() { return std::exchange(printed, {}); }

  base::FakeTimers timers;
  base::MainLoop loop{timers};
  keystore::MemoryItemStore items;
  settings::PreferencesStore store{loop, items, settings::kPreferencesKey, settings::Preferences{},
                                   [](std::string_view) {}};
  std::shared_ptr<FakeAudioManager> manager = std::make_shared<FakeAudioManager>();
  Strings printed;
};

TEST_F(AppContextTest, ConstructionReadsTheManagerAndWritesBackOnlyWhatDiffers) {
  manager->change([](auto& s) {
    s.outputs = {kSpeakers, kHeadset};
    s.inputs = {kMic};
    s.defaultOutput = kSpeakers;
    s.output = kHeadset;  // differs from the default
    s.defaultInput = s.input = kMic;
    s.voiceProcessing = false;
    s.agc = false;
    s.prepared = true;
  });
  auto ctx = Make();
  EXPECT_EQ(ctx->outputDevices(), (std::vector<AudioDevice>{kSpeakers, kHeadset}));
  EXPECT_EQ(ctx->outputDevice(), kHeadset);
  EXPECT_EQ(ctx->inputDevice(), kMic);
  EXPECT_FALSE(ctx->isVoiceProcessingEnabled());
  EXPECT_TRUE(ctx->isRecordingAlwaysPreparedMode());
  EXPECT_FALSE(ctx->showMutedSpeechToast());
  EXPECT_EQ(Take(), Strings{"didSet outputDevice: USB Headset"});
  // Voice processing changed from its initial true; gain control is set although it did
  // not change; the prepared mode runs as its own task.
  EXPECT_EQ(manager->state().calls, (Strings{"output headset", "voice 0", "agc 0", "prepared 1"}));
}

TEST_F(AppContextTest, ADeviceUpdateKeepsTheSelectionValid) {
  struct Case {
    const char* name;
    std::vector<AudioDevice> outputs;
    AudioDevice expected;
    Strings lines;
  };
  const AudioDevice kHdmiDefault{"hdmi", "HDMI Output", true};
  const Case cases[] = {
      {"moves to the default",
       {kHeadset, kHdmiDefault},
       kHdmiDefault,
       {"didSet outputDevice: HDMI Output"}},
      {"else to the first", {kHeadset, kHdmi}, kHeadset, {"didSet outputDevice: USB Headset"}},
      {"stays with an empty list", {}, kSpeakers, {}},
      {"stays when still listed", {kHdmi, kSpeakers}, kSpeakers, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager = std::make_shared<FakeAudioManager>();
    manager->change([](auto& s) {
      s.outputs = {kSpeakers};
      s.inputs = {kMic};
      s.output = s.defaultOutput = kSpeakers;
      s.input = s.defaultInput = kMic;
    });
    auto ctx = Make();
    EXPECT_EQ(Take(), Strings{});
    // The speakers are gone, but the manager still reports them as its device.
    manager->change([&](auto& s) { s.outputs = c.outputs; });
    manager->raiseDeviceUpdate();
    loop.RunUntilIdle();
    EXPECT_EQ(ctx->outputDevice(), c.expected);
    EXPECT_EQ(manager->state().output, c.expected);
    EXPECT_EQ(Take(), c.lines);
    EXPECT_EQ(ctx->inputDevice(), kMic);
  }
}

TEST_F(AppContextTest, SettersCallTheManagerAsEachPropertyRequires) {
  manager->change([](auto& s) {
    s.outputs = {kSpeakers, kHeadset};
    s.output = s.defaultOutput = kSpeakers;
  });
  auto ctx = Make();
  manager->change([](auto& s) { s.calls.clear(); });
  ctx->setOutputDevice(kSpeakers);           // the same device: nothing
  ctx->setVoiceProcessingEnabled(true);      // the same value: no call
  ctx->setVoiceProcessingAGCEnabled(false);  // the same value: still set
  ctx->setOutputDevice(kHeadset);
  ctx->setVoiceProcessingEnabled(false);
  EXPECT_EQ(manager->state().calls, (Strings{"agc 0", "output headset", "voice 0"}));
  EXPECT_EQ(Take(), Strings{"didSet outputDevice: USB Headset"});

  // A failed change is logged and the property keeps the new value.
  manager->change([](auto& s) { s.voiceProcessingFailure = "engine refused"; });
  ctx->setVoiceProcessingEnabled(true);
  EXPECT_TRUE(ctx->isVoiceProcessingEnabled());
  EXPECT_EQ(Take(), Strings{"Failed to set voice processing enabled: engine refused"});
}

TEST_F(AppContextTest, EachPreparedModeTaskAppliesTheValueCurrentWhenItRuns) {
  auto ctx = Make();
  manager->change([](auto& s) { s.calls.clear(); });
  ctx->setRecordingAlwaysPreparedMode(true);
  ctx->setRecordingAlwaysPreparedMode(false);
  EXPECT_EQ(manager->state().calls, Strings{});  // not before the loop runs the tasks
  loop.RunUntilIdle();
  EXPECT_EQ(manager->state().calls, (Strings{"prepared 0", "prepared 0"}));

  manager->change([](auto& s) { s.preparedFailure = "device busy"; });
  ctx->setRecordingAlwaysPreparedMode(true);
  loop.RunUntilIdle();
  EXPECT_TRUE(ctx->isRecordingAlwaysPreparedMode());
  EXPECT_EQ(Take(), Strings{"Failed to set recording always prepared mode: device busy"});
}

TEST_F(AppContextTest, CallbacksFromAnotherThreadLandOnTheLoop) {
  manager->change([](auto& s) {
    s.outputs = {kSpeakers};
    s.output = s.defaultOutput = kSpeakers;
  });
  auto ctx = Make();
  manager->change([](auto& s) {
    s.outputs = {kSpeakers, kHeadset};
    s.output = kHeadset;
  });
  std::thread([&] {
    manager->raiseDeviceUpdate();
    manager->raiseMutedSpeech(MutedSpeechEvent::ended);
    manager->raiseMutedSpeech(MutedSpeechEvent::started);
  }).join();
  EXPECT_EQ(ctx->outputDevices().size(), 1u);
  EXPECT_FALSE(ctx->showMutedSpeechToast());
  loop.RunUntilIdle();
  EXPECT_EQ(ctx->outputDevice(), kHeadset);
  EXPECT_TRUE(ctx->showMutedSpeechToast());
}

TEST_F(AppContextTest, TheMutedSpeechNoticeShowsForTwoSecondsAfterTheLatestStart) {
  auto ctx = Make();
  manager->raiseMutedSpeech(MutedSpeechEvent::ended);
  loop.RunUntilIdle();
  EXPECT_FALSE(ctx->showMutedSpeechToast());

  manager->raiseMutedSpeech(MutedSpeechEvent::started);
  loop.RunUntilIdle();
  EXPECT_TRUE(ctx->showMutedSpeechToast());
  timers.Advance(1900ms);
  loop.RunUntilIdle();
  EXPECT_TRUE(ctx->showMutedSpeechToast());

  // A second start cancels the first hide task, which clears the flag at once; the new
  // one clears it again 2 s after the second start.
  manager->raiseMutedSpeech(MutedSpeechEvent::started);
  loop.RunUntilIdle();
  EXPECT_FALSE(ctx->showMutedSpeechToast());
}

TEST_F(AppContextTest, CallbacksAfterTheContextIsGoneDoNothing) {
  manager->change([](auto& s) { s.outputs = {kSpeakers}; });
  auto ctx = Make();
  Take();
  manager->change([](auto& s) { s.outputs = {kHeadset}; });
  manager->raiseMutedSpeech(MutedSpeechEvent::started);
  ctx.reset();
  manager->raiseDeviceUpdate();
  manager->raiseMutedSpeech(MutedSpeechEvent::started);
  loop.RunUntilIdle();
  timers.Advance(2s);
  loop.RunUntilIdle();
  EXPECT_EQ(Take(), Strings{});
}

}  // namespace
}  // namespace velbrook::audio
