// corvane-ctl and DaemonClient end to end: the real CorvaneHelper, laid out in a bundle
// with the engine stand-in, on the fixed socket inside the test's mount namespace.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "mesh/ctl/ctl.h"
#include "mesh/ctl/tests/ctl_fixture.h"
#include "mesh/helper/tests/helper_bundle.h"
#include "mesh/shared/daemon_client.h"
#include "mesh/shared/elf_note.h"
#include "mesh/shared/tailscale_status.h"
#include "mesh/shared/uuid.h"

namespace mesh::ctl {
namespace {

namespace fs = std::filesystem;
using base::Json;

class HelperEndToEnd : public testing::CtlFixture {
 protected:
  void SetUp() override {
    CtlFixture::SetUp();
    if (IsSkipped() || HasFatalFailure() || !sandbox::Inside()) return;
    bundle_ = std::make_unique<helper::testing::HelperBundle>(root_);
    helper_ = bundle_->helper();
    resources_ = bundle_->resources();
  }
  // The engines the helpers start end with the case's pid namespace.
  void TearDown() override {
    StopHelper();
    CtlFixture::TearDown();
  }

  void StartHelper() {
    auto started = bundle_->Start();
    ASSERT_TRUE(started.ok()) << started.error();
    helper_process_ = std::move(started->process);
  }
  void StopHelper() {
    if (!helper_process_) return;
    helper_process_->Signal(SIGKILL);
    [[maybe_unused]] auto st = helper_process_->Wait(base::Context::Background());
    helper_process_.reset();
  }

  std::unique_ptr<helper::testing::HelperBundle> bundle_;
  std::string helper_, resources_;
  std::unique_ptr<base::Process> helper_process_;
};

TEST_F(HelperEndToEnd, CtlCommandsAgainstTheHelper) {
  if (!sandbox::InNamespace()) return;
  StartHelper();
  struct Case {
    std::vector<std::string> args;
    std::string out;  // a prefix of stdout when it ends in "*"
    int code;
  };
  const std::vector<Case> cases = {
      {{"status"}, "\n", 0},
      {{"serve-status"}, "\n", 0},
      {{"serve-set", "[]"},
       R"({"error":"Legacy Serve was removed. Update the Velbrook runtime."})"
       "\n",
       0},
      {{"serve-apply", "[{\"port\":0}]", "\"etag\"", "hash"}, R"({"error":*)", 0},
      {{"version"}, std::string(kExpectedHelperVersion) + "\n", 0},
      {{"provenance"}, "{}\n", 0},
      {{"Status"}, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testing::CtlRun r = Ctl(c.args);
    if (c.out.ends_with("*")) {
      EXPECT_TRUE(r.out.starts_with(c.out.substr(0, c.out.size() - 1))) << r.out;
      EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.code, c.code) << r.err;
  }
  // No engine was started by any of them.
  EXPECT_TRUE(bundle_->Journal("daemon-start").empty());
}

TEST_F(HelperEndToEnd, ProvenanceOfAVerifiedHelper) {
  if (!sandbox::InNamespace()) return;
  auto note = ReadFileNote(helper_, kGnuNoteName, kGnuBuildIdNote);
  ASSERT_TRUE(note.ok() && *note && (*note)->size() == 16u);
  std::string uuid = UUIDText(**note);
  Json build = {{"schema_version", 1},
                {"verified", true},
                {"image_uuids", {{"CorvaneHelper", {uuid}}, {"corvane-ctl", Json::array()}}},
                {"commit", "4f2a9c1"}};
  std::ofstream(resources_ + "/velbrook-native-provenance.json") << base::WriteJson(build);
  StartHelper();
  testing::CtlRun r = Ctl({"provenance"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto record = base::ParseJson(r.out);
  ASSERT_TRUE(record.ok()) << r.out;
  EXPECT_EQ((*record)["component"], "CorvaneHelper");
  EXPECT_EQ((*record)["pid"], helper_process_->pid());
  EXPECT_EQ((*record)["image_uuid"], uuid);
  EXPECT_EQ((*record)["schema_version"], 1);
  EXPECT_EQ((*record)["build"]["commit"], "4f2a9c1");
  // The record is fixed at start: a resource changed later does not matter.
  fs::remove(resources_ + "/velbrook-native-provenance.json");
  DaemonClient client;
  auto again = client.CallText(Method::kProvenance);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again + "\n", r.out);
}

TEST_F(HelperEndToEnd, DaemonClientDrivesTheStandInEngine) {
  if (!sandbox::InNamespace()) return;
  StartHelper();
  DaemonClient client;
  auto none = client.StatusJSON();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  EXPECT_FALSE(client.Connect("https://ctl.example", "tskey-1", "studio"));
  auto status = client.StatusJSON();
  ASSERT_TRUE(status.ok() && *status) << status.error();
  auto decoded = TailscaleStatus::Decode(**status);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->backendState, "Running");
  ASSERT_TRUE(decoded->selfNode);
  EXPECT_EQ(decoded->selfNode->MagicDNSName(), "studio.mesh.velbrook.test");
  std::vector<std::string> hosts;
  for (const auto& p : decoded->peers) hosts.push_back(p.hostName.value_or(""));
  EXPECT_EQ(hosts, (std::vector<std::string>{"build-box", "laptop", "nas"}));

  // The helper's failure text is the whole description.
  bundle_->Scenario({{"cli", {{"up", {{"stderr", "backend error: invalid key\n"}, {"exit", 1}}}}}});
  base::Error e = client.Connect("https://ctl.example", "tskey-2", "studio");
  EXPECT_TRUE(base::Is(e, kRemote)) << e;
  EXPECT_EQ(e.message(), "tailscale up failed: backend error: invalid key\n");

  // A helper that went away: the next call fails, a call after the restart reconnects.
  StopHelper();
  auto gone = client.Version();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().message().starts_with("Helper unavailable: ")) << gone.error();
  StartHelper();
  auto back = client.Version();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, kExpectedHelperVersion);
}

// The serve commands print the helper's documents unchanged.
TEST_F(HelperEndToEnd, ServeCommandsPrintTheHelpersDocuments) {
  if (!sandbox::InNamespace()) return;
  StartHelper();
  DaemonClient client;
  ASSERT_FALSE(client.Connect("https://ctl.example", "tskey-1", "studio"));
  struct Case {
    std::vector<std::string> args;
    Method method;
  };
  const std::vector<Case> cases = {
      {{"serve-capabilities"}, Method::kServeCapabilities},
      {{"serve-plan", "[]"}, Method::kPlanServe},
      {{"serve-snapshot"}, Method::kServeSnapshot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto direct = client.Call(c.method, {c.args.begin() + 1, c.args.end()});
    ASSERT_TRUE(direct.ok() && *direct) << direct.error();
    testing::CtlRun r = Ctl(c.args);
    EXPECT_EQ(r.out, **direct + "\n");
    EXPECT_EQ(r.code, 0) << r.err;
  }
  auto snapshot = base::ParseJson(Ctl({"serve-snapshot"}).out);
  ASSERT_TRUE(snapshot.ok());
  testing::CtlRun applied = Ctl({"serve-apply", "[]", (*snapshot)["etag"].get<std::string>(),
                                 (*snapshot)["hash"].get<std::string>()});
  ASSERT_EQ(applied.code, 0) << applied.err;
  auto doc = base::ParseJson(applied.out);
  ASSERT_TRUE(doc.ok()) << applied.out;
  EXPECT_TRUE(doc->contains("config") && doc->contains("etag") && doc->contains("hash"))
      << applied.out;
  EXPECT_NE((*doc)["etag"], (*snapshot)["etag"]);
  EXPECT_EQ(Ctl({"serve-snapshot"}).out, applied.out);
}

}  // namespace
}  // namespace mesh::ctl
