#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/task.h"
#include "screenshare/keystore/testing/private_bus.h"
#include "screenshare/settings/preferences.h"
#include "screenshare/settings/value_store.h"

namespace velbrook::settings {
namespace {

using namespace std::chrono_literals;
using Store = ValueStore<Preferences>;

// A stored document with every key set away from its default.
base::Json FullDocument() {
  return base::Json::parse(R"({
    "url": "ws://127.0.0.1:7880", "token": "tok", "e2eeKey": "key", "isE2eeEnabled": true,
    "autoSubscribe": false, "simulcast": false, "adaptiveStream": false, "dynacast": false,
    "reportStats": false, "singlePeerConnection": true, "videoViewVisible": false,
    "showInformationOverlay": true, "preferSampleBufferRendering": true, "videoViewMode": 1,
    "videoViewMirrored": true,
    "connectionHistory": [{"updated": 7.5, "url": "ws://h", "token": "t", "e2ee": false,
                           "e2eeKey": "", "roomSid": {"stringValue": "RM_1"},
                           "roomName": "r1", "participantIdentity": {"stringValue": "me"}}]
  })");
}

TEST(ValueStore, LoadsAValidDocumentAndTheDefaultsForAnythingElse) {
  Preferences full;
  full.url = "ws://127.0.0.1:7880";
  full.token = "tok";
  full.e2eeKey = "key";
  full.isE2eeEnabled = true;
  full.autoSubscribe = full.simulcast = full.adaptiveStream = full.dynacast = full.reportStats =
      false;
  full.singlePeerConnection = true;
  full.videoViewVisible = false;
  full.showInformationOverlay = full.preferSampleBufferRendering = full.videoViewMirrored = true;
  full.videoViewMode = 1;
  ConnectionHistory h;
  h.url = "ws://h";
  h.token = "t";
  full.connectionHistory.insert(h);

  auto without = [](const char* key) {
    base::Json d = FullDocument();
    d.erase(key);
    return base::WriteJson(d);
  };
  auto with = [](const char* key, base::Json v) {
    base::Json d = FullDocument();
    d[key] = v;
    return base::WriteJson(d);
  };
  base::Json bad_entry = FullDocument();
  bad_entry["connectionHistory"][0].erase("e2eeKey");
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {base::WriteJson(FullDocument()), true},
      {without("connectionHistory"), false},
      {without("url"), false},
      {with("autoSubscribe", "yes"), false},
      {with("videoViewMode", true), false},
      {with("videoViewMode", 0.5), false},
      {with("token", 3), false},
      {base::WriteJson(bad_entry), false},
      {"{not json", false},
      {"[]", false},
      {std::nullopt, false},  // no item at all
  };
  for (const auto& [doc, valid] : cases) {
    base::FakeTimers timers;
    base::MainLoop loop(timers);
    keystore::MemoryItemStore items;
    if (doc) items.items[kPreferencesKey] = *doc;
    std::vector<std::string> printed;
    Store store(loop, items, kPreferencesKey, Preferences{},
                [&](std::string_view l) { printed.emplace_back(l); });
    const Preferences& got = store.value();
    EXPECT_EQ(got, valid ? full : Preferences{}) << doc.value_or("<none>");
    if (valid) {
      EXPECT_EQ(got.connectionHistory.begin()->roomName, "r1");
      EXPECT_EQ(got.connectionHistory.begin()->updated, 7.5);
      EXPECT_EQ(got.connectionHistory.begin()->description(), "r1 me ws://h");
    }
    timers.Advance(5s);
    loop.RunUntilIdle();
    EXPECT_EQ(items.writes, 0);  // loading writes nothing, and says nothing
    EXPECT_TRUE(printed.empty());
  }
  // The defaults are those of the settings record.
  Preferences d;
  EXPECT_TRUE(d.autoSubscribe && d.simulcast && d.adaptiveStream && d.dynacast && d.reportStats);
  EXPECT_FALSE(d.isE2eeEnabled || d.singlePeerConnection);
}

class StoreTimingTest : public ::testing::Test {
 protected:
  void Set(const std::string& url) {
    Preferences p = store_.value();
    p.url = url;
    store_.setValue(p);
  }
  void Advance(base::Duration d) {
    timers_.Advance(d);
    loop_.RunUntilIdle();
  }
  std::string Stored() {
    auto doc = base::ParseJson(items_.items[kPreferencesKey]);
    return doc.ok() ? doc->value("url", "?") : "?";
  }

  base::FakeTimers timers_;
  base::MainLoop loop_{timers_};
  keystore::MemoryItemStore items_;
  std::vector<std::string> printed_;
  Store store_{loop_, items_, kPreferencesKey, Preferences{},
               [this](std::string_view l) { printed_.emplace_back(l); }};
};

TEST_F(StoreTimingTest, ABurstOfChangesIsOneWriteASecondAfterTheLast) {
  Set("a");
  Advance(500ms);
  Set("b");
  Advance(999ms);
  EXPECT_EQ(items_.writes, 0);
  Advance(1ms);
  EXPECT_EQ(items_.writes, 1);
  EXPECT_EQ(Stored(), "b");
  Advance(10s);
  EXPECT_EQ(items_.writes, 1);
}

TEST_F(StoreTimingTest, AnEqualValueSchedulesNothingAndLeavesAPendingWrite) {
  store_.setValue(store_.value());
  Advance(5s);
  EXPECT_EQ(items_.writes, 0);

  Set("c");
  Advance(900ms);
  Set("c");  // equal: the pending write keeps its time
  Advance(100ms);
  EXPECT_EQ(items_.writes, 1);

  // History entries that differ only in their time are one entry of the set.
  Preferences p = store_.value();
  ConnectionHistory h;
  h.url = "ws://h";
  h.token = "t";
  h.updated = 1;
  p.connectionHistory.insert(h);
  h.updated = 2;
  p.connectionHistory.insert(h);
  EXPECT_EQ(p.connectionHistory.size(), 1u);
  store_.setValue(p);
  Advance(1s);
  EXPECT_EQ(items_.writes, 2);
  Preferences later = store_.value();
  later.connectionHistory = {h};  // updated 2 instead of 1
  EXPECT_EQ(later, store_.value());
  store_.setValue(later);
  Advance(5s);
  EXPECT_EQ(items_.writes, 2);
  EXPECT_EQ(std::hash<ConnectionHistory>()(h),
            std::hash<ConnectionHistory>()(*store_.value().connectionHistory.begin()));
}

TEST_F(StoreTimingTest, AFailedWriteIsPrintedAndTheNextChangeWrites) {
  items_.fail_writes = base::Error::New("store refused");
  Set("x");
  Advance(1s);
  EXPECT_EQ(printed_,
            std::vector<std::string>{"Failed to write in Keychain, error: store refused"});
  Advance(10s);  // no retry of its own
  EXPECT_EQ(printed_.size(), 1u);
  items_.fail_writes = base::Error();
  Set("y");
  Advance(1s);
  EXPECT_EQ(items_.writes, 1);
  EXPECT_EQ(Stored(), "y");
}

TEST_F(StoreTimingTest, ExitHooksWriteAPendingChangeAtOnce) {
  Set("last");
  loop_.RunExitHooks();
  EXPECT_EQ(items_.writes, 1);
  EXPECT_EQ(Stored(), "last");
  Advance(2s);
  EXPECT_EQ(items_.writes, 1);  // the delayed write was taken over, not repeated
}

TEST(ValueStore, ReleaseDropsThePendingWrite) {
  base::FakeTimers timers;
  base::MainLoop loop(timers);
  keystore::MemoryItemStore items;
  {
    Store store(loop, items, kPreferencesKey, Preferences{});
    Preferences p;
    p.url = "lost";
    store.setValue(p);
  }
  timers.Advance(2s);
  loop.RunUntilIdle();
  loop.RunExitHooks();  // the hook of a released store does nothing
  EXPECT_EQ(items.writes, 0);
}

TEST(ValueStore, BothBackendsRoundTripADocument) {
  char tmpl[] = "/tmp/settings-test-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  keystore::PrivateSecretService bus;
  ASSERT_FALSE(bus.Start(dir));
  auto secret = keystore::OpenSecretService(kService);
  ASSERT_TRUE(secret.ok()) << secret.error();
  auto files = keystore::OpenFileStore(dir + "/fallback");
  Preferences want = base::JsonAs<Preferences>(FullDocument()).value();
  for (keystore::ItemStore* items : {secret->get(), files.get()}) {
    base::FakeTimers timers;
    base::MainLoop loop(timers);
    {
      Store store(loop, *items, kPreferencesKey, Preferences{});
      EXPECT_EQ(store.value(), Preferences{});
      store.setValue(want);
      timers.Advance(1s);
      loop.RunUntilIdle();
    }
    Store reloaded(loop, *items, kPreferencesKey, Preferences{});
    EXPECT_EQ(reloaded.value(), want);
    EXPECT_EQ(reloaded.value().connectionHistory.begin()->roomSid, "RM_1");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velbrook::settings
