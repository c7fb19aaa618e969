// corvane-ctl as the built program against the scripted helper stand-in on the helper's
// fixed socket.
#include <gtest/gtest.h>

#include "base/json.h"
#include "mesh/ctl/ctl.h"
#include "mesh/ctl/tests/ctl_fixture.h"
#include "mesh/shared/xpc/testing/scripted_service.h"

namespace mesh::ctl {
namespace {

using base::Json;

class CtlAgainstScript : public testing::CtlFixture {
 protected:
  void SetUp() override {
    CtlFixture::SetUp();
    if (IsSkipped() || HasFatalFailure() || !sandbox::Inside()) return;
    service_ = std::make_unique<xpc::testing::ScriptedService>(SCRIPTED_SERVICE_BIN, root_);
  }
  void TearDown() override {
    service_.reset();
    CtlFixture::TearDown();
  }
  void Start(const Json& scenario) {
    base::Error e = service_->Start(kHelperService, scenario);
    ASSERT_FALSE(e) << e;
  }
  std::unique_ptr<xpc::testing::ScriptedService> service_;
};

struct Case {
  std::string name;
  std::vector<std::string> args;
  Json methods;  // the scenario's "methods"
  std::string out, err;
  int code;
  // The one call the service must see, as [selector, args...]; empty: no call at all.
  std::vector<std::string> call;
};

TEST_F(CtlAgainstScript, CommandsTable) {
  if (!sandbox::InNamespace()) return;
  const std::string doc = R"({"config":{"TCP":{"443":{"HTTPS":true}}},"hash":"c0ffee"})";
  const std::string error_object = R"({"error":"Serve rule 1: port must be 1-65535."})";
  const std::string legacy =
      R"({"error":"Legacy Serve was removed. Update the Velbrook runtime."})";
  auto reply = [](const char* selector, Json value) {
    return Json{{selector, {{"reply", std::move(value)}}}};
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, Json::object(), "", std::string(kUsage) + "\n", 1, {}},
      {"status without engine", {"status"}, Json::object(), "\n", "", 0, {"statusWithReply:"}},
      {"status ignores more",
       {"status", "x", "y"},
       reply("statusWithReply:", "{}"),
       "{}\n",
       "",
       0,
       {"statusWithReply:"}},
      {"serve-status",
       {"serve-status"},
       reply("serveStatusWithReply:", doc),
       doc + "\n",
       "",
       0,
       {"serveStatusWithReply:"}},
      {"serve-status none",
       {"serve-status"},
       Json::object(),
       "\n",
       "",
       0,
       {"serveStatusWithReply:"}},
      {"serve-capabilities",
       {"serve-capabilities"},
       reply("serveCapabilitiesWithReply:", doc),
       doc + "\n",
       "",
       0,
       {"serveCapabilitiesWithReply:"}},
      {"serve-snapshot",
       {"serve-snapshot"},
       reply("serveSnapshotWithReply:", doc),
       doc + "\n",
       "",
       0,
       {"serveSnapshotWithReply:"}},
      {"serve-plan",
       {"serve-plan", "[{\"port\":443}]"},
       reply("planServeWithRulesJSON:reply:", doc),
       doc + "\n",
       "",
       0,
       {"planServeWithRulesJSON:reply:", "[{\"port\":443}]"}},
      {"serve-plan without rules",
       {"serve-plan"},
       Json::object(),
       "",
       "serve-plan requires one rules JSON argument\n",
       1,
       {}},
      {"serve-plan with two rules",
       {"serve-plan", "[]", "[]"},
       Json::object(),
       "",
       "serve-plan requires one rules JSON argument\n",
       1,
       {}},
      {"serve-apply invalid rules",
       {"serve-apply", "[{\"port\":0}]", "\"e1\"", "h1"},
       reply("configureServeWithRulesJSON:expectedETag:expectedHash:reply:", error_object),
       error_object + "\n",
       "",
       0,
       {"configureServeWithRulesJSON:expectedETag:expectedHash:reply:", "[{\"port\":0}]", "\"e1\"",
        "h1"}},
      {"serve-apply short",
       {"serve-apply", "[]", "e"},
       Json::object(),
       "",
       "serve-apply requires rules JSON, expected ETag, and expected hash\n",
       1,
       {}},
      {"serve-apply long",
       {"serve-apply", "[]", "e", "h", "x"},
       Json::object(),
       "",
       "serve-apply requires rules JSON, expected ETag, and expected hash\n",
       1,
       {}},
      {"serve-set",
       {"serve-set", "[]"},
       reply("configureServeWithRulesJSON:reply:", legacy),
       legacy + "\n",
       "",
       0,
       {"configureServeWithRulesJSON:reply:", "[]"}},
      {"serve-set without rules",
       {"serve-set"},
       Json::object(),
       "",
       "serve-set requires one legacy rules JSON argument\n",
       1,
       {}},
      {"version",
       {"version"},
       Json::object(),
       std::string(kExpectedHelperVersion) + "\n",
       "",
       0,
       {"versionWithReply:"}},
      {"version without text",
       {"version"},
       reply("versionWithReply:", nullptr),
       "",
       "error: Helper unavailable: bad reply\n",
       1,
       {"versionWithReply:"}},
      {"provenance of another version",
       {"provenance"},
       reply("versionWithReply:", "corvane-helper 0.20 (tailscaled 1.100.0)"),
       "",
       "Running helper needs updating before provenance can be read\n",
       1,
       {"versionWithReply:"}},
      {"upper-case command", {"Status"}, Json::object(), "", "unknown command: Status\n", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start({{"methods", c.methods}});
    testing::CtlRun r = Ctl(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
    auto calls = service_->Events("call");
    if (c.call.empty()) {
      EXPECT_TRUE(calls.empty()) << calls.size();
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0]["method"], c.call[0]);
      EXPECT_EQ(calls[0]["args"], Json(std::vector<std::string>(c.call.begin() + 1, c.call.end())));
    }
  }
}

TEST_F(CtlAgainstScript, ProvenanceAsksTheVersionFirst) {
  if (!sandbox::InNamespace()) return;
  const std::string record = R"({"component":"CorvaneHelper","pid":41,"schema_version":1})";
  Start({{"methods", {{"provenanceWithReply:", {{"reply", record}}}}}});
  testing::CtlRun r = Ctl({"provenance"});
  EXPECT_EQ(r.out, record + "\n");
  EXPECT_EQ(r.code, 0);
  auto calls = service_->Events("call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "versionWithReply:");
  EXPECT_EQ(calls[1]["method"], "provenanceWithReply:");
}

TEST_F(CtlAgainstScript, UnreachableOrDyingHelper) {
  if (!sandbox::InNamespace()) return;
  for (const char* cmd : {"version", "status", "provenance"}) {
    testing::CtlRun r = Ctl({cmd});
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_TRUE(r.err.starts_with("error: Helper unavailable: connection invalidated")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(r.code, 1);
  }
  Start({{"methods", {{"statusWithReply:", {{"die", true}}}}}});
  testing::CtlRun r = Ctl({"status"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: Helper unavailable: connection interrupted\n");
  EXPECT_EQ(r.code, 1);
}

}  // namespace
}  // namespace mesh::ctl
