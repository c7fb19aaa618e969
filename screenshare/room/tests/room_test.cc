// The room layer through real processes on loopback: the loopback room program, viewer
// programs and the client in this process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/net.h"
#include "screenshare/room/loopback_room.h"
#include "screenshare/room/protocol.h"
#include "screenshare/room/testing/line_process.h"

namespace velbrook::room {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 10s;
const std::string kCompanion = "velbrook-screen-share-companion";

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/room-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    tokens_ = dir_ + "/tokens.json";
    std::ofstream(tokens_) << R"({
      "tok-companion": {"room": "r1", "identity": ")" +
                                  kCompanion + R"(", "name": "Companion"},
      "tok-a": {"room": "r1", "identity": "viewer-a", "name": "A"},
      "tok-b": {"room": "r1", "identity": "viewer-b", "name": "B"},
      "tok-agent": {"room": "r1", "identity": "agent-1", "kind": "agent"},
      "tok-other": {"room": "r2", "identity": "elsewhere"}
    })";
    ASSERT_FALSE(server_.Start(tokens_));
    settings_.debugLog = [this](std::string_view l) {
      std::lock_guard lock(debug_mu_);
      debug_.emplace_back(l);
    };
  }
  void TearDown() override {
    client_.reset();
    fs::remove_all(dir_);
  }

  LoopbackRoom& Client() {
    if (!client_) {
      client_ = std::make_unique<LoopbackRoom>(settings_);
      client_->setDelegate(&delegate_);
    }
    return *client_;
  }
  static ConnectOptions Quick() {
    ConnectOptions co;
    co.socketConnectTimeout = Seconds(1);
    co.primaryTransportConnectTimeout = Seconds(1);
    co.publisherTransportConnectTimeout = Seconds(2);
    return co;
  }
  void Viewer(LineProcess& v, const std::string& token) {
    ASSERT_FALSE(v.Start(ROOM_VIEWER_BIN, {"-url", server_.url(), "-token", token}));
    ASSERT_TRUE(v.out.WaitEvent("connected", kWait)) << token;
  }
  // A delegate event whose participant has the identity.
  std::optional<base::Json> WaitFrom(const std::string& event, const std::string& identity,
                                     size_t from = 0) {
    return events_.WaitFor(
        [&](const base::Json& j) {
          return j.value("event", "") == event &&
                 j.value("participant", base::Json::object()).value("identity", "") == identity;
        },
        kWait, from);
  }
  std::vector<std::string> DebugLines() {
    std::lock_guard lock(debug_mu_);
    return debug_;
  }

  std::string dir_, tokens_;
  RoomServerProcess server_;
  JsonLines events_;
  JsonDelegate delegate_{[this](base::Json j) { events_.Add(std::move(j)); }};
  LoopbackRoom::Settings settings_;
  std::unique_ptr<LoopbackRoom> client_;
  std::mutex debug_mu_;
  std::vector<std::string> debug_;
};

std::vector<std::string> Payloads(const std::vector<base::Json>& lines, const std::string& from) {
  std::vector<std::string> out;
  for (const auto& j : lines) {
    if (j.value("event", "") == "data" &&
        (from.empty() ? j["from"].is_null()
                      : j["from"].is_object() && j["from"].value("identity", "") == from)) {
      out.push_back(j.value("payload", ""));
    }
  }
  return out;
}

TEST_F(RoomTest, IdentitiesKindsAndDataComeFromTheServer) {
  RoomOptions ro;
  ro.e2eeOptions = E2EEOptions{std::make_shared<SharedKeyProvider>(), EncryptionType::kGcm};
  ro.e2eeOptions->keyProvider->setKey("sekrit-shared-key");
  ASSERT_FALSE(Client().connect(server_.url(), "tok-companion", Quick(), ro));
  EXPECT_EQ(Client().localParticipant().identity, kCompanion);
  EXPECT_EQ(Client().connectionState(), ConnectionState::kConnected);

  LineProcess a, b;
  Viewer(a, "tok-a");
  Viewer(b, "tok-b");
  auto joined = WaitFrom("participant_connected", "viewer-b");
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["participant"]["kind"], "standard");
  EXPECT_EQ((*joined)["participant"]["name"], "B");

  // A participant that names itself in its join is still who its token says.
  auto raw = base::DialTCP(base::Context::Background(), server_.address, 2s);
  ASSERT_TRUE(raw.ok());
  ASSERT_FALSE(WriteMessage(**raw, {{"type", "join"},
                                    {"token", "tok-agent"},
                                    {"identity", "viewer-a"},
                                    {"kind", "standard"},
                                    {"participant", {{"identity", kCompanion}}}}));
  auto reply = ReadMessage(**raw);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["participant"]["identity"], "agent-1");
  auto agent = WaitFrom("participant_connected", "agent-1");
  ASSERT_TRUE(agent);
  EXPECT_EQ((*agent)["participant"]["kind"], "agent");
  ASSERT_FALSE(WriteMessage(**raw, {{"type", "data"},
                                    {"rid", 1},
                                    {"payload", base::Base64Encode("posing")},
                                    {"from", {{"identity", "viewer-a"}, {"kind", "standard"}}}}));
  // Members of the wrong types are refused or end that connection, never the server.
  auto bad = base::DialTCP(base::Context::Background(), server_.address, 2s);
  ASSERT_TRUE(bad.ok());
  ASSERT_FALSE(WriteMessage(**bad, {{"type", "join"}, {"token", 5}}));
  EXPECT_EQ(Text(ReadMessage(**bad).value_or(base::Json::object()), "reason"), "empty token");
  EXPECT_TRUE(server_.Control({{"cmd", "delay_join"}, {"ms", "soon"}}));
  ASSERT_FALSE(WriteMessage(
      **raw,
      {{"type", "data"}, {"rid", 2}, {"payload", base::Base64Encode("x")}, {"reliable", "yes"}}));
  ASSERT_TRUE(WaitFrom("participant_disconnected", "agent-1"));
  const size_t rejoin_from = events_.count();
  raw = base::DialTCP(base::Context::Background(), server_.address, 2s);
  ASSERT_TRUE(raw.ok());
  ASSERT_FALSE(WriteMessage(**raw, {{"type", "join"}, {"token", "tok-agent"}}));
  ASSERT_TRUE(ReadMessage(**raw).ok());
  ASSERT_TRUE(WaitFrom("participant_connected", "agent-1", rejoin_from));

  auto remotes = Client().remoteParticipants();
  EXPECT_EQ(remotes.size(), 3u);

  // A viewer's messages reach everybody else in order, stamped with its identity.
  for (int i = 0; i < 100; ++i)
    ASSERT_FALSE(a.Send({{"cmd", "send"}, {"payload", fmt::format("m{}", i)}}));
  auto last = [&](JsonLines& lines) {
    return lines.WaitFor([](const base::Json& j) { return j.value("payload", "") == "m99"; },
                         kWait);
  };
  ASSERT_TRUE(last(events_));
  ASSERT_TRUE(last(b.out));
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) want.push_back(fmt::format("m{}", i));
  EXPECT_EQ(Payloads(events_.lines(), "viewer-a"), want);
  EXPECT_EQ(Payloads(b.out.lines(), "viewer-a"), want);
  ASSERT_TRUE(events_.WaitFor(
      [](const base::Json& j) { return j.value("payload", "") == "posing"; }, kWait));
  EXPECT_EQ(Payloads(events_.lines(), "agent-1"), std::vector<std::string>{"posing"});
  EXPECT_TRUE(Payloads(a.out.lines(), "viewer-a").empty());  // not back to the sender

  // Named destinations get it alone; everybody else only the broadcast after it.
  ASSERT_FALSE(Client().publishData("only-b", true, std::nullopt, {"viewer-b"}));
  ASSERT_FALSE(Client().publishData("all-1", true, "topic-x", {}));
  for (LineProcess* v : {&a, &b}) {
    ASSERT_TRUE(v->out.WaitFor(
        [](const base::Json& j) { return j.value("payload", "") == "all-1"; }, kWait));
  }
  EXPECT_EQ(Payloads(b.out.lines(), kCompanion), (std::vector<std::string>{"only-b", "all-1"}));
  EXPECT_EQ(Payloads(a.out.lines(), kCompanion), (std::vector<std::string>{"all-1"}));

  // The payload limit is the server's: 64 KiB passes, one byte more is refused.
  EXPECT_FALSE(
      Client().publishData(std::string(kMaxDataPayload, 'x'), true, std::nullopt, {"viewer-b"}));
  base::Error big =
      Client().publishData(std::string(kMaxDataPayload + 1, 'x'), true, std::nullopt, {});
  EXPECT_NE(big.message().find("over the limit"), std::string::npos) << big;

  // Data from nobody known, transcriptions and encryption states reach the delegate.
  ASSERT_FALSE(server_.Control({{"cmd", "data"}, {"room", "r1"}, {"payload", "from-nobody"}}));
  ASSERT_FALSE(
      server_.Control({{"cmd", "transcription"},
                       {"identity", "viewer-a"},
                       {"sid", "TR_x"},
                       {"segments", {{{"id", "s1"}, {"text", "hello"}, {"final", true}}}}}));
  ASSERT_FALSE(server_.Control(
      {{"cmd", "e2ee"}, {"identity", "viewer-a"}, {"sid", "TR_x"}, {"state", "ok"}}));
  ASSERT_TRUE(events_.WaitEvent("e2ee_state", kWait));
  EXPECT_EQ(Payloads(events_.lines(), ""), std::vector<std::string>{"from-nobody"});
  auto tr = events_.WaitEvent("transcription", kWait);
  ASSERT_TRUE(tr);
  EXPECT_EQ((*tr)["participant"]["identity"], "viewer-a");
  EXPECT_EQ((*tr)["segments"][0]["text"], "hello");

  // The server saw the encryption asked for, keyed by the shared key but not the key.
  auto join = server_.out.WaitFor(
      [](const base::Json& j) {
        return j.value("event", "") == "join" && j["identity"] == kCompanion;
      },
      kWait);
  ASSERT_TRUE(join);
  EXPECT_EQ((*join)["options"]["room"]["e2ee"]["encryptionType"], 1);
  EXPECT_EQ((*join)["options"]["room"]["e2ee"]["sharedKeySha256"],
            base::HexEncode(base::Sha256Sum("sekrit-shared-key")));
  for (const auto& line : server_.out.lines()) {
    EXPECT_EQ(base::WriteJson(line).find("sekrit-shared-key"), std::string::npos);
  }
  // The debug log names events, never the token, the key or a payload.
  auto debug = DebugLines();
  EXPECT_FALSE(debug.empty());
  for (const auto& l : debug) {
    for (const char* secret :
         {"tok-companion", "sekrit-shared-key", "m42", "only-b", "from-nobody"}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
}

TEST_F(RoomTest, PublicationsReachViewersWithTheirSettingsAndRefusalsReachTheCaller) {
  ASSERT_FALSE(Client().connect(server_.url(), "tok-companion", Quick(), RoomOptions{}));
  LineProcess a;
  Viewer(a, "tok-a");

  ScreenShareCaptureOptions capture;
  capture.fps = 10;
  capture.includeCurrentApplication = true;
  VideoPublishOptions options;
  options.screenShareEncoding = VideoEncoding{1'500'000, 10, Priority::kLow, Priority::kLow};
  options.preferredCodec = VideoCodec::kH264;
  auto track = MakeScreenShareTrack(CaptureSource{DisplaySource{7}, std::nullopt}, capture);

  ASSERT_FALSE(server_.Control({{"cmd", "refuse_publish"}, {"reason", "no publish permission"}}));
  auto refused = Client().publishVideoTrack(track, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "room publish: no publish permission");
  EXPECT_FALSE(Client().isScreenShareEnabled());

  auto pub = Client().publishVideoTrack(track, options);
  ASSERT_TRUE(pub.ok()) << pub.error();
  EXPECT_TRUE(Client().isScreenShareEnabled());
  EXPECT_TRUE(events_.WaitEvent("local_track_published", kWait));
  auto seen = a.out.WaitEvent("track_published", kWait);
  ASSERT_TRUE(seen);
  base::Json want_capture = ToJson(capture);
  want_capture["displayID"] = 7;
  EXPECT_EQ((*seen)["track"]["capture"], want_capture);
  EXPECT_EQ((*seen)["track"]["options"], ToJson(options));
  EXPECT_EQ((*seen)["track"]["options"]["screenShareEncoding"]["bitratePriority"], 1.0);
  EXPECT_EQ((*seen)["track"]["name"], kScreenShareTrackName);
  EXPECT_EQ((*seen)["participant"]["identity"], kCompanion);

  // The latest frame of the track reaches the viewer, which saves it.
  ASSERT_FALSE(Client().sendFrame((*pub)->sid, "P6 first"));
  const std::string image = "P6\n2 1\n255\n" + std::string("\x00\xff\x10\x20\x30\x40", 6);
  ASSERT_FALSE(Client().sendFrame((*pub)->sid, image));
  const std::string saved = dir_ + "/frame.ppm";
  for (int i = 0; i < 100 && base::ReadFile(saved).value_or("") != image; ++i) {
    ASSERT_FALSE(a.Send({{"cmd", "save_frame"}, {"path", saved}}));
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(base::ReadFile(saved).value_or(""), image);

  ASSERT_FALSE(server_.Control({{"cmd", "refuse_unpublish"}, {"reason", "busy"}}));
  EXPECT_EQ(Client().unpublish(*pub).message(), "room unpublish: busy");
  EXPECT_TRUE(Client().isScreenShareEnabled());
  ASSERT_FALSE(Client().unpublish(*pub));
  EXPECT_FALSE(Client().isScreenShareEnabled());
  auto gone = a.out.WaitEvent("track_unpublished", kWait);
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["track"]["sid"], (*pub)->sid);
}

TEST_F(RoomTest, FailedConnectsSayWhyAndEndWithinTheTimeOut) {
  auto closed = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(closed.ok());
  std::string closed_url = "ws://" + (*closed)->address();
  (*closed)->Close();
  ASSERT_FALSE(server_.Control({{"cmd", "delay_join"}, {"ms", 0}}));

  struct Case {
    std::string url, token, want;
    std::optional<ErrorType> type;  // none: refused before any attempt
  };
  const Case cases[] = {
      {server_.url(), "tok-unknown", "room connect: join refused: unknown token",
       ErrorType::kJoinFailure},
      {server_.url(), "", "room connect: join refused: empty token", ErrorType::kJoinFailure},
      {closed_url, "tok-a", "Connection refused", ErrorType::kNetwork},
      {"ws://example.com:7880", "tok-a",
       "only loopback rooms are supported in this build: ws://example.com:7880", std::nullopt},
      {"wss://127.0.0.1:7880", "tok-a",
       "only loopback rooms are supported in this build: wss://127.0.0.1:7880", std::nullopt},
      {"http://10.1.2.3", "tok-a",
       "only loopback rooms are supported in this build: http://10.1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    base::Error err = Client().connect(c.url, c.token, Quick(), RoomOptions{});
    ASSERT_TRUE(err) << c.url;
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err;
    EXPECT_EQ(Client().connectionState(), ConnectionState::kDisconnected);
    if (c.type) {
      ASSERT_TRUE(Client().disconnectError()) << c.url;
      EXPECT_EQ(Client().disconnectError()->type, *c.type) << err;
    } else {
      EXPECT_TRUE(base::Is(err, kNotLoopback));
    }
  }

  // A listener whose queue is full never completes the connection: the socket connect
  // time-out ends the attempt.
  int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string full_address = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  std::vector<std::unique_ptr<base::Conn>> fillers;
  for (int i = 0; i < 2; ++i) {
    auto c = base::DialTCP(base::Context::Background(), full_address, 300ms);
    if (c.ok()) fillers.push_back(std::move(c).value());
  }
  auto dial_start = std::chrono::steady_clock::now();
  base::Error timed = Client().connect("ws://" + full_address, "tok-a", Quick(), RoomOptions{});
  EXPECT_LT(std::chrono::steady_clock::now() - dial_start, 4s);
  ASSERT_TRUE(timed);
  EXPECT_TRUE(base::Is(timed, base::kTimeout)) << timed;
  EXPECT_EQ(Client().disconnectError()->type, ErrorType::kTimedOut);
  ::close(full);

  // A join the server holds past the connect time-out ends with timed out, well before
  // the server would answer.
  ASSERT_FALSE(server_.Control({{"cmd", "delay_join"}, {"ms", 5000}}));
  auto start = std::chrono::steady_clock::now();
  base::Error err = Client().connect(server_.url(), "tok-a", Quick(), RoomOptions{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(err.message(), "room connect: no answer to the join within 1s");
  ASSERT_TRUE(Client().disconnectError());
  EXPECT_EQ(Client().disconnectError()->type, ErrorType::kTimedOut);
}

TEST_F(RoomTest, RemovalDeletionAndOwnLeaveEndWithTheirTypes) {
  const std::pair<base::Json, ErrorType> cases[] = {
      {{{"cmd", "remove"}, {"identity", kCompanion}}, ErrorType::kParticipantRemoved},
      {{{"cmd", "delete_room"}, {"room", "r1"}}, ErrorType::kRoomDeleted},
      {nullptr, ErrorType::kCancelled},
  };
  for (const auto& [cmd, type] : cases) {
    size_t from = events_.count();
    ASSERT_FALSE(Client().connect(server_.url(), "tok-companion", Quick(), RoomOptions{}));
    if (cmd.is_null()) {
      Client().disconnect();
    } else {
      ASSERT_FALSE(server_.Control(cmd));
    }
    auto ended = events_.WaitFor(
        [](const base::Json& j) { return j.value("new", "") == ".disconnected"; }, kWait, from);
    ASSERT_TRUE(ended) << cmd;
    ASSERT_TRUE(Client().disconnectError());
    EXPECT_EQ(Client().disconnectError()->type, type) << cmd;
    EXPECT_TRUE(Client().remoteParticipants().empty());
  }
}

TEST_F(RoomTest, LostServerIsRejoinedWithTracksOrGivenUpAfterTheLastAttempt) {
  ConnectOptions co = Quick();
  co.reconnectAttempts = 4;
  co.reconnectAttemptDelay = Seconds(0.2);
  co.reconnectMaxDelay = Seconds(0.4);
  ASSERT_FALSE(Client().connect(server_.url(), "tok-companion", co, RoomOptions{}));
  auto pub = Client().publishVideoTrack(
      MakeScreenShareTrack(CaptureSource{DisplaySource{1}, std::nullopt}, {}), {});
  ASSERT_TRUE(pub.ok());
  const int port = std::stoi(server_.address.substr(server_.address.rfind(':') + 1));

  // The server comes back during the delays: reconnecting, connected, the track again.
  size_t from = events_.count();
  server_.Kill();
  ASSERT_TRUE(events_.WaitFor(
      [](const base::Json& j) { return j.value("new", "") == ".reconnecting"; }, kWait, from));
  RoomServerProcess again;
  ASSERT_FALSE(again.Start(tokens_, port));
  ASSERT_TRUE(events_.WaitFor(
      [](const base::Json& j) { return j.value("new", "") == ".connected"; }, kWait, from));
  auto republished = again.out.WaitEvent("publish", kWait);
  ASSERT_TRUE(republished);
  EXPECT_EQ((*republished)["identity"], kCompanion);
  EXPECT_EQ((*republished)["track"]["name"], kScreenShareTrackName);
  EXPECT_EQ(Client().localTrackPublications().size(), 1u);
  EXPECT_EQ((*pub)->sid, (*republished)["track"]["sid"]);
  EXPECT_TRUE(Client().isScreenShareEnabled());

  // Gone for good: disconnected with a network error once the attempts are used up.
  from = events_.count();
  const size_t debug_from = DebugLines().size();
  again.Kill();
  auto ended = events_.WaitFor(
      [](const base::Json& j) { return j.value("new", "") == ".disconnected"; }, kWait, from);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["old"], ".reconnecting");
  ASSERT_TRUE(Client().disconnectError());
  EXPECT_EQ(Client().disconnectError()->type, ErrorType::kNetwork);
  EXPECT_NE(Client().disconnectError()->message.find("after 4 attempts"), std::string::npos);
  auto debug = DebugLines();
  int attempts = 0;
  for (size_t i = debug_from; i < debug.size(); ++i) {
    attempts += debug[i].find("reconnect attempt") != std::string::npos;
  }
  EXPECT_EQ(attempts, 4);
}

}  // namespace
}  // namespace velbrook::room
