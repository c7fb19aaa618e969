#include "screenshare/context/room_context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "screenshare/room/loopback_room.h"
#include "screenshare/room/testing/line_process.h"

namespace velbrook::context {
namespace {

using namespace std::chrono_literals;
using settings::ConnectionHistory;
using settings::Preferences;

base::Task<> QuitAfter(base::MainLoop* loop, base::Task<> t) {
  co_await std::move(t);
  loop->Quit();
}
// Runs the loop until t has ended.
void RunToEnd(base::MainLoop& loop, base::Task<> t) {
  base::Spawn(loop, QuitAfter(&loop, std::move(t)));
  loop.Run();
}

using ConnectResult = std::optional<base::Result<room::Room*>>;
base::Task<> ConnectInto(std::shared_ptr<RoomContext> ctx, std::optional<ConnectionHistory> entry,
                         ConnectResult* out) {
  *out = co_await ctx->connect(std::move(entry));
}
base::Task<> Disconnect(std::shared_ptr<RoomContext> ctx) { co_await ctx->disconnect(); }

struct Fixture {
  explicit Fixture(base::Timers& timers) : loop(timers) {}
  // A room's event thread may hold the last reference to a context for a moment after
  // the test dropped its own, and the context prints here as it goes.
  ~Fixture() {
    for (const std::weak_ptr<RoomContext>& ctx : made) {
      for (int i = 0; i < 2000 && !ctx.expired(); ++i) std::this_thread::sleep_for(5ms);
    }
  }
  std::shared_ptr<RoomContext> Make(RoomContext::Options options = {}) {
    options.print = [this](std::string_view l) { printed.emplace_back(l); };
    auto ctx = RoomContext::Make(loop, store, std::make_unique<room::LoopbackRoom>(), options);
    made.push_back(ctx);
    return ctx;
  }
  std::vector<std::weak_ptr<RoomContext>> made;
  base::MainLoop loop;
  keystore::MemoryItemStore items;
  settings::PreferencesStore store{loop, items, settings::kPreferencesKey, Preferences{},
                                   [this](std::string_view l) { printed.emplace_back(l); }};
  std::vector<std::string> printed;
};

TEST(RoomContext, CreationCopiesTheStoredSettingsAndEveryWriteSavesOneKey) {
  base::FakeTimers timers;
  Fixture f(timers);
  std::vector<std::string> told;
  std::shared_ptr<RoomContext> ctx;
  ctx = f.Make({.observer = [&](std::string_view field) {
    told.emplace_back(field);
    // Observers hear of a change before the new value is stored.
    if (ctx && field == "token") {
      EXPECT_EQ(ctx->token.get(), "");
    }
  }});
  EXPECT_EQ(told, (std::vector<std::string>{"url", "token", "isE2eeEnabled", "e2eeKey", "simulcast",
                                            "adaptiveStream", "dynacast", "reportStats",
                                            "singlePeerConnection", "autoSubscribe"}));
  // The store's defaults win over the fields' first values.
  EXPECT_EQ(ctx->url.get(), "");
  EXPECT_FALSE(ctx->isE2eeEnabled.get());
  EXPECT_TRUE(ctx->adaptiveStream.get() && ctx->dynacast.get() && ctx->reportStats.get());
  EXPECT_TRUE(ctx->autoSubscribe.get() && ctx->simulcast.get());
  EXPECT_FALSE(ctx->singlePeerConnection.get());
  timers.Advance(5s);
  f.loop.RunUntilIdle();
  EXPECT_EQ(f.items.writes, 0);

  // A write replaces its one key in the store's current record, whatever else is there.
  Preferences elsewhere = f.store.value();
  elsewhere.url = "set-by-another-writer";
  f.store.setValue(elsewhere);
  ctx->token.set("t");
  EXPECT_EQ(f.store.value().url, "set-by-another-writer");
  EXPECT_EQ(f.store.value().token, "t");
  EXPECT_EQ(ctx->url.get(), "");
  ctx->autoSubscribe.set(true);  // the value it has: the record does not change
  timers.Advance(1s);
  f.loop.RunUntilIdle();
  EXPECT_EQ(f.items.writes, 1);
  ctx->autoSubscribe.set(true);
  timers.Advance(2s);
  f.loop.RunUntilIdle();
  EXPECT_EQ(f.items.writes, 1);

  // The two panels exclude each other.
  const std::vector<std::pair<const char*, bool>> steps = {{"messages", true},
                                                           {"audio", true},
                                                           {"messages", true},
                                                           {"messages", false},
                                                           {"audio", false}};
  for (const auto& [panel, on] : steps) {
    (std::string(panel) == "messages" ? ctx->showMessagesPanel : ctx->showAudioPanel).set(on);
    EXPECT_FALSE(ctx->showMessagesPanel.get() && ctx->showAudioPanel.get());
    EXPECT_EQ(
        (std::string(panel) == "messages" ? ctx->showMessagesPanel : ctx->showAudioPanel).get(),
        on);
  }
  // Without a camera track, video processing touches nothing.
  ctx->isVideoProcessingEnabled.set(true);
  EXPECT_TRUE(ctx->isVideoProcessingEnabled.get());

  f.printed.clear();
  ctx.reset();
  EXPECT_EQ(f.printed, std::vector<std::string>{"RoomContext.deinit"});
}

TEST(RoomContext, CodedErrors) {
  const std::string detail =
      "Allow Screen Recording for VelbrookScreenShareCompanion on the Mac (System Settings > "
      "Privacy & Security > Screen & System Audio Recording), then try again.";
  const CompanionCodedError own{"some_code", "Some sentence."};
  const std::pair<AnyError, std::optional<std::string>> cases[] = {
      {own, "some_code"},
      {DomainError{kScreenCaptureErrorDomain, -3801, "declined"},
       "screen_recording_permission_required"},
      {DomainError{kScreenCaptureErrorDomain, -3802, "other"}, std::nullopt},
      {DomainError{"NSCocoaErrorDomain", -3801, "other domain"}, std::nullopt},
      {CompanionError(1, "not available"), std::nullopt},
      {base::Error::New("plain"), std::nullopt},
  };
  for (const auto& [err, want] : cases) {
    auto got = RoomContext::coded(err);
    ASSERT_EQ(got.has_value(), want.has_value()) << Description(err);
    if (!got) continue;
    EXPECT_EQ(got->code, *want);
    EXPECT_EQ(got->detail, *want == "some_code" ? own.detail : detail);
  }
  DomainError e = CompanionError(1, "The main macOS display source was not available.");
  EXPECT_EQ(e.domain, "VelbrookVaduZidEruvizevu");
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(Description(e), "The main macOS display source was not available.");
}

class RoomContextConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/context-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/tokens.json") << R"({
      "tok-companion": {"room": "r1", "identity": "velbrook-screen-share-companion"}})";
    ASSERT_FALSE(server_.Start(dir_ + "/tokens.json"));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  room::RoomServerProcess server_;
  Fixture f_{base::RealTimers()};
};

TEST_F(RoomContextConnectTest, AnEncryptedEntryIsSavedAndJoinedWithTheFixedOptions) {
  auto ctx = f_.Make();
  ConnectionHistory entry;
  entry.url = server_.url();
  entry.token = "tok-companion";
  entry.e2ee = true;
  entry.e2eeKey = "entry-key";
  ConnectResult result;
  RunToEnd(f_.loop, ConnectInto(ctx, entry, &result));
  ASSERT_TRUE(result && result->ok()) << result->error();
  EXPECT_EQ(**result, ctx->room.get());
  EXPECT_EQ(ctx->room->connectionState(), room::ConnectionState::kConnected);
  const Preferences& saved = f_.store.value();
  EXPECT_EQ(saved.url, entry.url);
  EXPECT_EQ(saved.token, "tok-companion");
  EXPECT_TRUE(saved.isE2eeEnabled);
  EXPECT_EQ(saved.e2eeKey, "entry-key");

  auto join = server_.out.WaitEvent("join", 10s);
  ASSERT_TRUE(join);
  const base::Json& co = (*join)["options"]["connect"];
  EXPECT_EQ(co, base::Json::parse(R"({"autoSubscribe":true,"reconnectAttempts":10,
      "reconnectAttemptDelay":0.3,"reconnectMaxDelay":7.0,"socketConnectTimeout":10.0,
      "primaryTransportConnectTimeout":10.0,"publisherTransportConnectTimeout":10.0,
      "iceServers":[],"enableMicrophone":false})"));
  const base::Json& ro = (*join)["options"]["room"];
  EXPECT_EQ(ro["e2ee"]["encryptionType"], 1);
  EXPECT_EQ(ro["e2ee"]["sharedKeySha256"], base::HexEncode(base::Sha256Sum("entry-key")));
  EXPECT_EQ(ro["defaultScreenShareCaptureOptions"],
            base::Json::parse(R"({"dimensions":{"width":1920,"height":1080},"fps":30,
                "showCursor":true,"appAudio":false,"useBroadcastExtension":false,
                "includeCurrentApplication":false,"excludeWindowIDs":[]})"));
  EXPECT_EQ(ro["defaultAudioCaptureOptions"],
            base::Json::parse(R"({"echoCancellation":true,"autoGainControl":true,
                "noiseSuppression":true,"highpassFilter":false,"typingNoiseDetection":false})"));
  EXPECT_EQ(ro["defaultAudioPublishOptions"],
            base::Json::parse(R"({"dtx":true,"red":true,"preConnectBuffer":false})"));
  EXPECT_EQ(ro["defaultDataPublishOptions"],
            base::Json::parse(R"({"destinationIdentities":[],"topic":null,"reliable":false})"));
  EXPECT_EQ(ro["defaultCameraCaptureOptions"]["fps"], 30);
  EXPECT_EQ(ro["defaultVideoPublishOptions"]["simulcast"], true);
  for (const char* key : {"adaptiveStream", "dynacast", "reportRemoteTrackStatistics",
                          "stopLocalTrackOnUnpublish", "suspendLocalVideoTracksInBackground"}) {
    EXPECT_EQ(ro[key], true) << key;
  }
  EXPECT_EQ(ro["singlePeerConnection"], false);

  // Background blur goes onto the first camera track.
  auto camera = std::make_shared<room::LocalVideoTrack>("camera", room::TrackSource::kCamera,
                                                        room::CaptureSource{},
                                                        room::ScreenShareCaptureOptions{});
  ASSERT_TRUE(ctx->room->publishVideoTrack(camera, {}).ok());
  ctx->isVideoProcessingEnabled.set(true);
  ASSERT_TRUE(camera->processor);
  EXPECT_EQ(camera->processor, ctx->backgroundBlurProcessor);
  EXPECT_TRUE(camera->processor->highQuality && camera->processor->gpu);
  ctx->isVideoProcessingEnabled.set(false);
  EXPECT_FALSE(camera->processor);

  RunToEnd(f_.loop, Disconnect(ctx));
  EXPECT_EQ(ctx->room->soundPlayer().localStops, 1);
  EXPECT_EQ(ctx->room->soundPlayer().remoteStops, 1);
  EXPECT_EQ(ctx->room->connectionState(), room::ConnectionState::kDisconnected);
  EXPECT_EQ(ctx->room->disconnectError()->type, room::ErrorType::kCancelled);
  RunToEnd(f_.loop, Disconnect(ctx));  // again, not connected: nothing to fail
}

// The last owner may let the context go while the room's event thread is inside one of its
// calls: the context waits for that call to end before any of its fields go.
TEST_F(RoomContextConnectTest, AnEventUnderWayEndsBeforeTheContextGoes) {
  const std::string held = "Did update connectionState .connecting -> .connected";
  std::mutex mu;
  std::condition_variable cv;
  bool inEvent = false, released = false;
  std::vector<std::string> lines;
  RoomContext::Options o;
  o.print = [&](std::string_view l) {
    if (l == held) {
      std::unique_lock lock(mu);
      inEvent = true;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return released; });
      lock.unlock();
      // The owner lets the context go meanwhile.
      std::this_thread::sleep_for(100ms);
    }
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  };
  auto ctx = RoomContext::Make(f_.loop, f_.store, std::make_unique<room::LoopbackRoom>(), o);
  ConnectionHistory entry;
  entry.url = server_.url();
  entry.token = "tok-companion";
  ConnectResult result;
  RunToEnd(f_.loop, ConnectInto(ctx, entry, &result));
  ASSERT_TRUE(result && result->ok()) << result->error();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inEvent; }));
    released = true;
    cv.notify_all();
  }
  ctx.reset();
  std::lock_guard lock(mu);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], held);
  EXPECT_EQ(lines.back(), "RoomContext.deinit");
}

TEST_F(RoomContextConnectTest, TheJoinRunsOffTheLoopAndAnEarlierAttemptRunsOn) {
  ASSERT_FALSE(server_.Control({{"cmd", "delay_join"}, {"ms", 1000}}));
  auto ctx = f_.Make();
  ctx->url.set(server_.url());
  ctx->token.set("tok-companion");
  std::vector<std::string> order;
  ConnectResult first, second;
  base::Spawn(f_.loop, ConnectInto(ctx, std::nullopt, &first));
  f_.loop.PostAfter(200ms, [&] {
    order.push_back("loop ran during the join");
    base::Spawn(f_.loop, ConnectInto(ctx, std::nullopt, &second));
  });
  std::function<void()> poll = [&] {
    if (first && order.size() == 1) order.push_back("first connected");
    if (first && second) return f_.loop.Quit();
    f_.loop.PostAfter(10ms, poll);
  };
  poll();
  f_.loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"loop ran during the join", "first connected"}));
  ASSERT_TRUE(first->ok()) << first->error();  // not cancelled by the second
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().message(), "room connect: already connected");

  // A failed join passes the room's error on; the entry's values stay saved.
  RunToEnd(f_.loop, Disconnect(ctx));
  ASSERT_FALSE(server_.Control({{"cmd", "delay_join"}, {"ms", 0}}));
  ConnectionHistory bad;
  bad.url = server_.url();
  bad.token = "tok-unknown";
  ConnectResult failed;
  RunToEnd(f_.loop, ConnectInto(ctx, bad, &failed));
  ASSERT_FALSE(failed->ok());
  EXPECT_EQ(failed->error().message(), "room connect: join refused: unknown token");
  EXPECT_EQ(f_.store.value().token, "tok-unknown");
}

}  // namespace
}  // namespace velbrook::context
