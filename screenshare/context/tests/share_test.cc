// The screen share of the room context against the loopback room server with viewer
// processes: start, stop, the watchdog on fake timers, the room events and data messages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "screenshare/context/room_context.h"
#include "screenshare/context/tests/share_fixture.h"
#include "screenshare/room/loopback_room.h"

namespace velbrook::context {
namespace {

using namespace std::chrono_literals;

TEST_F(ShareTest, StartPublishesTheDisplayWithTheShareSettings) {
  auto viewer = Join("tok-viewer");
  ASSERT_FALSE(Start());
  EXPECT_TRUE(
      logged_.Has("livekit-connect starting roomUrl=" + server_.url() + " tokenPresent=true"));
  EXPECT_TRUE(logged_.Has("livekit-connect ok localIdentity=companion-self"));
  EXPECT_TRUE(logged_.Has("screen-share publish ok source=main-display displayID=1"));
  EXPECT_TRUE(ctx_->isCompanionScreenShareActive());
  EXPECT_FALSE(ctx_->viewerWatchdogTask);  // a viewer is there
  EXPECT_EQ(store_.value().url, server_.url());
  EXPECT_EQ(store_.value().token, "tok-self");
  EXPECT_FALSE(store_.value().autoSubscribe);
  auto join = server_.out.WaitFor(
      [](const base::Json& j) {
        return j.value("event", "") == "join" && j.value("identity", "") == "companion-self";
      },
      5s);
  ASSERT_TRUE(join);
  EXPECT_EQ((*join)["options"]["connect"]["autoSubscribe"], false);

  auto publish = server_.out.WaitEvent("publish", 5s);
  ASSERT_TRUE(publish);
  EXPECT_EQ((*publish)["track"]["capture"]["displayID"], 1);
  (*publish)["track"]["capture"].erase("displayID");
  EXPECT_EQ((*publish)["track"]["capture"],
            base::Json::parse(R"({"dimensions":{"width":1920,"height":1080},"fps":10,
                "showCursor":true,"appAudio":false,"useBroadcastExtension":false,
                "includeCurrentApplication":true,"excludeWindowIDs":[]})"));
  const base::Json& options = (*publish)["track"]["options"];
  EXPECT_EQ(options["screenShareEncoding"]["maxBitrate"], 1500000);
  EXPECT_EQ(options["screenShareEncoding"]["maxFps"], 10);
  EXPECT_EQ(options["screenShareEncoding"]["bitratePriority"],
            options["screenShareEncoding"]["networkPriority"]);
  EXPECT_EQ(
      room::PriorityWeight(
          RoomContext::screenSharePublishOptions().screenShareEncoding->bitratePriority.value()),
      1.0);
  EXPECT_EQ(options["simulcast"], true);
  EXPECT_EQ(options["screenShareSimulcastLayers"], base::Json::array());
  EXPECT_EQ(options["preferredCodec"], "h264");
  EXPECT_EQ(options["preferredBackupCodec"], nullptr);
  EXPECT_EQ(options["encoding"], nullptr);
  EXPECT_EQ(options["name"], nullptr);
  EXPECT_EQ(options["streamName"], nullptr);
  ASSERT_TRUE(viewer->out.WaitEvent("track_published", 5s));

  // A start while shared leaves first and joins again with the new address and token.
  const size_t from = viewer->out.count();
  ASSERT_FALSE(Start("tok-self-2"));
  EXPECT_TRUE(viewer->out.WaitEvent("track_unpublished", 5s, from));
  auto left = viewer->out.WaitEvent("participant_disconnected", 5s, from);
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["participant"]["identity"], "companion-self");
  auto back = viewer->out.WaitEvent("participant_connected", 5s, from);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["participant"]["identity"], "companion-self-2");
  EXPECT_EQ(store_.value().token, "tok-self-2");
  EXPECT_TRUE(RunUntil([&] { return ServerEvents("publish") == 2; }));
  EXPECT_TRUE(ended_.empty());
}

TEST_F(ShareTest, StartFailures) {
  // An empty token still tries to connect; the join's refusal is passed on.
  auto failed = Start("");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(
      logged_.Has("livekit-connect starting roomUrl=" + server_.url() + " tokenPresent=false"));
  EXPECT_EQ(Description(*failed), "room connect: join refused: empty token");

  // Without permission: coded, nothing else changes; the second start sets the exit flag.
  allowed_ = false;
  for (bool second : {false, true}) {
    auto refused = Start("tok-self");
    ASSERT_TRUE(refused);
    auto coded = RoomContext::coded(*refused);
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->code, "screen_recording_permission_required");
    EXPECT_EQ(ctx_->shouldExitAfterPermissionFailure, second);
    EXPECT_TRUE(ctx_->hasRequestedScreenRecording);
    EXPECT_EQ(store_.value().token, "");
  }
  EXPECT_EQ(logged_.Count(
                "screen-share blocked: Screen Recording permission is not granted; requesting it"),
            2u);
  EXPECT_EQ(ServerEvents("join"), 0u);

  // The room's source of another display: code 1, the room stays connected.
  allowed_ = true;
  Make(7);
  auto other = Start("tok-self");
  ASSERT_TRUE(other);
  ASSERT_TRUE(std::holds_alternative<DomainError>(*other));
  EXPECT_EQ(std::get<DomainError>(*other).domain, kErrorDomain);
  EXPECT_EQ(std::get<DomainError>(*other).code, 1);
  EXPECT_TRUE(logged_.Has("screen-share permission/source failure: no display source available"));
  EXPECT_EQ(ctx_->room->connectionState(), room::ConnectionState::kConnected);
  EXPECT_FALSE(ctx_->isCompanionScreenShareActive());

  // A refused publish is passed on and the room stays connected.
  Make(1);
  ASSERT_FALSE(server_.Control({{"cmd", "refuse_publish"}, {"reason", "no room for it"}}));
  auto refused = Start("tok-self");
  ASSERT_TRUE(refused);
  EXPECT_NE(Description(*refused).find("no room for it"), std::string::npos)
      << Description(*refused);
  EXPECT_EQ(ctx_->room->connectionState(), room::ConnectionState::kConnected);
  EXPECT_TRUE(ctx_->screenShareTrack.expired());
}

TEST_F(ShareTest, ViewersAreAnyoneButAgentsAndOtherCompanions) {
  struct Case {
    std::string kind;
    std::optional<std::string> identity;
    bool viewer;
  };
  for (const Case& c : {Case{"standard", "viewer-1", true}, Case{"agent", "viewer-1", false},
                        Case{"standard", "velbrook-screen-share-companion", false},
                        Case{"standard", "velbrook-screen-share-companion-2", true},
                        Case{"standard", std::nullopt, true}, Case{"agent", std::nullopt, false}}) {
    room::RemoteParticipant p;
    p.kind = c.kind;
    p.identity = c.identity;
    EXPECT_EQ(RoomContext::isViewer(p), c.viewer) << c.kind << " " << c.identity.value_or("none");
  }
}

TEST_F(ShareTest, WatchdogEndsAShareNobodyWatches) {
  const std::string armed = "no viewers in room; ending share in 10s unless one returns";
  struct Case {
    std::string name;
    bool viewerAt9s;
    bool twoLeaves;
    bool ends;
  };
  for (const Case& c :
       {Case{"nobody joins", false, false, true}, Case{"a viewer joins at 9 s", true, false, false},
        Case{"two leaves keep the deadline", false, true, true}}) {
    SCOPED_TRACE(c.name);
    Make(1);
    ended_.clear();
    logged_.Clear();
    auto agent = Join("tok-agent");
    auto twin = Join("tok-twin");
    ASSERT_FALSE(Start());
    SeeParticipants(2);
    EXPECT_TRUE(logged_.Has(armed));
    ASSERT_TRUE(ctx_->viewerWatchdogTask);
    std::unique_ptr<LineProcess> viewer;
    if (c.twoLeaves) {
      timers_.Advance(5s);
      agent->Stop();
      SeeParticipants(1);
      timers_.Advance(1s);
      twin->Stop();
      SeeParticipants(0);
      EXPECT_EQ(logged_.Count(armed), 1u);
      timers_.Advance(4s);
    } else if (c.viewerAt9s) {
      timers_.Advance(9s);
      viewer = Join("tok-viewer");
      ASSERT_TRUE(
          RunUntil([&] { return logged_.Has("viewer present again; share timeout cancelled"); }));
      EXPECT_FALSE(ctx_->viewerWatchdogTask);
      timers_.Advance(5s);
    } else {
      timers_.Advance(10s);
    }
    if (c.ends) {
      ASSERT_TRUE(RunUntil([&] { return !ended_.empty(); }));
      EXPECT_TRUE(logged_.Has("ending share reason=no_viewers"));
      EXPECT_EQ(ended_, std::vector<std::string>{"no_viewers"});
      EXPECT_EQ(ctx_->room->connectionState(), room::ConnectionState::kDisconnected);
    } else {
      RunUntil([] { return false; }, 200ms);
      EXPECT_TRUE(ended_.empty());
      EXPECT_TRUE(ctx_->isCompanionScreenShareActive());
    }
    Run(ctx_->endShare("test_end"));  // leaves the room for the next case
  }
}

TEST_F(ShareTest, EndShareEnteredTwiceRunsOnceAndAFailedUnpublishStillLeaves) {
  auto viewer = Join("tok-viewer");
  ASSERT_FALSE(Start());
  bool a = false, b = false;
  base::Spawn(loop_, Then(ctx_->endShare("viewer_stop"), &a));
  base::Spawn(loop_, Then(ctx_->endShare("no_viewers"), &b));
  ASSERT_TRUE(RunUntil([&] { return a && b; }));
  EXPECT_EQ(ended_, std::vector<std::string>{"viewer_stop"});
  EXPECT_EQ(logged_.Count("ending share reason=viewer_stop"), 1u);
  EXPECT_FALSE(logged_.Has("ending share reason=no_viewers"));
  EXPECT_FALSE(ctx_->isEndingShare);

  // The unpublish fails: the end is reported, and the room is left all the same.
  ASSERT_FALSE(Start());
  ASSERT_FALSE(server_.Control({{"cmd", "refuse_unpublish"}, {"reason", "stuck"}}));
  ctx_->remoteControlInput.isEnabled = true;
  Run(ctx_->endShare("viewer_stop"));
  EXPECT_EQ(ended_, (std::vector<std::string>{"viewer_stop", "viewer_stop"}));
  bool cleanup = false;
  for (const auto& l : logged_.all)
    cleanup = cleanup || l.rfind("end-share cleanup error=", 0) == 0;
  EXPECT_TRUE(cleanup);
  EXPECT_FALSE(ctx_->remoteControlInput.isEnabled);
  EXPECT_TRUE(ctx_->screenShareTrack.expired());
  EXPECT_EQ(ctx_->room->connectionState(), room::ConnectionState::kDisconnected);
  auto gone = viewer->out.WaitFor(
      [](const base::Json& j) {
        return j.value("event", "") == "participant_disconnected" &&
               j["participant"]["identity"] == "companion-self";
      },
      5s);
  EXPECT_TRUE(gone);
}

TEST_F(ShareTest, StopAndTheOtherSources) {
  auto viewer = Join("tok-viewer");
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    ASSERT_FALSE(Start());
    base::TaskHandle run = base::Spawn(loop_, Forever());
    ctx_->computerUseTask = run;
    ctx_->computerUseSteering = std::shared_ptr<ComputerUseSteering>(
        reinterpret_cast<ComputerUseSteering*>(new int(0)),
        [](ComputerUseSteering* p) { delete reinterpret_cast<int*>(p); });
    ctx_->remoteControlInput.isEnabled = true;
    ASSERT_FALSE(Await(ctx_->stopCompanionScreenShare(cancel)));
    loop_.RunUntilIdle();
    EXPECT_EQ(ctx_->computerUseTask.has_value(), !cancel);
    EXPECT_EQ(ctx_->computerUseSteering != nullptr, !cancel);
    EXPECT_EQ(run.done(), cancel);
    EXPECT_FALSE(ctx_->remoteControlInput.isEnabled);
    EXPECT_FALSE(ctx_->isCompanionScreenShareActive());
    EXPECT_EQ(ctx_->room->connectionState(), room::ConnectionState::kDisconnected);
    EXPECT_TRUE(logged_.Has("screen-share unpublish starting"));
    EXPECT_TRUE(logged_.Has("screen-share unpublish ok"));
    run.Cancel();
    ctx_->computerUseTask.reset();
  }
  EXPECT_TRUE(ended_.empty());

  // On without a source changes nothing; off leaves a share that is not the context's.
  auto connected = Await(ctx_->connect(std::nullopt));
  ASSERT_TRUE(connected.ok());
  ASSERT_FALSE(Await(ctx_->setScreenShareMacOS(true, std::nullopt)));
  EXPECT_TRUE(RunUntil([&] { return ServerEvents("publish") == 2; }));
  room::CaptureSource display;
  display.display = room::DisplaySource{1};
  auto foreign = ctx_->room->publishVideoTrack(
      room::MakeScreenShareTrack(display, room::ScreenShareCaptureOptions{}), {});
  ASSERT_TRUE(foreign.ok());
  ASSERT_FALSE(Await(ctx_->setScreenShareMacOS(false, std::nullopt)));
  EXPECT_TRUE(ctx_->room->isScreenShareEnabled());
  EXPECT_FALSE(ctx_->isCompanionScreenShareActive());

  // A share of another source does not capture the companion's windows.
  room::CaptureSource window;
  window.window = room::WindowSource{42, "w", "app", "org.example.app", 1};
  ASSERT_FALSE(Await(ctx_->setScreenShareMacOS(true, window)));
  EXPECT_TRUE(ctx_->isCompanionScreenShareActive());
  auto published = server_.out.WaitFor(
      [](const base::Json& j) {
        return j.value("event", "") == "publish" &&
               j["track"]["capture"]["includeCurrentApplication"] == false &&
               j["track"]["options"]["preferredCodec"] == "h264";
      },
      5s);
  EXPECT_TRUE(published);
  // Two display shares, the foreign one and this: the start without a source made none.
  EXPECT_TRUE(RunUntil([&] { return ServerEvents("publish") == 4; }));
  RunUntil([] { return false; }, 100ms);
  EXPECT_EQ(ServerEvents("publish"), 4u);
  EXPECT_FALSE(ctx_->viewerWatchdogTask);  // armed only by the next participant event
}

TEST_F(ShareTest, ControlStatusGoesToOneViewerOrToEverybody) {
  auto v1 = Join("tok-viewer");
  auto v2 = Join("tok-viewer-2");
  ASSERT_FALSE(Start());
  ASSERT_TRUE(ctx_->remoteControlInput.statusReporter);
  const base::Json record = {{"type", "velbrook.remote_control.status"}, {"enabled", false}};
  const std::string compact = R"({"type":"velbrook.remote_control.status","enabled":false})";
  auto records = [&](LineProcess& v, size_t from) {
    std::vector<base::Json> out;
    auto lines = v.out.lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].value("event", "") == "data") out.push_back(lines[i]);
    }
    return out;
  };
  const size_t from1 = v1->out.count(), from2 = v2->out.count();
  // Through the controller's reporter, from another thread: to viewer-2 alone.
  std::thread([&] { ctx_->remoteControlInput.statusReporter(record, "viewer-2"); }).join();
  ASSERT_TRUE(RunUntil([&] { return records(*v2, from2).size() == 1; }));
  // Then to everybody: viewer-1 sees only this one.
  ctx_->publishControlStatus(record, std::nullopt);
  ASSERT_TRUE(RunUntil([&] { return records(*v2, from2).size() == 2; }));
  ASSERT_TRUE(RunUntil([&] { return !records(*v1, from1).empty(); }));
  RunUntil([] { return false; }, 100ms);
  auto got = records(*v1, from1);
  ASSERT_EQ(got.size(), 1u);
  for (const auto& r : {got[0], records(*v2, from2)[0]}) {
    EXPECT_EQ(r["payload"], compact);
    EXPECT_EQ(r["topic"], nullptr);
    EXPECT_EQ(r["from"]["identity"], "companion-self");
  }
}

}  // namespace
}  // namespace velbrook::context
