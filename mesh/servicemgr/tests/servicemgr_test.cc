// The service manager daemon on temporary folders, driven by a caller program inside
// test bundles (as root and as an unprivileged user) and by velbrook-launchctl.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/net.h"
#include "base/process.h"
#include "mesh/servicemgr/tests/fixture.h"

namespace mesh::servicemgr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BundleSpec;
using testing::kJobLabel;
using testing::kJobPlist;
using testing::kNobody;

class ServiceManager : public testing::DaemonFixture {
 protected:
  void SetUp() override {
    DaemonFixture::SetUp();
    if (IsSkipped()) return;
    dirs_ = testing::DaemonDirs::Under(root_);
    fs::create_directories(dirs_.service_dir);
  }
  std::string ServiceSocket() const { return dirs_.service_dir + "/" + kJobLabel + ".sock"; }
};

std::string Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 07777);
}

TEST_F(ServiceManager, StatusesApprovalAndRestart) {
  std::string app = MakeBundle("App", BundleSpec{});
  // A bundle without the description, and a program outside any bundle's MacOS.
  std::string bare = MakeBundle("Bare", BundleSpec{.description = false});
  StartDaemon();

  EXPECT_EQ(Caller(bare, "status", kJobPlist), Status("notFound"));
  EXPECT_EQ(Caller(app, "status", "other.plist"), Status("notFound"));
  EXPECT_EQ(Caller(app, "status", "../App.app/x.plist"), Status("notFound"));
  EXPECT_EQ(Caller(app, "status", kJobPlist), Status("notRegistered"));

  // An unprivileged caller's registration waits for root's approval, socket unbound.
  EXPECT_EQ(Caller(app, "register", kJobPlist, kNobody), base::Json::object());
  EXPECT_EQ(Caller(app, "status", kJobPlist, kNobody), Status("requiresApproval"));
  EXPECT_EQ(Mode(ServiceSocket()), "missing");
  auto refused = Caller(app, "approve", kJobLabel, kNobody);
  EXPECT_EQ(refused["error"]["code"], kAuthorizationFailure) << refused;
  EXPECT_EQ(Caller(app, "status", kJobPlist, kNobody), Status("requiresApproval"));

  auto approve = Launchctl({"approve", kJobLabel});
  EXPECT_TRUE(approve.status.success()) << approve.err;
  EXPECT_EQ(Caller(app, "status", kJobPlist, kNobody), Status("enabled"));
  EXPECT_EQ(Mode(ServiceSocket()), "666");

  // The approval is remembered for the label and bundle across a new registration.
  EXPECT_EQ(Caller(app, "unregister", kJobPlist, kNobody), base::Json::object());
  EXPECT_EQ(Caller(app, "status", kJobPlist), Status("notRegistered"));
  EXPECT_EQ(Mode(ServiceSocket()), "missing");
  auto again = Caller(app, "unregister", kJobPlist);
  EXPECT_EQ(again["error"]["code"], kJobNotFound) << again;
  EXPECT_EQ(Caller(app, "register", kJobPlist, kNobody), base::Json::object());
  EXPECT_EQ(Caller(app, "status", kJobPlist, kNobody), Status("enabled"));

  // Another bundle with a description of the same label sees that job; its own
  // registration is refused while the first holds the label.
  std::string other = MakeBundle("Other", BundleSpec{});
  EXPECT_EQ(Caller(other, "status", kJobPlist), Status("enabled"));
  auto taken = Caller(other, "register", kJobPlist);
  EXPECT_EQ(taken["error"]["code"], kAlreadyRegistered) << taken;

  // A restarted daemon has its registry: the job is enabled and its socket bound again.
  StopDaemon();
  EXPECT_EQ(Caller(app, "status", kJobPlist)["status"], "notFound") << "no daemon";
  StartDaemon();
  EXPECT_EQ(Caller(app, "status", kJobPlist, kNobody), Status("enabled"));
  EXPECT_EQ(Mode(ServiceSocket()), "666");
  EXPECT_EQ(ReadLineFrom(ServiceSocket()), "stub");

  // Unregistered by the other bundle's build, whichever registered it.
  EXPECT_EQ(Caller(other, "unregister", kJobPlist), base::Json::object());
  EXPECT_EQ(Caller(app, "status", kJobPlist), Status("notRegistered"));
}

TEST_F(ServiceManager, AutomaticApproval) {
  std::string app = MakeBundle("App", BundleSpec{});
  StartDaemon({"--approval=auto"});
  EXPECT_EQ(Caller(app, "register", kJobPlist, kNobody), base::Json::object());
  EXPECT_EQ(Caller(app, "status", kJobPlist, kNobody), Status("enabled"));
}

TEST_F(ServiceManager, RefusedRegistrations) {
  struct Case {
    std::string name;
    BundleSpec spec;
    std::function<void(const std::string& bundle)> spoil;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"bundle under a folder writable by others", BundleSpec{.under = "open"},
       [&](const std::string&) { ::chmod((root_ + "/open").c_str(), 0777); }, kInvalidSignature},
      {"description writable by group", BundleSpec{},
       [](const std::string& b) {
         ::chmod((b + "/Contents/Library/LaunchDaemons/" + kJobPlist).c_str(), 0664);
       },
       kInvalidSignature},
      {"program not owned by root", BundleSpec{},
       [](const std::string& b) {
         [[maybe_unused]] int r = ::chown((b + "/Contents/MacOS/job").c_str(), kNobody, kNobody);
       },
       kInvalidSignature},
      {"program outside the bundle", BundleSpec{.program = "Contents/../../outside-job"},
       [&](const std::string&) { fs::copy_file(STUB_JOB_BIN, root_ + "/outside-job"); },
       kToolNotValid},
      {"program linked to outside the bundle", BundleSpec{.program = "Contents/MacOS/link"},
       [&](const std::string& b) {
         fs::copy_file(STUB_JOB_BIN, root_ + "/linked-job", fs::copy_options::skip_existing);
         fs::create_symlink(root_ + "/linked-job", b + "/Contents/MacOS/link");
       },
       kToolNotValid},
      {"description without MachServices", BundleSpec{.services = {}}, nullptr, kInvalidPlist},
      {"description that is not a property list", BundleSpec{.raw_description = "{\"Label\":1}"},
       nullptr, kInvalidPlist},
  };
  StartDaemon({"--approval=auto"});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bundle = MakeBundle("Case" + std::to_string(n++), c.spec);
    if (c.spoil) c.spoil(bundle);
    auto reply = Caller(bundle, "register", kJobPlist);
    EXPECT_EQ(reply["error"]["domain"], "SMAppServiceErrorDomain") << reply;
    EXPECT_EQ(reply["error"]["code"], c.code) << reply;
    EXPECT_EQ(Caller(bundle, "status", kJobPlist)["status"],
              c.code == kInvalidPlist ? "notFound" : "notRegistered");
  }
  EXPECT_EQ(Mode(ServiceSocket()), "missing");
}

TEST_F(ServiceManager, PrintAndApprovalNotice) {
  std::string app = MakeBundle("App", BundleSpec{});
  StartDaemon();
  auto unknown = Launchctl({"print", std::string("system/") + kJobLabel});
  EXPECT_NE(unknown.status.code, 0);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find(kJobLabel), std::string::npos) << unknown.err;

  EXPECT_EQ(Caller(app, "register", kJobPlist), base::Json::object());
  auto idle = Launchctl({"print", std::string("system/") + kJobLabel});
  EXPECT_TRUE(idle.status.success()) << idle.err;
  EXPECT_EQ(idle.out.rfind(std::string("system/") + kJobLabel + " = {\n", 0), 0u) << idle.out;
  EXPECT_NE(idle.out.find("\n\tstate = not running\n"), std::string::npos) << idle.out;
  EXPECT_NE(idle.out.find("\n\tlast exit code = (never exited)\n"), std::string::npos);
  EXPECT_EQ(idle.out.find("spawn failed"), std::string::npos);

  EXPECT_EQ(DaemonLog().find("approval requested"), std::string::npos);
  EXPECT_EQ(Caller(app, "open-approval", "-"), base::Json::object());
  EXPECT_NE(DaemonLog().find("approval requested"), std::string::npos) << DaemonLog();
}

TEST_F(ServiceManager, UnregisterWhileTheJobStops) {
  std::string app = MakeBundle("App", BundleSpec{.linger = true});
  StartDaemon();
  std::string print = "system/" + std::string(kJobLabel);

  // Immediate: returns with the job removed while its process still lingers.
  EXPECT_EQ(Caller(app, "register", kJobPlist), base::Json::object());
  EXPECT_EQ(ReadLineFrom(ServiceSocket()), "stub");
  EXPECT_NE(Launchctl({"print", print}).out.find("\tstate = running\n"), std::string::npos);
  EXPECT_EQ(Caller(app, "unregister", kJobPlist), base::Json::object());
  EXPECT_EQ(Caller(app, "status", kJobPlist), Status("notRegistered"));
  EXPECT_EQ(Mode(ServiceSocket()), "missing");
  auto pending = Caller(app, "register", kJobPlist);
  EXPECT_EQ(pending["error"]["domain"], "SMAppServiceErrorDomain") << pending;
  EXPECT_EQ(pending["error"]["code"], kRegistrationPending) << pending;
  EXPECT_TRUE(RegisterOnceGone(app));

  // Asynchronous: completes after the daemon's wait while the process still lingers,
  // and the next registration is the pending one until it has gone.
  EXPECT_EQ(ReadLineFrom(ServiceSocket()), "stub");
  EXPECT_EQ(Caller(app, "unregister-async", kJobPlist), base::Json::object());
  pending = Caller(app, "register", kJobPlist);
  EXPECT_EQ(pending["error"]["code"], kRegistrationPending) << pending;
  EXPECT_TRUE(RegisterOnceGone(app));
}

TEST_F(ServiceManager, AsynchronousUnregisterWaitsForTheProcess) {
  std::string app = MakeBundle("App", BundleSpec{});
  StartDaemon({"--unregister-wait=60s"});
  EXPECT_EQ(Caller(app, "register", kJobPlist), base::Json::object());
  EXPECT_EQ(ReadLineFrom(ServiceSocket()), "stub");
  // Without the long wait's time-out: complete means the process has ended.
  EXPECT_EQ(Caller(app, "unregister-async", kJobPlist), base::Json::object());
  EXPECT_EQ(Caller(app, "register", kJobPlist), base::Json::object());
  // Nothing was running: completes at once.
  EXPECT_EQ(Caller(app, "unregister-async", kJobPlist), base::Json::object());
  EXPECT_EQ(Caller(app, "status", kJobPlist), Status("notRegistered"));
}

}  // namespace
}  // namespace mesh::servicemgr
