// The room events of the context: data messages by payload and sender, the connection's
// end, and the events that are only logged.
#include <gtest/gtest.h>

#include "screenshare/context/tests/share_fixture.h"

namespace velbrook::context {
namespace {

class EventsTest : public ShareTest {
 protected:
  // Sends payload from a viewer process, or from nobody known when from is null.
  void Send(LineProcess* from, const std::string& payload) {
    if (from) {
      ASSERT_FALSE(from->Send({{"cmd", "send"}, {"payload", payload}, {"reliable", true}}));
    } else {
      ASSERT_FALSE(server_.Control({{"cmd", "data"}, {"room", "r1"}, {"payload", payload}}));
    }
  }
  bool PrintedStartingWith(const std::string& prefix) {
    std::lock_guard lock(printed_.mu);
    for (const auto& l : printed_.all) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

TEST_F(EventsTest, DataMessagesByPayloadAndSender) {
  auto viewer = Join("tok-viewer");
  auto agent = Join("tok-agent");
  std::vector<std::pair<base::Json, std::optional<std::string>>> handled;
  ctx_->remoteControlInput.messageHandler = [&](const base::Json& m,
                                                const std::optional<std::string>& id) {
    handled.emplace_back(m, id);
  };
  const std::string stop = R"({"type":"velbrook.screen_share.stop"})";
  const std::string interrupt = R"({"type":"velbrook.computer_use.interrupt"})";
  const std::string remote = R"({"type":"velbrook.remote_control.anything","x":1})";
  enum Effect { kDecodeFailure, kAbort, kRemoteControl, kViewerStop };
  struct Case {
    std::string payload;
    LineProcess* from;
    Effect effect;
  };
  const Case cases[] = {
      {stop, agent.get(), kDecodeFailure},
      {stop, nullptr, kDecodeFailure},
      {interrupt, viewer.get(), kAbort},
      {interrupt, agent.get(), kAbort},
      {interrupt, nullptr, kAbort},
      {remote, agent.get(), kRemoteControl},
      {remote, nullptr, kRemoteControl},
      {"not json", viewer.get(), kDecodeFailure},
      {R"({"type":7})", viewer.get(), kDecodeFailure},
      {stop, viewer.get(), kViewerStop},
  };
  const std::string abortLine = "control abort received from LiveKit data message";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload + (c.from ? " from a participant" : " from nobody known"));
    if (!ctx_->isCompanionScreenShareActive()) {
      ASSERT_FALSE(Start());
    }
    printed_.Clear();
    logged_.Clear();
    handled.clear();
    Send(c.from, c.payload);
    switch (c.effect) {
      case kDecodeFailure:
        ASSERT_TRUE(RunUntil([&] { return PrintedStartingWith("Failed to decode data "); }));
        EXPECT_TRUE(ctx_->isCompanionScreenShareActive());
        EXPECT_TRUE(ended_.empty());
        break;
      case kAbort:
        ASSERT_TRUE(RunUntil([&] { return logged_.Size() == 2; }));
        EXPECT_EQ(logged_.all,
                  (std::vector<std::string>{abortLine,
                                            "LiveKit control abort ignored error=No active "
                                            "control run is available to abort."}));
        break;
      case kRemoteControl:
        ASSERT_TRUE(RunUntil([&] { return handled.size() == 1; }));
        EXPECT_EQ(handled[0].first, base::Json::parse(remote));
        EXPECT_EQ(handled[0].second, c.from ? std::optional<std::string>("agent-1") : std::nullopt);
        break;
      case kViewerStop:
        ASSERT_TRUE(RunUntil([&] { return !ended_.empty(); }));
        EXPECT_TRUE(logged_.Has("stop requested by viewer=viewer-1"));
        EXPECT_EQ(ended_, std::vector<std::string>{"viewer_stop"});
        EXPECT_FALSE(ctx_->isCompanionScreenShareActive());
        break;
    }
    if (c.effect != kDecodeFailure) {
      EXPECT_FALSE(PrintedStartingWith("Failed to decode data "));
    }
    if (c.effect != kAbort) {
      EXPECT_FALSE(logged_.Has(abortLine));
    }
  }

  // Chat messages: kept twice, messages panel shown, audio panel hidden.
  ASSERT_FALSE(Start());
  ctx_->showAudioPanel.set(true);
  for (int i = 0; i < 2; ++i) Send(viewer.get(), R"({"messageId":"m1","text":"hi"})");
  ASSERT_TRUE(RunUntil([&] { return ctx_->messages.get().size() == 2; }));
  EXPECT_EQ(ctx_->messages.get()[1].text, "hi");
  EXPECT_TRUE(ctx_->showMessagesPanel.get());
  EXPECT_FALSE(ctx_->showAudioPanel.get());
  // A message without its text or id is not kept.
  Send(viewer.get(), R"({"messageId":"m2"})");
  Send(viewer.get(), R"({"messageId":"m3","text":"x","senderIdentity":{"stringValue":"v"}})");
  ASSERT_TRUE(RunUntil([&] { return ctx_->messages.get().size() == 3; }));
  EXPECT_EQ(ctx_->messages.get()[2].senderIdentity, std::optional<std::string>("v"));
}

TEST_F(EventsTest, TheChatListKeepsTheNewestThousand) {
  auto viewer = Join("tok-viewer");
  ASSERT_FALSE(Start());
  for (size_t i = 0; i < RoomContext::kMaxMessages + 5; ++i) {
    Send(viewer.get(), R"({"messageId":"m)" + std::to_string(i) + R"(","text":"t"})");
  }
  ASSERT_TRUE(RunUntil([&] {
    return !ctx_->messages.get().empty() && ctx_->messages.get().back().messageId ==
                                                "m" + std::to_string(RoomContext::kMaxMessages + 4);
  }));
  EXPECT_EQ(ctx_->messages.get().size(), RoomContext::kMaxMessages);
  EXPECT_EQ(ctx_->messages.get().front().messageId, "m5");
}

TEST_F(EventsTest, TheRoomGoingAwayEndsTheShareButTheCompanionsOwnStopDoesNot) {
  auto viewer = Join("tok-viewer");
  struct Case {
    std::string name;
    bool removedByServer;
    std::string stateLine;
  };
  for (const Case& c :
       {Case{"own stop", false, "Did update connectionState .disconnecting -> .disconnected"},
        Case{"removed by the server", true,
             "Did update connectionState .connected -> .disconnected"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Start());
    printed_.Clear();
    ctx_->messages.set({ExampleRoomMessage{"m1", std::nullopt, std::nullopt, "hi"}});
    ctx_->textFieldString.set("typed");
    ctx_->showMessagesPanel.set(true);
    if (c.removedByServer) {
      ASSERT_FALSE(server_.Control({{"cmd", "remove"}, {"identity", "companion-self"}}));
      ASSERT_TRUE(RunUntil([&] { return !ended_.empty(); }));
      EXPECT_EQ(ended_, std::vector<std::string>{"room_disconnected"});
      ASSERT_TRUE(RunUntil([&] { return ctx_->latestError.has_value(); }));
      EXPECT_EQ(ctx_->latestError->type, room::ErrorType::kParticipantRemoved);
      EXPECT_TRUE(ctx_->shouldShowDisconnectReason.get());
      EXPECT_TRUE(ctx_->messages.get().empty());
      EXPECT_EQ(ctx_->textFieldString.get(), "");
      EXPECT_FALSE(ctx_->showMessagesPanel.get());
      EXPECT_FALSE(ctx_->isCompanionScreenShareActive());
    } else {
      ASSERT_FALSE(Await(ctx_->stopCompanionScreenShare(true)));
      RunUntil([] { return false; }, 200ms);
      EXPECT_TRUE(ended_.empty());
      // A cancelled disconnect leaves the error and the view state.
      EXPECT_FALSE(ctx_->latestError);
      EXPECT_EQ(ctx_->messages.get().size(), 1u);
      EXPECT_EQ(ctx_->textFieldString.get(), "typed");
      EXPECT_TRUE(ctx_->showMessagesPanel.get());
    }
    EXPECT_TRUE(RunUntil([&] { return printed_.Has(c.stateLine); }))
        << ::testing::PrintToString(printed_.all);
  }
}

TEST_F(EventsTest, LoggedEventsAndBlurOnTheCameraOnly) {
  auto viewer = Join("tok-viewer");
  auto connected = Await(ctx_->connect(std::nullopt));
  ASSERT_FALSE(connected.ok());  // no address saved yet
  ctx_->url.set(server_.url());
  ctx_->token.set("tok-self");
  ASSERT_TRUE(Await(ctx_->connect(std::nullopt)).ok());
  ASSERT_FALSE(server_.Control({{"cmd", "transcription"},
                                {"identity", "viewer-1"},
                                {"sid", "TR_1"},
                                {"segments",
                                 {{{"id", "s1"}, {"text", "hello"}, {"final", true}},
                                  {{"id", "s2"}, {"text", "there"}, {"final", false}}}}}));
  ASSERT_FALSE(server_.Control(
      {{"cmd", "e2ee"}, {"identity", "viewer-1"}, {"sid", "TR_1"}, {"state", "ok"}}));
  ASSERT_TRUE(RunUntil([&] {
    return printed_.Has("didUpdateE2EEState: ok") &&
           PrintedStartingWith("didReceiveTranscriptionSegments: (s1: hello, ");
  }));
  ASSERT_TRUE(PrintedStartingWith("didReceiveTranscriptionSegments: (s1: hello, "));
  {
    std::lock_guard lock(printed_.mu);
    for (const auto& l : printed_.all) {
      if (l.rfind("didReceiveTranscriptionSegments: ", 0) == 0) {
        EXPECT_NE(l.find(", true), (s2: there, "), std::string::npos) << l;
        EXPECT_EQ(l.substr(l.size() - 8), ", false)") << l;
      }
    }
  }

  ctx_->isVideoProcessingEnabled.set(true);
  auto camera = std::make_shared<room::LocalVideoTrack>("camera", room::TrackSource::kCamera,
                                                        room::CaptureSource{},
                                                        room::ScreenShareCaptureOptions{});
  room::CaptureSource display;
  display.display = room::DisplaySource{1};
  auto screen = room::MakeScreenShareTrack(display, room::ScreenShareCaptureOptions{});
  ASSERT_TRUE(ctx_->room->publishVideoTrack(screen, {}).ok());
  ASSERT_TRUE(ctx_->room->publishVideoTrack(camera, {}).ok());
  ASSERT_TRUE(RunUntil([&] { return camera->processor != nullptr; }));
  EXPECT_EQ(camera->processor, ctx_->backgroundBlurProcessor);
  EXPECT_FALSE(screen->processor);
  EXPECT_TRUE(PrintedStartingWith("didPublishTrack: "));
}

}  // namespace
}  // namespace velbrook::context
