// The quit and resume sequences over real parts: the desktop app's stand-in behind its
// control port, the product tool's stand-in for the services, the scripted helper and
// registration, the loopback enrolment server and the resume file in ~/.velbrook.
#include "mesh/menubar/tests/model_fixture.h"

namespace mesh::menubar {
namespace {

const std::string kCouldNotFinish = "Velbrook could not finish|";

class LifecycleTest : public AppModelTest {
 protected:
  std::string ResumeFile() { return folders_.velbrook_dir() + "/resume-after-quit.json"; }
  void RunUntilSettled(AppModel& m) {
    RunUntil([&m] { return !m.isChangingLifecycle(); });
  }
  void SetServices(const std::string& script) { WriteText(dir_ / "shell/bin/services", script); }
};

TEST_F(LifecycleTest, APlainQuitClosesTheDesktopAppThenExitsOnce) {
  StartDesktopApp();
  AppModel& m = Model();
  m.QuitVelbrook(false);
  m.QuitVelbrook(false);
  EXPECT_TRUE(m.isChangingLifecycle());
  RunUntilSettled(m);
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(ReadText(DesktopEvents()), "ready\nquit\n");
  RunUntil([this] { return !DesktopAppRuns(); });
  EXPECT_TRUE(ServiceCalls().empty());
  EXPECT_FALSE(std::filesystem::exists(ResumeFile()));
  EXPECT_TRUE(alerts_.shown.empty());
}

// The app refuses for about 15 s: meanwhile every further quit and resume is ignored.
TEST_F(LifecycleTest, ADesktopAppThatRefusesKeepsTheMenuBarAppRunning) {
  StartDesktopApp({"--quit-status", "500", "--ignore-term"});
  AppModel& m = Model();
  alerts_.confirm_answer = true;
  m.QuitVelbrook(false);
  WriteText(ResumeFile(), R"({"reconnectVPN":false})");
  m.ResumeAfterCompleteQuit();
  m.QuitVelbrook(true);
  RunUntilSettled(m);
  EXPECT_EQ(alerts_.shown,
            std::vector<std::string>{kCouldNotFinish + kDesktopDidNotQuit.message()});
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(DesktopAppRuns());
  EXPECT_TRUE(ServiceCalls().empty());
  EXPECT_EQ(ReadText(ResumeFile()), R"({"reconnectVPN":false})");
  EXPECT_FALSE(m.needsResume());
}

TEST_F(LifecycleTest, CompleteQuitByProviderRegistrationAndFailure) {
  constexpr const char* kDisconnect = "disconnectWithReply:";
  struct Case {
    std::string name;
    std::string provider;
    HelperServiceStatus registration;
    std::string services;  // the services stand-in's script
    Json disconnect;       // the helper's answer
    bool confirm;
    std::string file;  // the resume file afterwards; "" none
    size_t disconnects;
    bool exits;
    std::string alert;  // "" none
  };
  const Json ok = Json::object();
  const std::string stop_failed = "Could not services stop. Velbrook is still open; try again.";
  const std::vector<Case> cases = {
      {"cancelled", "corvane", HelperServiceStatus::kEnabled, "exit 0\n", ok, false, "", 0, false,
       ""},
      {"tailscale", "tailscale", HelperServiceStatus::kEnabled, "exit 0\n", ok, true,
       R"({"reconnectVPN":false})", 0, true, ""},
      {"corvane-tsnet", "corvane-tsnet", HelperServiceStatus::kEnabled, "exit 0\n", ok, true,
       R"({"reconnectVPN":false})", 0, true, ""},
      {"corvane", "corvane", HelperServiceStatus::kEnabled, "exit 0\n", ok, true,
       R"({"reconnectVPN":true})", 1, true, ""},
      {"corvane, helper not registered", "corvane", HelperServiceStatus::kNotRegistered, "exit 0\n",
       ok, true, R"({"reconnectVPN":true})", 0, true, ""},
      {"corvane, approval pending", "corvane", HelperServiceStatus::kRequiresApproval, "exit 0\n",
       ok, true, R"({"reconnectVPN":true})", 0, true, ""},
      {"services fail", "corvane", HelperServiceStatus::kEnabled, "exit 1\n", ok, true,
       R"({"reconnectVPN":true})", 0, false, stop_failed},
      {"services too slow", "tailscale", HelperServiceStatus::kEnabled, "sleep 5\n", ok, true,
       R"({"reconnectVPN":false})", 0, false, kServicesTooSlow.message()},
      {"helper error",
       "corvane",
       HelperServiceStatus::kEnabled,
       "exit 0\n",
       {{"reply", "engine busy"}},
       true,
       R"({"reconnectVPN":true})",
       1,
       false,
       "engine busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Short only where the time-out is the case: a loaded machine may take long to start
    // the tool.
    service_timeout_ = c.services == "sleep 5\n" ? 300ms : kServiceTimeout;
    std::filesystem::remove(ResumeFile());
    std::filesystem::remove(dir_ / "shell/bin/calls");
    exits_ = 0;
    alerts_.shown.clear();
    alerts_.confirm_answer = c.confirm;
    SetServices(c.services);
    service_.Set(c.registration);
    service_.ClearCalls();
    StartHelper(kStopped, {{kDisconnect, c.disconnect}});
    StartDesktopApp();
    AppModel& m = Model("tailscale");
    // The quit reads the provider file, not the model's field.
    AppModelProbe::SetProvider(m, TailnetProvider::kCorvane);
    SetProviderFile(c.provider);
    m.QuitVelbrook(true);
    RunUntilSettled(m);

    ASSERT_FALSE(alerts_.shown.empty());
    EXPECT_EQ(alerts_.shown[0],
              "Quit completely?|Your agents and phone access stop until you reopen Velbrook.|"
              "Quit Completely|Cancel|default Cancel");
    EXPECT_EQ(std::vector<std::string>(alerts_.shown.begin() + 1, alerts_.shown.end()),
              c.alert.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{kCouldNotFinish + c.alert});
    EXPECT_EQ(DesktopAppRuns(), !c.confirm);
    EXPECT_EQ(ReadText(ResumeFile()), c.file);
    EXPECT_EQ(m.needsResume(), !c.file.empty());
    EXPECT_EQ(ServiceCalls(),
              c.confirm ? std::vector<std::string>{"services stop"} : std::vector<std::string>{});
    EXPECT_EQ(HelperCalls(kDisconnect), c.disconnects);
    auto registrations = service_.Calls();
    // Asked only when the disconnect is reached.
    EXPECT_EQ(!registrations.empty(),
              c.confirm && c.provider == "corvane" && c.services == "exit 0\n");
    EXPECT_EQ(exits_, c.exits ? 1 : 0);
    EXPECT_FALSE(m.isChangingLifecycle());
    model_.reset();
  }
}

TEST_F(LifecycleTest, AQuitStopsARunningConnectAndWaitsForItsEnd) {
  StartDesktopApp();
  AppModel& m = Model();
  base::TaskHandle connect = StartHeldConnect();
  m.QuitVelbrook(false);
  // The enrolment request is still held: nothing of the quit has happened yet.
  RunFor(300ms);
  EXPECT_FALSE(connect.done());
  EXPECT_EQ(ReadText(DesktopEvents()), "ready\n");
  hold_ = false;
  RunUntilSettled(m);
  EXPECT_TRUE(connect.done());
  EXPECT_EQ(HelperCalls(kConnectSelector), 0u);
  EXPECT_EQ(ReadText(DesktopEvents()), "ready\nquit\n");
  EXPECT_EQ(exits_, 1);
}

TEST_F(LifecycleTest, WhileTheConfirmationIsOpenFurtherQuitsAndResumesAreIgnored) {
  AppModel& m = Model();
  WriteText(ResumeFile(), R"({"reconnectVPN":false})");
  alerts_.while_open = [&m] {
    m.QuitVelbrook(true);
    m.QuitVelbrook(false);
    m.ResumeAfterCompleteQuit();
  };
  m.QuitVelbrook(true);
  loop_.RunUntilIdle();
  EXPECT_EQ(alerts_.shown.size(), 1u);
  EXPECT_FALSE(m.isChangingLifecycle());
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(ServiceCalls().empty());
  EXPECT_TRUE(std::filesystem::exists(ResumeFile()));
}

TEST_F(LifecycleTest, ResumeAtStartFromTheFile) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no file
    int enrol_status;
    bool needs_resume_before;
    size_t enrolments;
    bool started;  // "services start" ran
    bool deleted;
    std::string alert;  // "" none
  };
  const std::string undecodable = "has no \"reconnectVPN\" true or false.";
  const std::vector<Case> cases = {
      {"rejoin", R"({"reconnectVPN":true})", 200, false, 1, true, true, ""},
      {"services only", R"({"reconnectVPN":false})", 200, false, 0, true, true, ""},
      {"empty object", "{}", 200, false, 0, false, false, undecodable},
      {"not JSON", "not json", 200, false, 0, false, false, undecodable},
      {"enrolment fails", R"({"reconnectVPN":true})", 500, false, 1, false, false,
       "Server error 500: busy"},
      {"no file", std::nullopt, 200, false, 0, false, false, ""},
      // A stale resume item goes once there is nothing left to resume.
      {"no file, item offered", std::nullopt, 200, true, 0, false, false, ""},
  };
  StartHelper(kStopped);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ResumeFile());
    std::filesystem::remove(dir_ / "shell/bin/calls");
    std::filesystem::remove(folders_.app_support + "/VelbrookCorvane/app.log");
    alerts_.shown.clear();
    if (c.file) WriteText(ResumeFile(), *c.file);
    {
      std::lock_guard lock(mu_);
      enrol_status_ = c.enrol_status;
      enrol_body_ = c.enrol_status == 200 ? kEnrolReply : "busy";
    }
    const size_t enrolled_before = server_->requests().size();
    const size_t joined_before = HelperCalls(kConnectSelector);
    std::vector<Phase::Kind> phases;
    AppModelParts parts{folders_,   auth_.get(), engine_.get(),
                        log_.get(), &alerts_,    server_->origin()};
    parts.poll_period = 1h;
    parts.desktop = desktop_.get();
    parts.exit = [this] { ++exits_; };
    model_ = AppModel::Create(loop_, std::move(parts));
    AppModel& m = *model_;
    phases.push_back(m.phase().kind);
    m.OnChange([&m, &phases] {
      if (phases.empty() || phases.back() != m.phase().kind) phases.push_back(m.phase().kind);
    });
    if (c.needs_resume_before) {
      RunUntilSettled(m);
      AppModelProbe::SetFlags(m, m.isSignedIn(), false, true);
      m.ResumeAfterCompleteQuit();
    }
    RunUntilSettled(m);

    const bool joined = c.enrolments == 1 && c.enrol_status == 200;
    EXPECT_EQ(server_->requests().size() - enrolled_before, c.enrolments);
    EXPECT_EQ(HelperCalls(kConnectSelector) - joined_before, joined ? 1u : 0u);
    EXPECT_EQ(ServiceCalls(),
              c.started ? std::vector<std::string>{"services start"} : std::vector<std::string>{});
    EXPECT_EQ(std::filesystem::exists(ResumeFile()), c.file && !c.deleted);
    EXPECT_EQ(m.needsResume(), !c.alert.empty());
    ASSERT_EQ(alerts_.shown.size(), c.alert.empty() ? 0u : 1u);
    if (!c.alert.empty()) {
      EXPECT_EQ(alerts_.shown[0].rfind(kCouldNotFinish, 0), 0u);
      EXPECT_NE(alerts_.shown[0].find(c.alert), std::string::npos) << alerts_.shown[0];
    }
    if (joined) {
      EXPECT_EQ(m.StatusText(), "Using Tailscale");
      EXPECT_EQ(m.phase().kind, Phase::kConnected);
      EXPECT_EQ(m.tailnetUser(), "ana@example");
      EXPECT_EQ(phases, (std::vector<Phase::Kind>{Phase::kDisconnected, Phase::kConnected}))
          << "no connecting phase";
      std::string log = AppLog();
      EXPECT_EQ(log.find("enrolling"), std::string::npos) << log;
      EXPECT_EQ(log.find("enroll OK"), std::string::npos) << log;
      EXPECT_NE(log.find("] engine.up returned OK\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(m.phase().kind, Phase::kDisconnected);
    }
    EXPECT_EQ(exits_, 0);
    model_.reset();
  }
}

}  // namespace
}  // namespace mesh::menubar
