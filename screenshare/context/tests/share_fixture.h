// The fixture of the share and room-event tests: a loopback room server with a token
// table, viewer processes, and a room context on fake timers whose loop the test runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "screenshare/context/room_context.h"
#include "screenshare/room/loopback_room.h"
#include "screenshare/room/testing/line_process.h"

namespace velbrook::context {

using namespace std::chrono_literals;
using room::LineProcess;

// Lines written from any thread.
struct Lines {
  void Add(std::string_view l) {
    std::lock_guard lock(mu);
    all.emplace_back(l);
  }
  bool Has(const std::string& l) const {
    std::lock_guard lock(mu);
    return std::find(all.begin(), all.end(), l) != all.end();
  }
  size_t Count(const std::string& l) const {
    std::lock_guard lock(mu);
    return std::count(all.begin(), all.end(), l);
  }
  size_t Size() const {
    std::lock_guard lock(mu);
    return all.size();
  }
  // The context prints from its own threads too: the test clears under the lock.
  void Clear() {
    std::lock_guard lock(mu);
    all.clear();
  }
  mutable std::mutex mu;
  std::vector<std::string> all;
};

// A task that only ends when cancelled (a computer-use run that is still going).
inline base::Task<> Forever() { co_await base::Pause(std::chrono::hours(1)); }

class ShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/share-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ + "/tokens.json") << R"({
      "tok-self": {"room": "r1", "identity": "companion-self"},
      "tok-self-2": {"room": "r1", "identity": "companion-self-2"},
      "tok-viewer": {"room": "r1", "identity": "viewer-1"},
      "tok-viewer-2": {"room": "r1", "identity": "viewer-2"},
      "tok-agent": {"room": "r1", "identity": "agent-1", "kind": "agent"},
      "tok-twin": {"room": "r1", "identity": "velbrook-screen-share-companion"}})";
    ASSERT_FALSE(server_.Start(dir_ + "/tokens.json"));
    Make(1);
  }
  void TearDown() override {
    ctx_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A context whose room reports sourceID as its main display's; the platform's is 1.
  void Make(uint32_t sourceID) {
    ctx_.reset();
    RoomContext::Options o;
    o.print = [this](std::string_view l) { printed_.Add(l); };
    o.log = [this](std::string_view l) { logged_.Add(l); };
    o.screenCaptureAllowed = [this] { return allowed_; };
    o.mainDisplayID = [] { return uint32_t{1}; };
    o.remoteControlDesktop = remoteDesktop_;
    room::LoopbackRoom::Settings rs = roomSettings_;
    rs.mainDisplayID = sourceID;
    ctx_ = RoomContext::Make(loop_, store_, std::make_unique<room::LoopbackRoom>(rs), o);
    ctx_->onShareEnded = [this](const std::string& r) { ended_.push_back(r); };
  }

  // Runs the loop by hand (the timers are fake) until cond holds.
  bool RunUntil(const std::function<bool()>& cond, base::Duration timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      loop_.RunUntilIdle();
      if (cond()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  template <typename T>
  T Await(base::Task<T> t) {
    std::optional<T> out;
    base::Spawn(loop_, Into(std::move(t), &out));
    EXPECT_TRUE(RunUntil([&] { return out.has_value(); }));
    return std::move(*out);
  }
  void Run(base::Task<> t) {
    bool done = false;
    base::Spawn(loop_, Then(std::move(t), &done));
    EXPECT_TRUE(RunUntil([&] { return done; }));
  }
  template <typename T>
  static base::Task<> Into(base::Task<T> t, std::optional<T>* out) {
    out->emplace(co_await std::move(t));
  }
  static base::Task<> Then(base::Task<> t, bool* done) {
    co_await std::move(t);
    *done = true;
  }

  RoomContext::Failure Start(const std::string& token = "tok-self") {
    return Await(ctx_->startCompanionDisplayShare(server_.url(), token));
  }
  std::unique_ptr<LineProcess> Join(const std::string& token) {
    auto p = std::make_unique<LineProcess>();
    EXPECT_FALSE(p->Start(ROOM_VIEWER_BIN, {"-url", server_.url(), "-token", token}));
    EXPECT_TRUE(p->out.WaitEvent("connected", 10s)) << token;
    return p;
  }
  // Waits until the context's room lists n remote participants.
  void SeeParticipants(size_t n) {
    ASSERT_TRUE(RunUntil([&] { return ctx_->room->remoteParticipants().size() == n; }));
  }
  size_t ServerEvents(const std::string& event) {
    size_t n = 0;
    for (const auto& l : server_.out.lines()) n += l.value("event", "") == event;
    return n;
  }

  std::string dir_;
  // The room client's settings of the next Make.
  room::LoopbackRoom::Settings roomSettings_;
  room::RoomServerProcess server_;
  base::FakeTimers timers_;
  base::MainLoop loop_{timers_};
  keystore::MemoryItemStore items_;
  Lines printed_, logged_;
  settings::PreferencesStore store_{loop_, items_, settings::kPreferencesKey,
                                    settings::Preferences{},
                                    [this](std::string_view l) { printed_.Add(l); }};
  bool allowed_ = true;
  // The desktop of the remote-control input (none: never trusted).
  std::shared_ptr<screenshare::control::DesktopPlatform> remoteDesktop_;
  std::vector<std::string> ended_;
  std::shared_ptr<RoomContext> ctx_;
};

}  // namespace velbrook::context
