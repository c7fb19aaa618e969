// The app model: status, refresh, connect, disconnect, the sign-in watch and the menu.
#include "mesh/menubar/tests/model_fixture.h"

namespace mesh::menubar {
namespace {

TEST_F(AppModelTest, StatusTextForEveryProviderAndPhase) {
  AppModel& m = Model();
  struct Case {
    TailnetProvider provider;
    Phase phase;
    std::optional<std::string> user;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TailnetProvider::kTailscale, Phase{Phase::kConnected, ""}, "ana", "Using Tailscale"},
      {TailnetProvider::kTailscale, Phase::Error("x"), std::nullopt, "Using Tailscale"},
      {TailnetProvider::kCorvaneTsnet, Phase{}, std::nullopt, "Direct connection"},
      {TailnetProvider::kCorvane, Phase{}, "ana", "Not connected"},
      {TailnetProvider::kCorvane, Phase{Phase::kConnecting, ""}, std::nullopt, "Connecting\u2026"},
      {TailnetProvider::kCorvane, Phase{Phase::kConnected, ""}, "ana@example",
       "Connected \u00b7 ana@example"},
      {TailnetProvider::kCorvane, Phase{Phase::kConnected, ""}, std::nullopt, "Connected"},
      {TailnetProvider::kCorvane, Phase::Error("Helper unavailable: gone"), std::nullopt,
       "Error: Helper unavailable: gone"},
  };
  for (const auto& c : cases) {
    AppModelProbe::SetProvider(m, c.provider);
    AppModelProbe::Set(m, c.phase, c.user);
    EXPECT_EQ(m.StatusText(), c.text);
  }
}

TEST_F(AppModelTest, AnotherProviderClearsTheFieldsWithoutTheHelperUntilTheFileSwitches) {
  StartHelper(kRunning);
  AppModel& m = Model("tailscale");
  AppModelProbe::Set(m, Phase::Error("kept"), "ana");
  AppModelProbe::SetAddresses(m);
  Refresh();
  EXPECT_EQ(m.StatusText(), "Using Tailscale");
  EXPECT_EQ(m.phase(), Phase::Error("kept"));
  EXPECT_EQ(m.selfIP(), std::nullopt);
  EXPECT_TRUE(m.selfIPs().empty());
  EXPECT_EQ(m.selfDNSName(), std::nullopt);
  EXPECT_TRUE(m.peers().empty());
  EXPECT_EQ(m.tailnetUser(), std::nullopt);
  EXPECT_EQ(HelperCalls(kStatusSelector), 0u);

  SetProviderFile("corvane");
  Refresh();
  EXPECT_EQ(m.provider(), TailnetProvider::kCorvane);
  EXPECT_EQ(HelperCalls(kStatusSelector), 1u);
  EXPECT_EQ(m.StatusText(), "Connected");
}

TEST_F(AppModelTest, RefreshOutcomesByPhase) {
  enum Outcome { kRun, kRunNoSelf, kStop, kFail };
  const Phase disconnected, connecting{Phase::kConnecting, ""}, connected{Phase::kConnected, ""};
  const Phase failed = Phase::Error("earlier");
  const std::string unavailable = "Helper unavailable";
  struct Case {
    Outcome outcome;
    Phase from;
    Phase::Kind to;
    bool addresses;  // the running status's addresses are shown
    bool kept;       // the earlier addresses are kept
  };
  std::vector<Case> cases;
  for (const Phase& from : {disconnected, connecting, connected, failed}) {
    cases.push_back({kRun, from, Phase::kConnected, true, false});
    cases.push_back({kRunNoSelf, from, Phase::kConnected, false, false});
    bool busy = from.kind == Phase::kConnecting;
    cases.push_back({kStop, from, busy ? Phase::kConnecting : Phase::kDisconnected, false, busy});
    cases.push_back({kFail, from, busy ? Phase::kConnecting : Phase::kError, false, false});
  }
  AppModel& m = Model();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "outcome " << c.outcome << " from " << c.from.kind);
    if (c.outcome == kFail) {
      helper_->Kill();
    } else {
      StartHelper(c.outcome == kRun         ? kRunning
                  : c.outcome == kRunNoSelf ? kRunningNoSelf
                                            : kStopped);
    }
    AppModelProbe::Set(m, c.from, "ana@example");
    AppModelProbe::SetAddresses(m);
    Refresh();
    EXPECT_EQ(m.phase().kind, c.to);
    if (c.to == Phase::kError) {
      EXPECT_EQ(m.phase().message.rfind(unavailable, 0), 0u) << m.phase().message;
    }
    EXPECT_EQ(m.tailnetUser(), "ana@example");
    if (c.addresses) {
      EXPECT_EQ(m.selfIP(), "100.64.0.1");
      EXPECT_EQ(m.selfIPs(), (std::vector<std::string>{"fd7a::1", "100.64.0.1"}));
      EXPECT_EQ(m.selfDNSName(), "mac.t.ts.net");
      ASSERT_EQ(m.peers().size(), 1u);
      EXPECT_EQ(m.peers()[0].id, "p1");
    } else if (c.kept) {
      EXPECT_EQ(m.selfIP(), "100.64.0.9");
      EXPECT_EQ(m.peers().size(), 1u);
    } else {
      EXPECT_EQ(m.selfIP(), std::nullopt);
      EXPECT_TRUE(m.selfIPs().empty());
      EXPECT_EQ(m.selfDNSName(), std::nullopt);
      EXPECT_TRUE(m.peers().empty());
    }
  }
}

TEST_F(AppModelTest, AnUnchangedStatusNotifiesNothing) {
  AppModel& m = Model();
  StartHelper(kRunning);
  Refresh();
  EXPECT_GT(changes_, 0);
  changes_ = 0;
  Refresh();
  EXPECT_EQ(changes_, 0);

  // The first call after the stand-in's end may still see the cached connection drop;
  // from then on every call fails the same way.
  helper_->Kill();
  EXPECT_FALSE(engine_->daemon().Version().ok());
  Refresh();
  EXPECT_EQ(m.phase().kind, Phase::kError);
  changes_ = 0;
  Refresh();
  EXPECT_EQ(changes_, 0) << "two error phases with the same message are equal";
}

TEST_F(AppModelTest, ConnectEnrolsThenJoinsAndLogsWithoutTheKey) {
  StartHelper(kStopped);
  AppModel& m = Model();
  Connect();
  EXPECT_EQ(m.phase().kind, Phase::kConnected);
  EXPECT_EQ(m.StatusText(), "Connected \u00b7 ana@example");
  auto calls = helper_->Calls(kConnectSelector);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["args"],
            Json::array({"https://coord.example", "tskey-secret-77", "ana-s-mac"}));
  std::string log = AppLog();
  for (const char* line : {"] connectWithVelbrook: enrolling\u2026\n",
                           "] enroll OK: control=https://coord.example user=ana@example\n",
                           "] join -> engine.up(control=https://coord.example, host=ana-s-mac)\n",
                           "] engine.up returned OK\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
  }
  EXPECT_EQ(log.find("tskey"), std::string::npos);
  auto reqs = server_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(http::Find(reqs[0].headers, "Authorization"), "Bearer tok-1");

  // From connected, a connect enrols and joins again.
  Connect();
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(HelperCalls(kConnectSelector), 2u);
}

TEST_F(AppModelTest, AConnectWhileConnectingDoesNothing) {
  AppModel& m = Model();
  base::TaskHandle first = StartHeldConnect();
  EXPECT_EQ(m.phase().kind, Phase::kConnecting);
  m.ConnectWithVelbrook();
  hold_ = false;
  RunUntil([first] { return first.done(); });
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(HelperCalls(kConnectSelector), 1u);
}

TEST_F(AppModelTest, FailedConnectsShowTheirErrorAndLogNoKey) {
  StartHelper(kStopped);
  AppModel& m = Model();
  {
    std::lock_guard lock(mu_);
    enrol_status_ = 500;
    enrol_body_ = "busy";
  }
  Connect();
  EXPECT_EQ(m.StatusText(), "Error: Server error 500: busy");
  EXPECT_NE(AppLog().find("] connectWithVelbrook FAILED: "), std::string::npos);
  Refresh();
  EXPECT_EQ(m.StatusText(), "Not connected");

  // A reply that fails to decode never brings its bytes, the auth key, into the log.
  for (const char* body :
       {R"({"auth_key":"tskey-secret-77",)", R"({"auth_key":"tskey-secret-77"})"}) {
    {
      std::lock_guard lock(mu_);
      enrol_status_ = 200;
      enrol_body_ = body;
    }
    Connect();
    EXPECT_EQ(m.phase().kind, Phase::kError);
    EXPECT_EQ(m.phase().message.find("tskey"), std::string::npos);
  }
  EXPECT_EQ(AppLog().find("tskey"), std::string::npos);
  EXPECT_EQ(HelperCalls(kConnectSelector), 0u);
}

TEST_F(AppModelTest, AwaitingApprovalOpensTheSettingsAndShowsTheSentence) {
  StartHelper(kStopped);
  service_.Set(HelperServiceStatus::kRequiresApproval);
  AppModel& m = Model();
  Connect();
  EXPECT_EQ(m.phase(), Phase::Error(mesh::kNeedsApproval.message()));
  auto calls = service_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "open-login-items"), calls.end());
  EXPECT_EQ(HelperCalls(kConnectSelector), 0u);
}

TEST_F(AppModelTest, ARunningStatusDuringTheJoinConnectsBeforeItReturns) {
  StartHelper(kRunning, {{kConnectSelector, {{"delay_ms", 600}}}});
  AppModel& m = Model();
  m.ConnectWithVelbrook();
  base::TaskHandle task = m.connectTask();
  RunUntil([this] { return HelperCalls(kConnectSelector) == 1; });
  EXPECT_EQ(m.phase().kind, Phase::kConnecting);
  Refresh();
  EXPECT_FALSE(task.done());
  EXPECT_EQ(m.phase().kind, Phase::kConnected);
  EXPECT_EQ(m.tailnetUser(), std::nullopt);
  RunUntil([task] { return task.done(); });
  EXPECT_EQ(m.StatusText(), "Connected \u00b7 ana@example");
}

TEST_F(AppModelTest, HostLabelFromTheComputerNameOrTheDefault) {
  Model("corvane", [] { return std::optional<std::string>(); });
  EXPECT_EQ(model_->HostLabel(), "velbrook-mac");
  Model("corvane", [] { return std::optional<std::string>("Ana\u2019s iMac (2)"); });
  EXPECT_EQ(model_->HostLabel(), mesh::SanitizedDNSLabel("Ana\u2019s iMac (2)"));
}

TEST_F(AppModelTest, DisconnectEndsDisconnectedEvenWithoutTheHelper) {
  AppModel& m = Model();
  AppModelProbe::Set(m, Phase{Phase::kConnected, ""}, "ana");
  AppModelProbe::SetAddresses(m);
  m.Disconnect();
  RunUntil([&m] { return m.phase().kind == Phase::kDisconnected; });
  EXPECT_EQ(m.StatusText(), "Not connected");
  EXPECT_EQ(m.selfIP(), std::nullopt);
  EXPECT_TRUE(m.peers().empty());
  EXPECT_EQ(m.selfIPs().size(), 2u);
  EXPECT_EQ(m.selfDNSName(), "old.tail.ts.net");
  EXPECT_EQ(m.tailnetUser(), "ana");
}

TEST_F(AppModelTest, DisconnectWhileEnrollingStopsTheConnect) {
  AppModel& m = Model();
  base::TaskHandle connect = StartHeldConnect();
  m.Disconnect();
  hold_ = false;
  RunUntil([&] { return connect.done() && HelperCalls(kDisconnectSelector) == 1; });
  RunUntil([&m] { return m.phase().kind == Phase::kDisconnected; });
  EXPECT_EQ(HelperCalls(kConnectSelector), 0u);
}

TEST_F(AppModelTest, SignInFollowsTheFolderWatch) {
  AppModel& m = Model();
  ASSERT_TRUE(m.watchingSignIn());
  EXPECT_FALSE(m.isSignedIn());
  std::string dir = folders_.velbrook_dir();
  WriteText(dir + "/tmp-auth", R"({"refresh_token":"r"})");
  std::filesystem::rename(dir + "/tmp-auth", dir + "/auth.json");
  RunUntil([&m] { return m.isSignedIn(); });
  EXPECT_EQ(changes_, 1);
  std::filesystem::rename(dir + "/auth.json", dir + "/../gone.json");
  RunUntil([&m] { return !m.isSignedIn(); });

  // Without the folder at start there is no watch, and no error.
  std::filesystem::remove_all(dir);
  Model();
  EXPECT_FALSE(model_->watchingSignIn());
}

// One line per entry, indented by depth: "-" a separator, "(text)" a row, "[label]" a
// disabled item.
void Render(const std::vector<MenuItem>& items, int depth, std::string& out) {
  for (const auto& m : items) {
    out += std::string(depth * 2, ' ');
    if (m.separator) {
      out += "-";
    } else if (!m.action && m.children.empty()) {
      out += "(" + m.label + ")";
    } else if (!m.enabled) {
      out += "[" + m.label + "]";
    } else {
      out += m.label;
    }
    out += "\n";
    Render(m.children, depth + 1, out);
  }
}

MenuItem* Find(std::vector<MenuItem>& items, const std::string& label) {
  for (auto& m : items) {
    if (m.label == label) return &m;
    if (MenuItem* inner = Find(m.children, label)) return inner;
  }
  return nullptr;
}

TEST_F(AppModelTest, TheMenuFollowsTheModel) {
  AppModel& m = Model();
  const std::string quit = "Quit\n  Quit\n  Quit Completely\u2026\n";
  const mesh::Node bare{.id = "b"};
  const mesh::Node full{.id = "f",
                        .hostName = "box",
                        .dnsName = "box.t.ts.net.",
                        .os = "linux",
                        .tailscaleIPs = {"100.64.0.2", "fd7a::2", "1.2::3"},
                        .online = true,
                        .relay = "fra",
                        .curAddr = "10.0.0.2:41641"};
  const mesh::Node relayed{.id = "r", .hostName = "", .online = true, .relay = "fra"};
  const mesh::Node waiting{.id = "w", .hostName = "pi", .online = true};
  struct Case {
    std::string name;
    TailnetProvider provider;
    Phase phase;
    bool signed_in, lifecycle, resume;
    std::optional<std::string> ip;
    std::vector<std::string> ips;
    std::optional<std::string> dns;
    std::vector<mesh::Node> peers;
    std::string menu;
  };
  const Phase connected{Phase::kConnected, ""};
  const std::vector<Case> cases = {
      {"tailscale",
       TailnetProvider::kTailscale,
       connected,
       true,
       false,
       false,
       {},
       {},
       {},
       {},
       "(Using Tailscale)\n-\nOpen Velbrook\n-\n(Managed by the Tailscale app)\n-\n" + quit},
      {"corvane-tsnet with a resume",
       TailnetProvider::kCorvaneTsnet,
       Phase{},
       true,
       false,
       true,
       {},
       {},
       {},
       {},
       "(Direct connection)\n-\nOpen Velbrook\n-\n(Per-app connection \u00b7 no system "
       "VPN)\n-\nResume Velbrook\n" +
           quit},
      {"error, signed in",
       TailnetProvider::kCorvane,
       Phase::Error("x"),
       true,
       false,
       false,
       {},
       {},
       {},
       {},
       "(Error: x)\n-\nOpen Velbrook\n-\nConnect\n-\n" + quit},
      {"disconnected, signed out",
       TailnetProvider::kCorvane,
       Phase{},
       false,
       false,
       false,
       {},
       {},
       {},
       {},
       "(Not connected)\n-\nOpen Velbrook\n-\nSign in to Velbrook\u2026\n-\n" + quit},
      {"connecting during a quit",
       TailnetProvider::kCorvane,
       Phase{Phase::kConnecting, ""},
       true,
       true,
       true,
       {},
       {},
       {},
       {},
       "(Connecting\u2026)\n-\n[Open Velbrook]\n-\n(Connecting\u2026)\nCancel\n-\n"
       "[Resume Velbrook]\n[Quit]\n  Quit\n  Quit Completely\u2026\n(Please wait\u2026)\n"},
      {"connected, no address, no peers",
       TailnetProvider::kCorvane,
       connected,
       true,
       false,
       false,
       {},
       {},
       {},
       {},
       "(Connected)\n-\nOpen Velbrook\n-\n-\n(No other devices)\n-\nDisconnect\n-\n" + quit},
      {"connected, IPv4 only, peers",
       TailnetProvider::kCorvane,
       connected,
       true,
       false,
       false,
       "100.64.0.1",
       {"100.64.0.1"},
       {},
       {bare, full, relayed, waiting},
       "(Connected)\n-\nOpen Velbrook\n-\nThis Mac \u2014 100.64.0.1\n  Copy IPv4  100.64.0.1\n-\n"
       "unknown \u2014 offline\n  -\n  (offline)\n"
       "box \u2014 Direct\n  Copy name  box.t.ts.net\n  Copy IPv4  100.64.0.2\n"
       "  Copy IPv4  1.2::3\n  Copy IPv6  fd7a::2\n  Copy IPv6  1.2::3\n  -\n  (direct "
       "10.0.0.2:41641)\n  (linux)\n"
       " \u2014 DERP fra\n  -\n  (relay fra)\n"
       "pi \u2014 connecting\u2026\n  -\n  (connecting\u2026)\n"
       "-\nDisconnect\n-\n" +
           quit},
  };
  MemoryPasteboard board;
  auto none = [] {};
  const MenuActions idle{none, none, none, none, none, [](bool) {}, &board};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppModelProbe::SetProvider(m, c.provider);
    AppModelProbe::Set(m, c.phase);
    AppModelProbe::SetFlags(m, c.signed_in, c.lifecycle, c.resume);
    AppModelProbe::SetSelf(m, c.ip, c.ips, c.dns, c.peers);
    std::string out;
    Render(MenuBody(m, idle), 0, out);
    EXPECT_EQ(out, c.menu);
  }
}

TEST_F(AppModelTest, EachMenuItemCallsItsAction) {
  AppModel& m = Model();
  std::vector<std::string> called;
  MemoryPasteboard board;
  auto note = [&called](std::string what) { return [&called, what] { called.push_back(what); }; };
  MenuActions actions{note("open"),
                      note("connect"),
                      note("sign-in"),
                      note("disconnect"),
                      note("resume"),
                      [&called](bool completely) { called.push_back(completely ? "quit all" : "quit"); },
                      &board};
  AppModelProbe::SetFlags(m, true, false, true);
  auto menu = MenuBody(m, actions);
  for (const char* label :
       {"Open Velbrook", "Connect", "Resume Velbrook", "Quit Completely\u2026"}) {
    ASSERT_TRUE(Find(menu, label)) << label;
    Find(menu, label)->action();
  }
  Find(Find(menu, "Quit")->children, "Quit")->action();
  AppModelProbe::SetFlags(m, false, false, false);
  menu = MenuBody(m, actions);
  Find(menu, "Sign in to Velbrook\u2026")->action();
  AppModelProbe::Set(m, Phase{Phase::kConnected, ""});
  AppModelProbe::SetSelf(m, "100.64.0.1", {"100.64.0.1"}, "mac.t.ts.net", {});
  menu = MenuBody(m, actions);
  Find(menu, "Disconnect")->action();
  EXPECT_EQ(called, (std::vector<std::string>{"open", "connect", "resume", "quit all", "quit",
                                              "sign-in", "disconnect"}));
  board.SetText("old");
  Find(menu, "Copy name  mac.t.ts.net")->action();
  EXPECT_EQ(board.text(), "mac.t.ts.net");

  // Opening the menu writes the sign-in state only on a change, then refreshes.
  changes_ = 0;
  MenuOpens(m);
  EXPECT_EQ(changes_, 0);
  WriteText(folders_.velbrook_dir() + "/auth.json", R"({"refresh_token":"r"})");
  MenuOpens(m);
  EXPECT_TRUE(m.isSignedIn());
}

}  // namespace
}  // namespace mesh::menubar
