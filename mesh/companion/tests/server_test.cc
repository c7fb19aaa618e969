// The companion's command server on real loopback TCP, over a scripted helper service
// layer and the scripted helper stand-in on a real socket (root only, as admission wants
// root-owned programs).
#include "mesh/companion/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/net.h"
#include "mesh/companion/replacement.h"
#include "mesh/companion/tests/client.h"
#include "mesh/shared/tests/fake_helper_service.h"
#include "mesh/shared/xpc/testing/scripted_service.h"

namespace mesh::companion {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Status = HelperServiceStatus;
using testing::ParseReply;
using testing::ReadToEnd;
using testing::Reply;

constexpr const char* kSecret = "s3cret-value";
const char* const kConnect = "connectWithControlURL:authKey:hostname:reply:";
const char* const kStatusSelector = "statusWithReply:";
const char* const kRunningStatus =
    R"({"BackendState":"Running","Self":{"DNSName":"lab-s-macbook-air.tail.ts.net.",)"
    R"("TailscaleIPs":["fd7a::1","100.64.0.7"]}})";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "admission needs root-owned executables: run as root";
    char tmpl[] = "/tmp/companion-server-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);
    helper_ = std::make_unique<xpc::testing::ScriptedService>(SCRIPTED_SERVICE_BIN, dir_);
    server_ = std::make_unique<CompanionServer>(CompanionLayers{
        .service = service_,
        .registrationBroken = [] { return false; },
        .client = {.socket_path = dir_ + "/helper.sock"},
        .computerName =
            [this] {
              std::lock_guard lock(mu_);
              return computer_name_;
            },
        .log =
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              log_.emplace_back(line);
            },
        .pause = [this] { Pause(); },
    });
    ASSERT_FALSE(server_->Start(0, kSecret));
  }
  void TearDown() override {
    server_.reset();
    helper_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void StartHelper(Json methods = Json::object()) {
    if (!methods.contains(kStatusSelector)) methods[kStatusSelector] = {{"reply", kRunningStatus}};
    ASSERT_FALSE(helper_->Start(dir_ + "/helper.sock", {{"methods", methods}}));
  }

  std::unique_ptr<base::Conn> Dial() {
    auto c = testing::DialCompanion("127.0.0.1", server_->port());
    EXPECT_TRUE(c);
    return c;
  }
  Reply Send(const std::string& bytes) { return testing::Exchange(server_->port(), bytes); }
  static std::string Request(
      const std::string& method, const std::string& path, const std::string& body = "",
      const std::string& secret_line = std::string("x-velbrook-companion-secret: ") + kSecret) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + secret_line +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Send(Request(method, path, body));
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  void SetComputerName(std::optional<std::string> name) {
    std::lock_guard lock(mu_);
    computer_name_ = std::move(name);
  }

  // The replacement's pause: blocks while hold_ is set, counting the pauses.
  void Pause() {
    std::unique_lock lock(mu_);
    ++pauses_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
  }

  std::string dir_;
  mesh::testing::FakeHelperService service_;
  std::unique_ptr<xpc::testing::ScriptedService> helper_;
  std::unique_ptr<CompanionServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int pauses_ = 0;
  std::optional<std::string> computer_name_ = "Lab's MacBook Air";
  std::vector<std::string> log_;
};

TEST_F(ServerTest, TheSecretComesFirstAndRefusalsDoNotReadTheState) {
  StartHelper();
  const Json unauthorized = {{"ok", false}, {"helper", "unknown"}, {"error", "Unauthorized"}};
  struct Case {
    std::string request;
    int status;
  };
  const std::string body = "{}";
  const std::vector<Case> cases = {
      {"GET /status HTTP/1.1\r\n\r\n", 401},
      {Request("GET", "/status", "", "x-velbrook-companion-secret: wrong"), 401},
      {Request("GET", "/status", "", std::string("x-velbrook-companion-secret: ") + kSecret + "x"),
       401},
      {Request("GET", "/status", "", "x-velbrook-companion-secret:"), 401},
      {Request("GET", "/nowhere", "", "x-velbrook-companion-secret: wrong"), 401},
      {Request("POST", "/unregister", body,
               "x-velbrook-companion-secrets: " + std::string(kSecret)),
       401},
  };
  for (const auto& c : cases) {
    Reply r = Send(c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, unauthorized) << c.request;
  }
  EXPECT_EQ(
      Send(cases[0].request).raw,
      "HTTP/1.1 401 Error\r\nContent-Type: application/json\r\nContent-Length: 54\r\n"
      "Connection: close\r\n\r\n{\"ok\":false,\"helper\":\"unknown\",\"error\":\"Unauthorized\"}");
  EXPECT_TRUE(Log().size() == 2) << "only the start is logged";
  EXPECT_TRUE(service_.Calls().empty());
  EXPECT_TRUE(helper_->Events("call").empty());

  // The header's name in any case, its value trimmed.
  for (const std::string& line : {std::string("X-Velbrook-Companion-Secret:   ") + kSecret + " \t",
                                  std::string("X-VELBROOK-COMPANION-SECRET:") + kSecret}) {
    EXPECT_EQ(Send(Request("GET", "/status", "", line)).status, 200) << line;
  }
}

TEST_F(ServerTest, RoutesMatchMethodAndPathExactly) {
  StartHelper();
  const Json not_found = {{"ok", false}, {"helper", "unknown"}, {"error", "Not found"}};
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/register"},
                                                        {"POST", "/status"},
                                                        {"GET", "/status?x"},
                                                        {"GET", "/status/"},
                                                        {"get", "/status"},
                                                        {"POST", "/Connect"},
                                                        {"DELETE", "/unregister"}}) {
    Reply r = Call(method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, not_found) << method << " " << path;
  }
  EXPECT_TRUE(service_.Calls().empty());

  // Each request that passed the secret is logged; the secret never is.
  for (const auto& line : Log()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "ipc-request method=GET path=/status?x"), log.end());
  EXPECT_EQ(log[0], "ipc-server listening port=" + std::to_string(server_->port()));
}

TEST_F(ServerTest, StatusRecordsAndTheirExactBytes) {
  StartHelper();
  Reply r = Call("GET", "/status");
  const std::string body =
      R"({"ok":true,"helper":"enabled","backendState":"Running","selfIP":"100.64.0.7",)"
      R"("dnsName":"lab-s-macbook-air.tail.ts.net."})";
  EXPECT_EQ(r.raw, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);

  // Absent values are left out; a failed snapshot leaves ok and helper only.
  struct Case {
    Status status;
    Json reply;  // of the status selector; "kill" stops the helper
    Json want;
  };
  const std::vector<Case> cases = {
      {Status::kRequiresApproval,
       R"({"BackendState":"NeedsLogin"})",
       {{"ok", true}, {"helper", "requiresApproval"}, {"backendState", "NeedsLogin"}}},
      {Status::kNotFound,
       R"({"BackendState":"Running","Self":{"TailscaleIPs":["fd7a::1"]}})",
       {{"ok", true}, {"helper", "notFound"}, {"backendState", "Running"}}},
      {Status::kNotRegistered, nullptr, {{"ok", true}, {"helper", "notRegistered"}}},
      {Status::kEnabled, "not json", {{"ok", true}, {"helper", "enabled"}}},
      {Status::kEnabled, "kill", {{"ok", true}, {"helper", "enabled"}}},
  };
  for (const auto& c : cases) {
    if (c.reply == "kill") {
      helper_->Kill();
    } else {
      StartHelper({{kStatusSelector, {{"reply", c.reply}}}});
    }
    service_.Set(c.status);
    Reply got = Call("GET", "/status");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, c.want) << got.raw;
  }
}

TEST_F(ServerTest, ARequestSplitOverWritesIsAnsweredOnceAfterItsLastByte) {
  StartHelper();
  std::string bytes = Request("POST", "/connect", R"({"controlURL":"https://c","authKey":"k"})");
  auto c = Dial();
  const size_t head_end = bytes.find("\r\n\r\n");
  size_t sent = 0;
  for (size_t at : {size_t{5}, head_end - 3, head_end + 2, head_end + 4, bytes.size() - 1}) {
    EXPECT_FALSE(c->WriteAll(bytes.substr(sent, at - sent)));
    sent = at;
    std::this_thread::sleep_for(20ms);
  }
  // Nothing yet: the body's last byte is missing.
  c->SetReadDeadline(base::Clock::now() + 100ms);
  char buf[16];
  auto early = c->Read(buf, sizeof buf);
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(base::Is(early.error(), base::kTimeout)) << early.error();
  EXPECT_TRUE(helper_->Calls(kConnect).empty());
  EXPECT_FALSE(c->WriteAll(bytes.substr(bytes.size() - 1)));
  c->SetReadDeadline(base::Clock::now() + 20s);
  // A second request on the same connection is never read.
  EXPECT_FALSE(c->WriteAll(Request("POST", "/logout")));
  Reply r = ParseReply(ReadToEnd(*c));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos) << r.raw;
  EXPECT_EQ(helper_->Calls(kConnect).size(), 1u);
  EXPECT_TRUE(helper_->Calls("logoutWithReply:").empty());
}

TEST_F(ServerTest, ConnectBodiesAndTheHostLabel) {
  StartHelper();
  const Json bad = {{"ok", false}, {"helper", "unknown"}, {"error", "Bad request body"}};
  for (const std::string body :
       {R"({"controlURL":"https://c"})", "", "not json", R"(["https://c","k"])",
        R"({"controlURL":"https://c","authKey":7})", R"({"controlURL":null,"authKey":"k"})",
        R"({"controlURL":"https://c","authKey":"k","hostname":5})"}) {
    Reply r = Call("POST", "/connect", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, bad) << body;
  }
  EXPECT_TRUE(helper_->Calls(kConnect).empty());
  EXPECT_TRUE(service_.Calls().empty());

  struct Case {
    std::string body;
    std::optional<std::string> computer;
    std::string label;
  };
  const std::vector<Case> cases = {
      {R"({"controlURL":"https://c","authKey":"k"})", "Lab's MacBook Air", "lab-s-macbook-air"},
      {R"({"controlURL":"https://c","authKey":"k","hostname":null,"extra":1})", "Lab's MacBook Air",
       "lab-s-macbook-air"},
      {R"({"controlURL":"https://c","authKey":"k"})", std::nullopt, "velbrook-mac"},
      {R"({"controlURL":"https://c","authKey":"k"})", "", "velbrook-mac"},
      {R"({"controlURL":"https://c","authKey":"k","hostname":""})", "Lab's MacBook Air",
       "velbrook-mac"},
      {R"({"controlURL":"https://c","authKey":"k","hostname":"Dev Box 2"})", "Lab's MacBook Air",
       "dev-box-2"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SetComputerName(cases[i].computer);
    Reply r = Call("POST", "/connect", cases[i].body);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["backendState"], "Running");
    auto calls = helper_->Calls(kConnect);
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls.back()["args"], Json::array({"https://c", "k", cases[i].label})) << i;
  }
}

TEST_F(ServerTest, FailuresAnswerWithTheStateReadAfterThem) {
  StartHelper({{kConnect, {{"reply", "engine refused the key"}}},
               {"disconnectWithReply:", {{"reply", "not connected"}}}});
  // /connect registers a missing helper, which then awaits approval: 502 with the state
  // read after the failure.
  service_.Set(Status::kNotRegistered);
  service_.AfterRegister(Status::kRequiresApproval);
  Reply r = Call("POST", "/connect", R"({"controlURL":"u","authKey":"k","hostname":"h"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.raw.substr(0, 19), "HTTP/1.1 502 Error\r");
  EXPECT_EQ(r.body, (Json{{"ok", false},
                          {"helper", "requiresApproval"},
                          {"error",
                           "Approve \u201cVelbrook Corvane\u201d in System Settings \u203a "
                           "General \u203a Login Items & Extensions, then connect again."}}));
  EXPECT_TRUE(helper_->Calls(kConnect).empty());

  service_.Set(Status::kEnabled);
  r = Call("POST", "/connect", R"({"controlURL":"u","authKey":"k","hostname":"h"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            (Json{{"ok", false}, {"helper", "enabled"}, {"error", "engine refused the key"}}));
  r = Call("POST", "/disconnect");
  EXPECT_EQ(r.body, (Json{{"ok", false}, {"helper", "enabled"}, {"error", "not connected"}}));
  r = Call("POST", "/logout");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["backendState"], "Running");

  // /unregister ignores the disconnect's failure, also with the helper unreachable.
  for (bool reachable : {true, false}) {
    if (!reachable) helper_->Kill();
    service_.Set(Status::kEnabled);
    r = Call("POST", "/unregister");
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["helper"], "notRegistered") << r.raw;
    EXPECT_EQ(r.body.contains("backendState"), reachable) << r.raw;
  }
  service_.FailUnregister(PlatformError(kServiceErrorDomain, 6, "Job not found."));
  r = Call("POST", "/unregister");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "Job not found.");

  // /register's failure is logged and answered 200.
  service_.Set(Status::kNotRegistered);
  service_.FailRegister(PlatformError(kServiceErrorDomain, 3, "bundle is writable by others"));
  r = Call("POST", "/register");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Json{{"ok", true}, {"helper", "notRegistered"}}));
  auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "register: bundle is writable by others"), log.end());
}

TEST_F(ServerTest, ApprovalSettingsOpenBeforeTheStatusIsRead) {
  StartHelper();
  Reply r = Call("POST", "/open-approval-settings");
  EXPECT_EQ(r.status, 200);
  auto calls = service_.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "open-login-items");
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(ServerTest, ReplacementRepliesAndAStatusWhileItPauses) {
  // The expected version: nothing changes.
  StartHelper();
  Reply r = Call("POST", "/replace-helper");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (Json{{"ok", true},
                          {"helper", "enabled"},
                          {"backendState", "Running"},
                          {"selfIP", "100.64.0.7"},
                          {"dnsName", "lab-s-macbook-air.tail.ts.net."},
                          {"helperReplaced", false}}));

  // A pending registration after the removal: 202 and the pending record alone.
  StartHelper({{"versionWithReply:", {{"reply", "corvane-helper 0.20"}}}});
  service_.FailRegister(
      PlatformError(kServiceErrorDomain, kServiceRegistrationPending, "still stopping"));
  r = Call("POST", "/replace-helper");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.raw.substr(0, 19), "HTTP/1.1 202 Error\r");
  EXPECT_EQ(r.body,
            (Json{{"ok", true}, {"helper", "notRegistered"}, {"helperReplacementPending", true}}));

  // An unreadable version refuses /replace-helper; /repair-helper replaces it, and a
  // status request answers while the replacement pauses between its polls.
  helper_->Kill();
  service_.FailRegister({});
  service_.Set(Status::kEnabled);
  r = Call("POST", "/replace-helper");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body["error"].get<std::string>().starts_with(
      "Refusing to replace the Velbrook VPN helper because its running version could not be "
      "verified: Helper unavailable: "))
      << r.raw;
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  Reply repaired;
  std::thread repair([&] { repaired = Call("POST", "/repair-helper"); });
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pauses_ > 0; });
  }
  StartHelper();  // the new helper, with the expected version
  Reply during = Call("GET", "/status");
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(during.body["backendState"], "Running");
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
  repair.join();
  EXPECT_EQ(repaired.status, 200) << repaired.raw;
  EXPECT_EQ(repaired.body["helperReplaced"], true) << repaired.raw;
  auto calls = service_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("unregister-async ") + kHelperPlist),
            calls.end());
}

}  // namespace
}  // namespace mesh::companion
