// The serve configuration against the engine stand-in's local API, served in this
// process on a temporary socket and reached through the real /usr/bin/curl; the
// resolver is a table of the case.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "mesh/helper/profile_dns_migration.h"
#include "mesh/helper/serve_configuration.h"
#include "mesh/helper/tests/stub_api.h"

namespace mesh::helper {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNode = "mac.team.net.example";
constexpr const char* kHost = "app.abcdefghijkl.team.vpn.example";
constexpr const char* kEmptyHash =
    "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
constexpr const char* kDrift =
    "Velbrook VPN Serve configuration changed unexpectedly; refusing to overwrite unknown "
    "routes.";

std::string Published(const std::string& kind, const std::string& host, const std::string& port) {
  return R"({"kind":")" + kind + R"(","hostname":")" + host + R"(","proxy_port":)" + port + "}";
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mesh-serve-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    socket_ = root_ + "/tailscaled.sock";
    auto api = stub::LocalApi::Listen(socket_, root_);
    ASSERT_TRUE(api.ok()) << api.error();
    api_ = std::move(*api);
    serving_ = std::thread([this] { api_->Serve(); });
    dns_ = {{kNode, {"100.64.0.1", "fd7a:115c:a1e0::1"}},
            {kHost, {"100.64.0.1"}},
            {"web.abcdefghijkl.team.vpn.example", {"fd7a:115c:a1e0::1"}},
            {"wide.abcdefghijkl.team.vpn.example", {"100.64.0.1", "192.0.2.9"}}};
    manager_.socket_path = socket_;
    manager_.dns_addresses = [this](const std::string& host) { return dns_[host]; };
    // The stand-in's node is the node of these cases.
    Scenario(base::Json::object());
  }
  void TearDown() override {
    if (api_) {
      api_->Close();
      serving_.join();
      api_.reset();
    }
    fs::remove_all(root_);
  }

  // The case's scenario, over the stand-in's node name.
  void Scenario(base::Json doc) {
    doc["cli"]["status"]["stdout"] =
        base::WriteJson(base::Json{{"Self", {{"DNSName", std::string(kNode) + "."}}}});
    std::ofstream(root_ + "/stub-scenario.json") << base::WriteJson(doc);
  }
  // The local API requests so far as "METHOD resource", and forgets them.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::ifstream in(root_ + "/stub-journal.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto doc = base::ParseJson(line);
      if (!doc.ok() || (*doc)["event"] != "api") continue;
      std::string path = (*doc)["path"].get<std::string>();
      out.push_back((*doc)["method"].get<std::string>() + " " +
                    path.substr(path.rfind("/v0/") + 4));
      journal_.push_back(*doc);
    }
    fs::remove(root_ + "/stub-journal.jsonl");
    return out;
  }
  std::string Sorted(const base::Json& doc) {
    auto text = SortedJson(doc);
    EXPECT_TRUE(text.ok()) << text.error();
    return text.ok() ? *text : "";
  }

  std::string root_, socket_;
  std::unique_ptr<stub::LocalApi> api_;
  std::thread serving_;
  std::map<std::string, std::set<std::string>> dns_;
  ServeConfigurationManager manager_;
  std::vector<base::Json> journal_;
};

struct RenderCase {
  std::string name;
  std::string rules;
  std::string node;
  std::string config;  // sorted JSON
};

TEST_F(ServeTest, RenderTable) {
  const std::string console = R"({"kind":"velbrook-console"})";
  const std::string livekit = R"({"kind":"velbrook-livekit"})";
  const std::string console_livekit =
      R"({"TCP":{"18080":{"HTTP":true},"7880":{"TCPForward":"127.0.0.1:7880"}},)"
      R"("Web":{"mac.team.net.example:18080":{"Handlers":{"\/":{"Proxy":"http:\/\/127.0.0.1:7999"}}}}})";
  const std::vector<RenderCase> cases = {
      {"no rules", "[]", kNode, R"({"TCP":{},"Web":{}})"},
      {"console and livekit", "[" + console + "," + livekit + "]", kNode, console_livekit},
      {"trailing dot and upper case", "[" + livekit + "," + console + "]", "Mac.TEAM.net.Example.",
       console_livekit},
      // The published "Web" key is the host with the node's zone after it.
      {"two published hosts share the port 80 listener",
       "[" + Published("published-hostname", kHost, "50000") + "," +
           Published("published-hostname", "Web.abcdefghijkl.team.vpn.example.", "65535.5") + "]",
       kNode,
       R"({"TCP":{"80":{"HTTP":true}},"Web":{)"
       R"("app.abcdefghijkl.team.vpn.example.team.net.example:80":{"Handlers":{"\/":{"Proxy":"http:\/\/127.0.0.1:50000"}}},)"
       R"("web.abcdefghijkl.team.vpn.example.team.net.example:80":{"Handlers":{"\/":{"Proxy":"http:\/\/127.0.0.1:65535"}}}}})"},
      {"two https rules forward 443 once; ports sort as strings",
       "[" + Published("published-https-hostname", kHost, "49152") + "," + console + "," +
           Published("published-https-hostname", "web.abcdefghijkl.team.vpn.example", "49153") +
           "," + livekit + "]",
       kNode,
       R"({"TCP":{"18080":{"HTTP":true},"443":{"TCPForward":"127.0.0.1:59443"},)"
       R"("7880":{"TCPForward":"127.0.0.1:7880"},"80":{"HTTP":true}},"Web":{)"
       R"("app.abcdefghijkl.team.vpn.example.team.net.example:80":{"Handlers":{"\/":{"Proxy":"http:\/\/127.0.0.1:49152"}}},)"
       R"("mac.team.net.example:18080":{"Handlers":{"\/":{"Proxy":"http:\/\/127.0.0.1:7999"}}},)"
       R"("web.abcdefghijkl.team.vpn.example.team.net.example:80":{"Handlers":{"\/":{"Proxy":"http:\/\/127.0.0.1:49153"}}}}})"},
      {"staging zone and a hex namespace",
       "[" +
           Published("published-hostname",
                     "db.n0123456789abcdef0123456789abcdef.team.vpn-staging.example", "60000") +
           "]",
       "mac.team.net-staging.example",
       R"({"TCP":{"80":{"HTTP":true}},"Web":{)"
       R"("db.n0123456789abcdef0123456789abcdef.team.vpn-staging.example.team.net-staging.example:80":)"
       R"({"Handlers":{"\/":{"Proxy":"http:\/\/127.0.0.1:60000"}}}}})"},
  };
  dns_["mac.team.net-staging.example"] = {"100.64.0.5"};
  dns_["db.n0123456789abcdef0123456789abcdef.team.vpn-staging.example"] = {"100.64.0.5"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = manager_.Render(c.rules, c.node);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(Sorted(*config), c.config);
  }
}

struct RejectCase {
  std::string name;
  std::string rules;
  std::string message;
  std::string node = kNode;
};

TEST_F(ServeTest, RejectionTable) {
  const std::string console = R"({"kind":"velbrook-console"})";
  auto one = [](const std::string& port) {
    return "[" + Published("published-hostname", kHost, port) + "]";
  };
  auto host = [](const std::string& name) {
    return "[" + Published("published-hostname", name, "50000") + "]";
  };
  const std::string outside = "Private service hostname is outside the account namespace.";
  const std::string integer = "Velbrook Serve port must be an integer.";
  const std::string range = "Velbrook publication ports must be in 49152-65535.";
  const std::string unresolved =
      "Private service hostname does not resolve exclusively to this Corvane node.";
  const std::string bad_name = "Velbrook VPN did not report a valid DNS name.";
  const std::string zone = "Unrecognized Corvane device DNS zone.";
  const std::string fields = "Velbrook Serve rule contains unsupported fields.";
  const std::vector<RejectCase> cases = {
      {"not an array", R"({"kind":"velbrook-console"})", "Invalid Velbrook Serve rules JSON."},
      {"array holding a number", "[1]", "Invalid Velbrook Serve rules JSON."},
      {"objects come before the node name", "[" + console + ",\"x\"]",
       "Invalid Velbrook Serve rules JSON.", ""},
      {"no rules still need a node name", "[]", bad_name, ""},
      {"node name with a blank", "[]", bad_name, " mac.team.net.example"},
      {"node name with an empty label", "[]", bad_name, "mac..net.example"},
      {"node name of two dots", "[]", bad_name, "mac.team.net.example.."},
      {"node label with an underscore", "[]", bad_name, "mac.te_am.net.example"},
      {"node name too long", "[]", bad_name, std::string(250, 'a') + ".team"},
      {"duplicate console", "[" + console + "," + console + "]",
       "Duplicate velbrook-console Serve rule."},
      {"duplicate livekit", R"([{"kind":"velbrook-livekit"},{"kind":"velbrook-livekit"}])",
       "Duplicate velbrook-livekit Serve rule."},
      {"console with a hostname", R"([{"kind":"velbrook-console","hostname":"x"}])", fields},
      {"published with an extra member",
       R"([{"kind":"published-hostname","hostname":"x","proxy_port":50000,"path":"/"}])", fields},
      {"empty rule", "[{}]", "Velbrook Serve rule is missing its kind."},
      {"kind not a string", R"([{"kind":7}])", "Velbrook Serve rule is missing its kind."},
      {"unknown kind", R"([{"kind":"ssh"}])", "Unsupported Velbrook Serve rule kind: ssh."},
      {"missing proxy_port", R"([{"kind":"published-hostname","hostname":"x"}])", fields},
      {"hostname not a string",
       R"([{"kind":"published-hostname","hostname":null,"proxy_port":50000}])",
       "Private service hostname is missing."},
      {"hostname not a DNS name", host("app..x"), bad_name},
      {"proxy_port a string", one("\"50000\""), integer},
      {"proxy_port true", one("true"), integer},
      {"proxy_port 80", one("80"), range},
      {"proxy_port just below the range", one("49151.9"), range},
      {"proxy_port 65536", one("65536"), range},
      {"proxy_port 1e300", one("1e300"), range},
      {"proxy_port the ingress port", one("59443"),
       "The shared HTTPS ingress port cannot be used as an HTTP proxy target."},
      {"zone of two labels", one("50000"), zone, "mac.team.example"},
      {"second zone label not net", one("50000"), zone, "mac.team.org.example"},
      {"host in another service domain", host("app.abcdefghijkl.team.vpn.other"), outside},
      {"host in the node's zone", host("app.abcdefghijkl.team.net.example"), outside},
      {"namespace with a digit outside 2-7", host("app.abcdefghijk1.team.vpn.example"), outside},
      {"service label starting with a digit", host("1app.abcdefghijkl.team.vpn.example"), outside},
      {"one label too many", host("x.app.abcdefghijkl.team.vpn.example"), outside},
      {"host that does not resolve", host("gone.abcdefghijkl.team.vpn.example"), unresolved},
      {"host that also resolves elsewhere", host("wide.abcdefghijkl.team.vpn.example"), unresolved},
      {"the same host twice",
       "[" + Published("published-hostname", kHost, "50000") + "," +
           Published("published-https-hostname", kHost, "50001") + "]",
       "Duplicate Velbrook Serve host on port 80."},
      {"the first failing rule decides", R"([{"kind":"ssh"},{}])",
       "Unsupported Velbrook Serve rule kind: ssh."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = manager_.Render(c.rules, c.node);
    ASSERT_FALSE(config.ok()) << Sorted(*config);
    EXPECT_EQ(config.error().message(), c.message);
    EXPECT_TRUE(base::Is(config.error(), ServeError::kInvalid));
  }
  // A syntax error is the parser's own, not a serve rejection.
  auto broken = manager_.Render("[", kNode);
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(base::Is(broken.error(), ServeError::kInvalid));
}

TEST_F(ServeTest, DocumentsAndHash) {
  auto plan = manager_.PlanJSON("[]", kNode);
  ASSERT_TRUE(plan.ok()) << plan.error();
  EXPECT_EQ(*plan, R"({"config":{"TCP":{},"Web":{}},"hash":")" +
                       base::HexEncode(base::Sha256Sum(R"({"TCP":{},"Web":{}})")) + R"("})");
  const std::string rules = "[" + Published("published-https-hostname", kHost, "50000") +
                            R"(,{"kind":"velbrook-console"}])";
  auto first = manager_.PlanJSON(rules, kNode);
  auto again = manager_.PlanJSON(rules, "MAC.team.net.example.");
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(*first, *again);

  EXPECT_EQ(*ConfigHash(base::Json::object()), kEmptyHash);
  EXPECT_EQ(Sorted(base::Json::parse(
                R"({"b":{"z":[true,false,null,-3,18446744073709551615,0.5],"a":"x/y"},"B":0,)"
                R"("é":"ü <&>","a":1,"q":"\"\\\n\t\u0001\u007f"})")),
            R"({"B":0,"a":1,"b":{"a":"x\/y","z":[true,false,null,-3,18446744073709551615,0.5]},)"
            R"("q":"\"\\\n\t\u0001","é":"ü <&>"})");
  auto invalid = SortedJson(base::Json{{"bad", std::string("\xff")}});
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message(), "Unable to encode Serve configuration JSON.");
  EXPECT_TRUE(base::Is(invalid.error(), ServeError::kCommand));
  EXPECT_EQ(ErrorObject("curl: (7) Failed to connect to /var/run/x"),
            R"({"error":"curl: (7) Failed to connect to \/var\/run\/x"})");
  EXPECT_EQ(ErrorObject(std::string("\xff")), R"({"error":"Velbrook VPN helper failed."})");

  EXPECT_EQ(*ServeConfigurationManager::CapabilitiesJSON(),
            R"({"atomic_etag":true,"cert_domains":null,"http_port":80,"service_hostnames":)"
            R"({"http_port":80,"https_port":443,"https_supported":true,)"
            R"("pattern":"{service}.{account_namespace}.{service_domain}","serve_routing":true,)"
            R"("supported":true},"supported":true})");
}

struct SnapshotCase {
  std::string name;
  base::Json api;    // the scenario's "api"
  std::string want;  // the snapshot document, or the error message
  bool ok = true;
};

TEST_F(ServeTest, SnapshotTable) {
  auto raw = [](const std::string& head, const std::string& body) {
    return base::Json{{"serve-config-raw", head + "Connection: close\r\n\r\n" + body}};
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string empty_doc =
      std::string(R"({"config":{},"etag":"\"sc-0\"","hash":")") + kEmptyHash + R"("})";
  const std::vector<SnapshotCase> cases = {
      {"nothing stored", base::Json::object(), empty_doc},
      {"null body", raw(ok + "ETag: \"sc-0\"\r\n", "null\n"), empty_doc},
      {"lower-case header, blanks and tabs trimmed", raw(ok + "etag: \t\"sc-0\" \t\r\n", " \r\n "),
       empty_doc},
      {"a body that is no JSON", raw(ok + "ETag: \"x\"\r\n", "{\"TCP\": tskey-secret}"),
       "json:", false},
      {"a config object", raw(ok + "etag:W/\"7\"\r\n", " {\"TCP\":{}}\r\n"),
       R"({"config":{"TCP":{}},"etag":"W\/\"7\"","hash":")" +
           base::HexEncode(base::Sha256Sum(R"({"TCP":{}})")) + R"("})"},
      {"the first of two ETags", raw(ok + "ETag: \"one\"\r\nEtag: \"two\"\r\n", ""),
       std::string(R"({"config":{},"etag":"\"one\"","hash":")") + kEmptyHash + R"("})"},
      {"no ETag", raw(ok, "{}"), "Serve LocalAPI did not return a valid ETag.", false},
      {"an empty ETag", raw(ok + "ETag: \t\r\n", "{}"),
       "Serve LocalAPI did not return a valid ETag.", false},
      {"status 404", {{"serve-config-get", 404}}, "Serve LocalAPI snapshot request failed.", false},
      {"lines without carriage returns",
       {{"serve-config-raw", "HTTP/1.1 200 OK\nETag: \"x\"\nConnection: close\n\n{}"}},
       "Serve LocalAPI returned malformed HTTP output.",
       false},
      {"output that is not UTF-8",
       {{"serve-config-raw",
         {{"base64", base::Base64Encode(ok + "ETag: \"x\"\r\n\r\n{\"a\":\"\xff\"}")}}}},
       "Serve LocalAPI returned malformed HTTP output.",
       false},
      {"a body that is not an object", raw(ok + "ETag: \"x\"\r\n", "[1]"),
       "Serve LocalAPI returned an invalid config object.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario({{"api", c.api}});
    auto doc = manager_.SnapshotJSON();
    if (c.ok) {
      ASSERT_TRUE(doc.ok()) << doc.error();
      EXPECT_EQ(*doc, c.want);
    } else if (c.want.ends_with(":")) {
      // The parser's description, without the body it read.
      ASSERT_FALSE(doc.ok());
      EXPECT_TRUE(doc.error().message().starts_with(c.want)) << doc.error();
      EXPECT_EQ(doc.error().message().find("tskey"), std::string::npos) << doc.error();
    } else {
      ASSERT_FALSE(doc.ok()) << *doc;
      EXPECT_EQ(doc.error().message(), c.want);
    }
  }
  // No engine: curl's own error text.
  ServeConfigurationManager gone{.socket_path = root_ + "/none.sock"};
  auto doc = gone.SnapshotJSON();
  ASSERT_FALSE(doc.ok());
  EXPECT_TRUE(doc.error().message().starts_with("curl: (7) ")) << doc.error();
  EXPECT_TRUE(base::Is(doc.error(), ServeError::kCommand));
}

struct ApplyCase {
  std::string name;
  base::Json api;
  std::string rules;
  bool stale_etag = false;
  bool stale_hash = false;
  bool empty_etag = false;
  std::string error;  // empty: the apply succeeds
  bool posted = true;
};

TEST_F(ServeTest, ApplyTable) {
  const std::string rules = "[" + Published("published-https-hostname", kHost, "50000") +
                            R"(,{"kind":"velbrook-livekit"}])";
  const std::vector<ApplyCase> cases = {
      {"applied", base::Json::object(), rules, false, false, false, ""},
      {"no rules replace a stored config", base::Json::object(), "[]", false, false, false, ""},
      {"stale ETag", base::Json::object(), rules, true, false, false, kDrift, false},
      {"stale hash", base::Json::object(), rules, false, true, false, kDrift, false},
      {"no ETag", base::Json::object(), rules, false, false, true,
       "Atomic Serve apply requires an ETag and config hash.", false},
      {"the engine answers 412", {{"serve-config-post", 412}}, rules, false, false, false, kDrift},
      {"the engine answers 500",
       {{"serve-config-post", 500}},
       rules,
       false,
       false,
       false,
       "Serve LocalAPI apply failed with HTTP 500."},
      {"the engine keeps its old config",
       {{"serve-config-keep", false}},
       rules,
       false,
       false,
       false,
       "Serve LocalAPI did not retain the requested configuration."},
      {"invalid rules", base::Json::object(), R"([{"kind":"velbrook-console","x":1}])", false,
       false, false, "Velbrook Serve rule contains unsupported fields.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario({{"api", c.api}});
    auto before = manager_.Snapshot();
    ASSERT_TRUE(before.ok()) << before.error();
    Requests();
    journal_.clear();
    std::string etag = c.empty_etag ? "" : c.stale_etag ? "\"sc-99\"" : before->etag;
    std::string hash = c.stale_hash ? std::string(kEmptyHash) + "0" : before->hash;
    auto applied = manager_.Apply(c.rules, kNode, etag, hash);
    std::vector<std::string> requests = Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "POST serve-config"), c.posted ? 1 : 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(applied.ok()) << *applied;
      EXPECT_EQ(applied.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(requests, (std::vector<std::string>{"GET serve-config", "POST serve-config",
                                                  "GET serve-config"}));
    auto config = manager_.Render(c.rules, kNode);
    ASSERT_TRUE(config.ok());
    // The body is the sorted rendering, sent with the ETag the caller saw.
    EXPECT_EQ(journal_[1]["body"], Sorted(*config));
    EXPECT_EQ(journal_[1]["if_match"], before->etag);
    auto doc = base::ParseJson(*applied);
    auto plan = base::ParseJson(*manager_.PlanJSON(c.rules, kNode));
    ASSERT_TRUE(doc.ok() && plan.ok());
    EXPECT_EQ((*doc)["hash"], (*plan)["hash"]);
    EXPECT_EQ((*doc)["config"], (*plan)["config"]);
    EXPECT_NE((*doc)["etag"], before->etag);
  }
}

// Linux caps one argument at 131072 bytes, and the apply body is one argument of curl:
// past that the apply fails with the spawn's error, and nothing is posted.
TEST_F(ServeTest, ApplyPastTheArgumentCeilingFailsToSpawn) {
  std::string rules = "[";
  for (int i = 0; i < 1500; ++i) {
    std::string host = "s" + std::to_string(i) + ".abcdefghijkl.team.vpn.example";
    dns_[host] = {"100.64.0.1"};
    rules += (i ? "," : "") + Published("published-hostname", host, "50000");
  }
  rules += "]";
  auto before = manager_.Snapshot();
  ASSERT_TRUE(before.ok()) << before.error();
  auto applied = manager_.Apply(rules, kNode, before->etag, before->hash);
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(), "exec /usr/bin/curl: Argument list too long");
  EXPECT_EQ(Requests(), (std::vector<std::string>{"GET serve-config", "GET serve-config"}));
  EXPECT_EQ(ErrorObject(applied.error().message()),
            R"({"error":"exec \/usr\/bin\/curl: Argument list too long"})");
}

struct ConfigureCase {
  std::string name;
  std::string rules;
  bool empty_etag;
  std::optional<std::string> dns_name;  // none: the lookup fails
  std::string error;
  std::vector<std::string> requests;
};

// The configure method: its own drift check first, then the node's name, the rendering
// and the profile, and only then the apply.
TEST_F(ServeTest, ConfigureOrder) {
  const std::string rules = "[" + Published("published-hostname", kHost, "50000") + "]";
  Scenario({{"profile", {{"ID", "p1"}, {"NetworkProfile", {{"MagicDNSName", "old.net.example"}}}}},
            {"prefs", {{"WantRunning", true}}}});
  const std::vector<ConfigureCase> cases = {
      {"no ETag is drift", rules, true, std::string(kNode) + ".", kDrift, {"GET serve-config"}},
      {"no node name",
       rules,
       false,
       std::nullopt,
       "Velbrook VPN DNS name is unavailable.",
       {"GET serve-config"}},
      {"invalid rules",
       "[{}]",
       false,
       std::string(kNode) + ".",
       "Velbrook Serve rule is missing its kind.",
       {"GET serve-config"}},
      {"applied after the profile followed",
       rules,
       false,
       std::string(kNode) + ".",
       "",
       {"GET serve-config", "GET profiles/current", "GET prefs", "POST start",
        "GET profiles/current", "GET serve-config", "POST serve-config", "GET serve-config"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = manager_.Snapshot();
    ASSERT_TRUE(before.ok()) << before.error();
    Requests();
    auto name = [&]() -> base::Result<std::string> {
      if (c.dns_name) return *c.dns_name;
      return base::Error::New("Velbrook VPN DNS name is unavailable.");
    };
    auto applied =
        manager_.ConfigureServe(c.rules, c.empty_etag ? "" : before->etag, before->hash, name);
    EXPECT_EQ(Requests(), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(applied.ok()) << applied.error();
    } else {
      ASSERT_FALSE(applied.ok());
      EXPECT_EQ(applied.error().message(), c.error);
    }
  }
}

struct MigrationCase {
  std::string name;
  base::Json scenario;
  std::string error;
  std::vector<std::string> requests;
  std::string dns_name = std::string(kNode) + ".";
};

TEST_F(ServeTest, ProfileMigrationTable) {
  const base::Json same = {{"ID", "p1"},
                           {"NetworkProfile", {{"MagicDNSName", "team.net.example"}}}};
  const base::Json old = {{"ID", "p1"}, {"NetworkProfile", {{"MagicDNSName", "old.net.example"}}}};
  const base::Json running = {{"WantRunning", true},
                              {"Persist", {{"PrivateNodeKey", "privkey:secret"}}},
                              {"Hostname", "mac"}};
  const std::vector<std::string> four = {"GET profiles/current", "GET prefs", "POST start",
                                         "GET profiles/current"};
  const std::string saved = "Corvane saved DNS profile is unavailable.";
  const std::string connect = "Connect Velbrook VPN before upgrading its DNS profile.";
  const std::string diverged =
      "Corvane DNS profile did not converge; Serve routes were not changed.";
  const std::vector<MigrationCase> cases = {
      {"zone already saved", {{"profile", same}}, "", {"GET profiles/current"}},
      {"zone already saved, name without its dot",
       {{"profile", same}},
       "",
       {"GET profiles/current"},
       kNode},
      {"another zone is refreshed", {{"profile", old}, {"prefs", running}}, "", four},
      {"not meant to run",
       {{"profile", old}, {"prefs", {{"WantRunning", false}}}},
       connect,
       {"GET profiles/current", "GET prefs"}},
      {"WantRunning missing",
       {{"profile", old}, {"prefs", base::Json::object()}},
       connect,
       {"GET profiles/current", "GET prefs"}},
      {"WantRunning a string",
       {{"profile", old}, {"prefs", {{"WantRunning", "true"}}}},
       connect,
       {"GET profiles/current", "GET prefs"}},
      {"start refused",
       {{"profile", old}, {"prefs", running}, {"api", {{"start", 400}}}},
       "Corvane profile DNS upgrade failed during start.",
       {"GET profiles/current", "GET prefs", "POST start"}},
      {"another profile after the start",
       {{"profile", old},
        {"prefs", running},
        {"profile_after_start",
         {{"ID", "p2"}, {"NetworkProfile", {{"MagicDNSName", "team.net.example"}}}}}},
       diverged,
       four},
      {"the old zone after the start",
       {{"profile", old}, {"prefs", running}, {"profile_after_start", old}},
       diverged,
       four},
      {"empty profile", {{"profile", ""}}, saved, {"GET profiles/current"}},
      {"profile with an empty ID",
       {{"profile", {{"ID", ""}, {"NetworkProfile", {{"MagicDNSName", "team.net.example"}}}}}},
       saved,
       {"GET profiles/current"}},
      {"profile without its zone",
       {{"profile", {{"ID", "p1"}, {"NetworkProfile", nullptr}}}},
       saved,
       {"GET profiles/current"}},
      {"profile that is not an object",
       {{"profile", "[1]"}},
       "Invalid Corvane profile upgrade response.",
       {"GET profiles/current"}},
      {"prefs that are no JSON",
       {{"profile", old}, {"prefs", "{\"Persist\": privkey:secret"}},
       "json:",
       {"GET profiles/current", "GET prefs"}},
      {"a name without a zone",
       base::Json::object(),
       "Corvane device DNS zone is unavailable.",
       {},
       ".mac."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stand-in for each case: a start is remembered.
    TearDown();
    SetUp();
    Scenario(c.scenario);
    base::Error e = ProfileDNSMigration(socket_).Refresh(c.dns_name);
    EXPECT_EQ(Requests(), c.requests);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e;
    } else if (c.error.ends_with(":")) {
      EXPECT_TRUE(e.message().starts_with(c.error)) << e;
      EXPECT_EQ(e.message().find("secret"), std::string::npos) << e;
    } else {
      EXPECT_EQ(e.message(), c.error);
    }
    for (const auto& event : journal_) {
      if (event["method"] != "POST") continue;
      // The preferences go back without their login state.
      EXPECT_EQ(base::ParseJson(event["body"].get<std::string>()).value(),
                (base::Json{{"UpdatePrefs", {{"WantRunning", true}, {"Hostname", "mac"}}}}));
    }
    journal_.clear();
  }
}

}  // namespace
}  // namespace mesh::helper
