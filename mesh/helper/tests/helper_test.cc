// The real CorvaneHelper with the engine stand-in, each case inside a mount and pid
// namespace of its own with tmpfs on /run, /var/lib and /var/log: the fixed paths are
// real and pkill/pgrep see only the case's processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "mesh/helper/daemon_service.h"
#include "mesh/helper/serve_configuration.h"
#include "mesh/helper/tests/helper_bundle.h"
#include "mesh/helper/tests/temp_paths.h"
#include "mesh/shared/daemon_protocol.h"
#include "mesh/shared/tests/namespace_sandbox.h"

namespace mesh::helper {
namespace {

namespace fs = std::filesystem;
using Reply = base::Result<std::optional<std::string>>;

using sandbox::InNamespace;
constexpr const char* kInside = sandbox::kInside;

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the helper as root in a namespace: run as root";
    if (std::getenv(kInside) == nullptr) return;
    char tmpl[] = "/tmp/mesh-helper-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    bundle_ = std::make_unique<testing::HelperBundle>(root_);
    helper_ = bundle_->helper();
    resources_ = bundle_->resources();
  }
  void TearDown() override {
    helpers_.clear();
    if (!root_.empty()) fs::remove_all(root_);
  }

  void Scenario(const base::Json& doc) { bundle_->Scenario(doc); }
  std::vector<base::Json> Journal(const std::string& event) { return bundle_->Journal(event); }
  std::string HelperLog() { return bundle_->Log(); }

  // Starts a helper and connects to it once its socket answers.
  void StartHelper() {
    client_.reset();
    auto started = bundle_->Start();
    ASSERT_TRUE(started.ok()) << started.error();
    helpers_.push_back(std::move(started->process));
    client_ = std::move(started->client);
  }
  Reply Call(const std::string& selector, std::vector<std::string> args = {}) {
    return client_->Call(selector, std::move(args));
  }

  std::string root_, helper_, resources_;
  std::unique_ptr<testing::HelperBundle> bundle_;
  std::vector<std::unique_ptr<base::Process>> helpers_;
  std::unique_ptr<xpc::Client> client_;
};

TEST_F(HelperProcess, AnswersAtOnceWhileAConnectHoldsTheQueue) {
  if (!InNamespace()) return;
  std::string release = root_ + "/release";
  Scenario({{"daemon", {{"hold_until", release}}}});
  StartHelper();
  // No socket file yet: none, not "", and the tool is not run.
  auto status = Call("statusWithReply:");
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, std::nullopt);
  EXPECT_TRUE(Journal("cli").empty());

  std::mutex mu;
  std::vector<std::string> order;
  std::map<std::string, int> answers;
  base::DoneSignal both;
  auto record = [&](std::string name) {
    return [&, name](Reply r) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(r.ok()) << name << ": " << r.error();
      if (r.ok() && name == "connect") {
        EXPECT_EQ(*r, std::nullopt) << **r;
      }
      order.push_back(name);
      if (++answers[name] == 1 && order.size() == 2) both.Raise();
    };
  };
  client_->CallAsync(kCorvaneDaemonProtocol[0], {"https://ctl.example", "tskey-secret", "studio"},
                     record("connect"));
  client_->CallAsync("statusWithReply:", {}, record("status"));

  EXPECT_EQ(*Call("versionWithReply:"), kVersion);
  EXPECT_EQ(*Call("provenanceWithReply:"), "{}");
  for (const char* rules : {"", "not json", R"({"rules":[{"port":443}]})"}) {
    EXPECT_EQ(*Call("configureServeWithRulesJSON:reply:", {rules}), kLegacyServeReply);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());
  }
  std::ofstream(release).close();
  both.Wait(base::Context::Background());
  EXPECT_EQ(order, (std::vector<std::string>{"connect", "status"}));
  auto up = Journal("cli");
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(up.back()["args"][1], "status");
  // The connect went to the tool as given; the key is never logged.
  EXPECT_EQ(HelperLog().find("tskey-secret"), std::string::npos);
  auto full = Call("statusWithReply:");
  ASSERT_TRUE(full.ok() && *full);
  EXPECT_NE((*full)->find("\"BackendState\": \"Running\""), std::string::npos);
  std::lock_guard lock(mu);
  EXPECT_EQ(answers["connect"], 1);
  EXPECT_EQ(answers["status"], 1);
}

TEST_F(HelperProcess, SecondHelperExitsOne) {
  if (!InNamespace()) return;
  StartHelper();
  base::Command cmd;
  cmd.program = helper_;
  auto second = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->status.code, 1) << second->err;
  EXPECT_EQ(*Call("versionWithReply:"), kVersion);
}

struct StartupCase {
  std::string name;
  bool state_file;
  bool engine_program;
  bool restart_after_kill;  // a first helper started the engine and was killed with -9
  int daemon_starts;
  int boot_failures;
};

TEST_F(HelperProcess, BootResumeTable) {
  if (!InNamespace()) return;
  const std::vector<StartupCase> cases = {
      {"no state file", false, true, false, 0, 0},
      {"engine left by a killed helper", true, true, true, 1, 0},
      {"missing engine program", true, false, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helpers_.clear();
    client_.reset();
    fs::remove(resources_ + "/stub-journal.jsonl");
    fs::remove(root_ + "/helper-stderr.log");
    fs::remove_all("/var/lib/velbrook-corvane");
    fs::remove_all("/var/run/velbrook-corvane");
    fs::remove(resources_ + "/tailscaled");
    if (c.engine_program) fs::copy_file(STUB_DAEMON_BIN, resources_ + "/tailscaled");
    if (c.state_file) {
      fs::create_directories("/var/lib/velbrook-corvane");
      std::ofstream("/var/lib/velbrook-corvane/tailscaled.state").close();
    }
    StartHelper();
    // Queued behind the boot resume: answered once it is done.
    auto first = Call("statusWithReply:");
    ASSERT_TRUE(first.ok()) << first.error();
    if (c.restart_after_kill) {
      ASSERT_TRUE(*first) << "the resumed engine answers";
      helpers_.back()->Signal(SIGKILL);
      [[maybe_unused]] auto st = helpers_.back()->Wait(base::Context::Background());
      StartHelper();
      auto again = Call("statusWithReply:");
      ASSERT_TRUE(again.ok() && *again);
    }
    EXPECT_EQ(Journal("daemon-start").size(), static_cast<size_t>(c.daemon_starts));
    std::string log = HelperLog();
    size_t failures = 0;
    for (size_t at = 0;
         (at = log.find("corvane-helper: boot resume failed: ", at)) != std::string::npos; ++at) {
      ++failures;
    }
    EXPECT_EQ(failures, static_cast<size_t>(c.boot_failures)) << log;
    if (c.boot_failures == 0 && !c.restart_after_kill) {
      EXPECT_EQ(log, "");
    }
    EXPECT_EQ(*Call("versionWithReply:"), kVersion);
  }
}

// Ends every engine of the namespace and clears the fixed locations between cases.
void ResetWorld() {
  base::Command kill;
  kill.program = "/usr/bin/pkill";
  kill.args = {"-KILL", "-f", "tailscaled"};
  auto r = base::Run(base::Context::Background(), kill);
  // Engines left by killed helpers are this process's children now.
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  for (const char* dir :
       {"/var/run/velbrook-corvane", "/var/lib/velbrook-corvane", "/var/log/velbrook-corvane"}) {
    fs::remove_all(dir);
  }
}

std::string Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return fmt::format("{:o}", st.st_mode & 07777);
}

struct ConnectCase {
  std::string name;
  base::Json scenario;
  bool engine_running;  // an engine started by an earlier helper answers on the socket
  bool folders_exist;   // the folders exist with mode 0777 beforehand
  std::optional<std::string> reply;
  size_t daemon_starts;
};

TEST_F(HelperProcess, ConnectTable) {
  if (!InNamespace()) return;
  const std::vector<ConnectCase> cases = {
      {"fresh engine", base::Json::object(), false, false, std::nullopt, 1},
      {"existing folders get their modes", base::Json::object(), false, true, std::nullopt, 1},
      {"adopts a running engine", base::Json::object(), true, false, std::nullopt, 1},
      {"tool failure with empty stderr",
       {{"cli", {{"up", {{"stdout", "backend error: invalid key\n"}, {"exit", 3}}}}}},
       false,
       false,
       "tailscale up failed: backend error: invalid key\n",
       1},
      {"socket never appears",
       {{"daemon", {{"no_socket", true}}}},
       false,
       false,
       "tailscale up failed: failed to connect to local tailscaled; it doesn't appear to be "
       "running\n",
       1},
  };
  const std::vector<std::string> args = {"--socket=/var/run/velbrook-corvane/tailscaled.sock",
                                         "--state=/var/lib/velbrook-corvane/tailscaled.state",
                                         "--statedir=/var/lib/velbrook-corvane/state", "--port=0"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helpers_.clear();
    ResetWorld();
    fs::remove(resources_ + "/stub-journal.jsonl");
    Scenario(c.scenario);
    if (c.folders_exist) {
      for (const char* dir : {"/var/run/velbrook-corvane", "/var/lib/velbrook-corvane/state",
                              "/var/log/velbrook-corvane"}) {
        fs::create_directories(dir);
        ::chmod(dir, 0777);
      }
      ::chmod("/var/lib/velbrook-corvane", 0777);
    }
    if (c.engine_running) {
      StartHelper();
      ASSERT_EQ(*Call(kCorvaneDaemonProtocol[0], {"u", "k", "h"}), std::nullopt);
      helpers_.back()->Signal(SIGKILL);
      [[maybe_unused]] auto st = helpers_.back()->Wait(base::Context::Background());
    }
    StartHelper();
    auto reply = Call(kCorvaneDaemonProtocol[0], {"https://ctl.example", "tskey-1", "studio"});
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, c.reply);
    auto starts = Journal("daemon-start");
    ASSERT_EQ(starts.size(), c.daemon_starts);
    EXPECT_EQ(starts[0]["args"], base::Json(args));
    auto cli = Journal("cli");
    ASSERT_FALSE(cli.empty());
    EXPECT_EQ(cli.back()["args"],
              base::Json({"--socket=/var/run/velbrook-corvane/tailscaled.sock", "up",
                          "--login-server=https://ctl.example", "--auth-key=tskey-1",
                          "--hostname=studio", "--accept-routes", "--reset"}));
    EXPECT_EQ(Mode("/var/run/velbrook-corvane"), "700");
    EXPECT_EQ(Mode("/var/lib/velbrook-corvane"), "755");
    EXPECT_EQ(Mode("/var/lib/velbrook-corvane/state"), "700");
    EXPECT_EQ(Mode("/var/log/velbrook-corvane"), "755");
    EXPECT_EQ(Mode("/var/log/velbrook-corvane/helper.log"), "644");
  }
}

TEST_F(HelperProcess, StatusCarriesADocumentLargerThanAPipe) {
  if (!InNamespace()) return;
  std::string big = "{\"Peer\":\"" + std::string(1u << 20, 'p') + "\"}\n";
  Scenario({{"cli", {{"status", {{"stdout", big}}}}}});
  StartHelper();
  ASSERT_EQ(*Call(kCorvaneDaemonProtocol[0], {"u", "k", "h"}), std::nullopt);
  auto status = Call("statusWithReply:");
  ASSERT_TRUE(status.ok() && *status);
  EXPECT_EQ(**status, big);
  // A failing tool gives none, never its error text.
  Scenario({{"cli", {{"serve", {{"stderr", "no serve"}, {"exit", 1}}}}}});
  EXPECT_EQ(*Call("serveStatusWithReply:"), std::nullopt);
}

// A socket file left by a dead engine does not count as the fresh engine's socket: the
// tool's up waits for the new daemon to accept.
TEST_F(HelperProcess, ConnectWaitsPastAStaleSocketFile) {
  if (!InNamespace()) return;
  StartHelper();
  ASSERT_EQ(*Call(kCorvaneDaemonProtocol[0], {"u", "k", "h"}), std::nullopt);
  helpers_.clear();
  ResetWorld();
  fs::create_directories("/var/run/velbrook-corvane");
  // Bound and closed: the file stays, nothing accepts.
  auto stale = base::ListenUnixFd("/var/run/velbrook-corvane/tailscaled.sock", 0600);
  ASSERT_TRUE(stale.ok()) << stale.error();
  ::close(*stale);
  std::string release = root_ + "/release";
  Scenario({{"daemon", {{"hold_until", release}}}});
  fs::remove(resources_ + "/stub-journal.jsonl");
  StartHelper();
  base::DoneSignal done;
  Reply reply = base::Error::New("no reply");
  client_->CallAsync(kCorvaneDaemonProtocol[0], {"u", "k", "h"}, [&](Reply r) {
    reply = std::move(r);
    done.Raise();
  });
  while (Journal("daemon-start").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(release).close();
  done.Wait(base::Context::Background());
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, std::nullopt) << **reply;
}

struct ResetCase {
  std::string name;
  bool engine;  // connected first, so the helper's own engine runs
  bool ignore_term;
};

// Logout that fails resets: the engine's files go, a fresh daemon starts, the reply is
// none. An engine that ignores SIGTERM is killed about 10 s later (the slow case).
TEST_F(HelperProcess, FailedLogoutResetsTheEngine) {
  if (!InNamespace()) return;
  const std::vector<ResetCase> cases = {
      {"own engine", true, false},
      {"no engine", false, false},
      {"engine ignores SIGTERM", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    helpers_.clear();
    ResetWorld();
    fs::remove(resources_ + "/stub-journal.jsonl");
    fs::remove(root_ + "/helper-stderr.log");
    base::Json scenario = {{"cli", {{"logout", {{"stderr", "logout denied"}, {"exit", 1}}}}}};
    if (c.ignore_term) scenario["daemon"] = {{"ignore_term", true}};
    Scenario(scenario);
    StartHelper();
    size_t starts = 0;
    if (c.engine) {
      ASSERT_EQ(*Call(kCorvaneDaemonProtocol[0], {"u", "k", "h"}), std::nullopt);
      starts = 1;
    }
    fs::create_directories("/var/lib/velbrook-corvane/state");
    std::ofstream("/var/lib/velbrook-corvane/tailscaled.state").close();
    std::ofstream("/var/lib/velbrook-corvane/state/marker").close();
    auto reply = Call("logoutWithReply:");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(*reply, std::nullopt) << **reply;
    auto daemons = Journal("daemon-start");
    ASSERT_EQ(daemons.size(), starts + 1);
    EXPECT_FALSE(fs::exists("/var/lib/velbrook-corvane/tailscaled.state"));
    EXPECT_FALSE(fs::exists("/var/lib/velbrook-corvane/state/marker"));
    // Only the fresh daemon is left.
    base::Command pgrep;
    pgrep.program = "/usr/bin/pgrep";
    pgrep.args = {"-f", "tailscaled.*--socket="};
    auto running = base::Run(base::Context::Background(), pgrep);
    ASSERT_TRUE(running.ok());
    EXPECT_EQ(running->out, fmt::format("{}\n", daemons.back()["pid"].get<int>()));
    std::string expected = c.engine ? "tailscale logout failed: logout denied"
                                    : "tailscale logout failed: failed to connect";
    EXPECT_NE(HelperLog().find("corvane-helper: logout failed (" + expected), std::string::npos)
        << HelperLog();
    EXPECT_NE(*Call("statusWithReply:"), std::nullopt);
  }
}

// The stand-in's local API, as the serve configuration will reach it: through real curl.
TEST_F(HelperProcess, StandInLocalApiThroughCurl) {
  if (!InNamespace()) return;
  StartHelper();
  ASSERT_EQ(*Call(kCorvaneDaemonProtocol[0], {"u", "k", "h"}), std::nullopt);
  auto curl = [](std::vector<std::string> extra) {
    base::Command cmd;
    cmd.program = "/usr/bin/curl";
    cmd.args = {"-s", "-i", "--unix-socket", "/var/run/velbrook-corvane/tailscaled.sock"};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    auto out = base::Run(base::Context::Background(), cmd);
    EXPECT_TRUE(out.ok() && out->status.success());
    return out.ok() ? out->out : "";
  };
  auto etag = [](const std::string& resp) {
    size_t at = resp.find("ETag: ");
    return at == std::string::npos ? "" : resp.substr(at + 6, resp.find("\r\n", at) - at - 6);
  };
  const std::string url = "http://local-tailscaled.sock/localapi/v0/";
  std::string first = curl({url + "serve-config"});
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  std::string tag = etag(first);
  ASSERT_TRUE(tag.starts_with("\"") && tag.ends_with("\"")) << first;
  std::string stored = curl(
      {"-X", "POST", "-H", "If-Match: " + tag, "--data", R"({"TCP":{}})", url + "serve-config"});
  EXPECT_TRUE(stored.starts_with("HTTP/1.1 200 OK\r\n")) << stored;
  std::string stale =
      curl({"-X", "POST", "-H", "If-Match: " + tag, "--data", "{}", url + "serve-config"});
  EXPECT_TRUE(stale.starts_with("HTTP/1.1 412 Precondition Failed\r\n")) << stale;
  std::string now = curl({url + "serve-config"});
  EXPECT_NE(etag(now), tag);
  EXPECT_TRUE(now.ends_with(R"({"TCP":{}})")) << now;
  EXPECT_NE(curl({url + "profiles/current"}).find("\"MagicDNSName\""), std::string::npos);
  EXPECT_NE(curl({"-X", "POST", "--data", R"({"UpdatePrefs":{"WantRunning":true}})", url + "start"})
                .find("200 OK"),
            std::string::npos);
  EXPECT_NE(curl({url + "prefs"}).find("\"WantRunning\":true"), std::string::npos);
  Scenario({{"api", {{"serve-config-get", 500}}}});
  EXPECT_TRUE(curl({url + "serve-config"}).starts_with("HTTP/1.1 500 Internal Server Error"));
  std::vector<std::string> paths;
  for (const auto& e : Journal("api"))
    paths.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>());
  EXPECT_EQ(paths,
            (std::vector<std::string>{
                "POST /stub/cli", "GET /localapi/v0/serve-config", "POST /localapi/v0/serve-config",
                "POST /localapi/v0/serve-config", "GET /localapi/v0/serve-config",
                "GET /localapi/v0/profiles/current", "POST /localapi/v0/start",
                "GET /localapi/v0/prefs", "GET /localapi/v0/serve-config"}));
}

// The serve methods through the helper socket: the helper's own name lookup, curl on the
// engine's socket and the system resolver, which reads a hosts file mounted for the case.
TEST_F(HelperProcess, ServeMethodsThroughTheHelper) {
  if (!InNamespace()) return;
  const std::string hosts = root_ + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n"
                          "100.64.0.1 studio.team.net.example\n"
                          "100.64.0.1 app.abcdefghijkl.team.vpn.example\n"
                          "192.0.2.9 other.abcdefghijkl.team.vpn.example\n";
  ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0)
      << base::ErrnoText(errno);
  // The saved profile names an older zone: the configure call restarts the engine's
  // profile, which then follows the node's name.
  Scenario(
      {{"cli",
        {{"status",
          {{"stdout",
            base::WriteJson(base::Json{{"Self", {{"DNSName", "studio.team.net.example."}}}})}}}}},
       {"profile", {{"ID", "p1"}, {"NetworkProfile", {{"MagicDNSName", "old.net.example"}}}}}});
  StartHelper();
  // No engine yet: curl's own error, as an error object.
  auto none = Call("serveSnapshotWithReply:");
  ASSERT_TRUE(none.ok() && *none) << none.error();
  EXPECT_TRUE((*none)->starts_with(R"({"error":"curl: (7) )")) << **none;

  ASSERT_EQ(*Call(kCorvaneDaemonProtocol[0], {"u", "k", "h"}), std::nullopt);
  EXPECT_EQ(*Call("serveCapabilitiesWithReply:"), *ServeConfigurationManager::CapabilitiesJSON());
  EXPECT_EQ(*Call("planServeWithRulesJSON:reply:", {"[]"}),
            R"({"config":{"TCP":{},"Web":{}},"hash":)"
            R"("f4c9c1a2754f8c5dc73a5757b24ad51734e69f1b178d6b9be909a33f74d9e518"})");
  auto snap = Call("serveSnapshotWithReply:");
  ASSERT_TRUE(snap.ok() && *snap);
  EXPECT_EQ(**snap, R"({"config":{},"etag":"\"sc-0\"","hash":)"
                    R"("44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"})");
  const std::string hash = "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
  const std::string configure = kCorvaneDaemonProtocol[8];

  EXPECT_EQ(*Call(configure, {R"([{"kind":"published-hostname","hostname":)"
                              R"("other.abcdefghijkl.team.vpn.example","proxy_port":50000}])",
                              "\"sc-0\"", hash}),
            R"({"error":"Private service hostname does not resolve exclusively to this )"
            R"(Corvane node."})");
  EXPECT_EQ(*Call(configure, {"[]", "\"sc-0\"", hash + "0"}),
            R"({"error":"Velbrook VPN Serve configuration changed unexpectedly; refusing to )"
            R"(overwrite unknown routes."})");

  const std::string rules = R"([{"kind":"published-https-hostname","hostname":)"
                            R"("app.abcdefghijkl.team.vpn.example","proxy_port":50000}])";
  auto plan = Call("planServeWithRulesJSON:reply:", {rules});
  auto applied = Call(configure, {rules, "\"sc-0\"", hash});
  ASSERT_TRUE(plan.ok() && *plan && applied.ok() && *applied);
  auto plan_doc = base::ParseJson(**plan);
  auto applied_doc = base::ParseJson(**applied);
  ASSERT_TRUE(plan_doc.ok() && applied_doc.ok()) << **plan << **applied;
  EXPECT_EQ((*applied_doc)["hash"], (*plan_doc)["hash"]) << **applied;
  EXPECT_EQ((*applied_doc)["etag"], "\"sc-1\"");
  EXPECT_EQ(*Call("serveSnapshotWithReply:"), **applied);
  std::vector<std::string> posts;
  for (const auto& e : Journal("api")) {
    if (e["method"] == "POST" && e["path"] != "/stub/cli") posts.push_back(e["path"]);
  }
  EXPECT_EQ(posts, (std::vector<std::string>{"/localapi/v0/start", "/localapi/v0/serve-config"}));
}

// Reads of the node's own name through the service with injected paths.
TEST(DaemonServiceDNSName, EmptyNameIsUnavailable) {
  char tmpl[] = "/tmp/mesh-dns-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  Paths p;
  p = testing::PathsUnder(root);
  fs::create_directories(p.resources);
  fs::copy_file(STUB_DAEMON_BIN, p.resources + "/tailscaled");
  fs::copy_file(STUB_CLI_BIN, p.resources + "/tailscale");
  {
    DaemonService service(p, std::nullopt, [](const std::string&) {});
    ASSERT_FALSE(service.EnsureDaemonRunning());
    service.WaitForSocket(std::chrono::seconds(5));
    auto name = service.SelfDNSName();
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_EQ(*name, "studio.mesh.velbrook.test.");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"Self":{"DNSName":""}})", kDNSNameUnavailable},
        {R"({"Self":{}})", kDNSNameUnavailable},
        {R"({"Self":null})", kDNSNameUnavailable},
    };
    for (const auto& [doc, want] : cases) {
      std::ofstream(p.resources + "/stub-scenario.json")
          << base::WriteJson(base::Json{{"cli", {{"status", {{"stdout", doc}}}}}});
      auto r = service.SelfDNSName();
      ASSERT_FALSE(r.ok()) << doc;
      EXPECT_EQ(r.error().message(), want);
    }
    // The daemon it started does not outlive the test.
    base::Command kill;
    kill.program = "/usr/bin/pkill";
    kill.args = {"-KILL", "-f", "tailscaled.*--socket=" + p.socket};
    auto k = base::Run(base::Context::Background(), kill);
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace mesh::helper
