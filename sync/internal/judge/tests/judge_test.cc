#include "sync/internal/judge/judge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "sync/internal/hash/hash.h"
#include "sync/internal/judge/tests/stand_in.h"

namespace velbrook::judge {
namespace {

namespace fs = std::filesystem;
using testing::StandIn;
using testing::TestCA;
using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A reply of the service with the given answers (JSON text of the "answers" member).
std::string ReplyWith(const std::string& answers) {
  return R"({"model":"velbrook-judgment","answers":)" + answers +
         R"(,"usage":{"input_tokens":10,"output_tokens":3}})";
}

const std::string kSubsumesLowRisk =
    ReplyWith(R"({"kind":{"type":"choice","choice":"a_subsumes_b","confidence":0.95},)"
              R"("prefer":{"type":"choice","choice":"a","confidence":0.9},)"
              R"("risk_of_auto_resolution":{"type":"score","score":1.2,"confidence":0.8},)"
              R"("looks_like_credentials":{"type":"noul","noul":0.1,"confidence":0.9}})");

void ExpectTriage(const Triage& got, const Triage& want) {
  EXPECT_EQ(got.Kind, want.Kind);
  EXPECT_EQ(got.Prefer, want.Prefer);
  EXPECT_EQ(got.Confidence, want.Confidence);
  EXPECT_EQ(got.Risk, want.Risk);
  EXPECT_EQ(got.Credentials, want.Credentials);
  EXPECT_EQ(got.Action, want.Action);
  EXPECT_EQ(got.Source, want.Source);
}

const Triage kFallback{"unknown", "neither", 0, "", false, "ask", "rules"};

class JudgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / "vb-judge-XXXXXX";
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    ca_ = std::make_unique<TestCA>(dir_ + "/ca.pem");
    server_ = std::make_unique<StandIn>(ca_.get());
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  Client MakeClient() {
    Client c;
    c.Endpoint = server_->url();
    c.DeviceID = "dev-1";
    c.HTTP = HTTPClient{ca_->ca_file()};
    c.Enabled = true;
    return c;
  }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static ConflictInput Input(std::string a, std::string b, std::string path = "src/x.go") {
    ConflictInput in;
    in.Path = std::move(path);
    in.Class = "source";
    in.A = std::move(a);
    in.B = std::move(b);
    in.Ancestor = "base\n";
    return in;
  }

  std::string dir_;
  std::unique_ptr<TestCA> ca_;
  std::unique_ptr<StandIn> server_;
};

TEST_F(JudgeTest, RulesAnswerWithoutARequest) {
  server_->Reply(200, kSubsumesLowRisk);
  Client client = MakeClient();
  struct Case {
    ConflictInput in;
    const Client* client;
    std::string kind, risk;
  } cases[] = {
      {Input("same\n", "same\n"), &client, "same_change_both_sides", "none"},
      {Input("same\n", "same\n"), nullptr, "same_change_both_sides", "none"},
      {Input("", ""), &client, "same_change_both_sides", "none"},
      {Input("if x {\n\treturn 1\n}\n", "if x {\r\n    return 1\r\n}"), &client, "formatting_only",
       "none"},
      {Input("a = 1", "b = 2", "rust/Cargo.lock"), &client, "generated_churn", "low"},
      {Input("a = 1", "b = 2", "CARGO.LOCK"), &client, "generated_churn", "low"},
      {Input("{}", "[]", "web/package-lock.json"), &client, "generated_churn", "low"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.Path + " " + *c.in.A);
    ExpectTriage(TriageConflict(base::Context::Background(), c.client, c.in),
                 Triage{c.kind, "a", 1, c.risk, false, "auto", "rules"});
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(JudgeTest, UnfitSidesFallBackWithoutARequest) {
  server_->Reply(200, kSubsumesLowRisk);
  Client client = MakeClient();
  Client disabled = MakeClient();
  disabled.Enabled = false;
  std::string binary = std::string(8191, 'x') + '\0';
  std::string late_zero = std::string(8192, 'x') + '\0';
  ConflictInput missing_b = Input("a\n", "");
  missing_b.B.reset();  // absent, unlike the empty content above
  struct Case {
    std::string name;
    ConflictInput in;
    const Client* client;
  } cases[] = {
      {"zero byte at 8191", Input(binary, "text"), &client},
      {"side over 40960", Input("text", std::string(kMaxSideSize + 1, 'y')), &client},
      {"missing side", missing_b, &client},
      {"no client", Input("a\n", "b\n"), nullptr},
      {"disabled", Input("a\n", "b\n"), &disabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectTriage(TriageConflict(base::Context::Background(), c.client, c.in), kFallback);
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(isText(late_zero));
  EXPECT_TRUE(isText(std::string(kMaxSideSize, 'y')));

  // A side of exactly 40960 bytes still goes to the service.
  Triage t = TriageConflict(base::Context::Background(), &client,
                            Input("text", std::string(kMaxSideSize, 'y')));
  EXPECT_EQ(t.Source, "judge");
  EXPECT_EQ(server_->requests().size(), 1u);
}

TEST_F(JudgeTest, RequestBodyAndHeaders) {
  server_->Reply(200, kSubsumesLowRisk);
  Client client = MakeClient();
  client.Token = "fixed-token";
  ConflictInput in = Input("a <b> & c\n", "bad utf8 \xff\xfe\n");
  in.Ancestor.reset();
  in.HubIsA = true;
  Triage t = TriageConflict(base::Context::Background(), &client, in);
  EXPECT_EQ(t.Source, "judge");
  ASSERT_EQ(server_->requests().size(), 1u);
  const testing::Request req = server_->requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/judge");
  EXPECT_EQ(req.headers.at("authorization"), "Bearer fixed-token");
  EXPECT_EQ(req.headers.at("x-velbrook-device-id"), "dev-1");
  EXPECT_EQ(req.headers.at("content-type"), "application/json");

  EXPECT_EQ(req.body.find("<"), std::string::npos);
  EXPECT_EQ(req.body.rfind(R"({"state":{"path":"src/x.go","class":"source","a_is_hub":true,)"
                           R"("ancestor":"","a":"a \u003cb\u003e \u0026 c\n",)",
                           0),
            0u)
      << req.body;
  Json body = Json::parse(req.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "model", "questions"}));
  EXPECT_EQ(body["model"], "velbrook-judgment");
  EXPECT_EQ(body["state"]["b"], "bad utf8 \xEF\xBF\xBD\xEF\xBF\xBD\n");
  const Json& q = body["questions"];
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q["looks_like_credentials"],
            Json::parse(R"({"type":"noul","instructions":"Does either version contain )"
                        R"(credentials, API keys, tokens or private keys?"})"));
  EXPECT_EQ(q["kind"]["type"], "choice");
  EXPECT_EQ(q["kind"]["instructions"],
            "Compare version A and version B of the file against their common ancestor. "
            "What kind of conflict is this?");
  EXPECT_EQ(q["kind"]["criteria"].size(), 7u);
  EXPECT_EQ(q["kind"]["criteria"]["independent_overlapping"],
            "Both changes are valid and both are needed, but they touch the same lines");
  EXPECT_EQ(q["kind"]["criteria"]["generated_churn"],
            "Machine-written content such as a lockfile, build artifact or formatter output");
  EXPECT_EQ(q["prefer"],
            Json::parse(R"({"type":"choice","instructions":"If one version had to be kept )"
                        R"(unchanged, which should it be?","criteria":{"a":"Keep version A",)"
                        R"("b":"Keep version B","neither":"Neither is sufficient on its own"}})"));
  EXPECT_EQ(q["risk_of_auto_resolution"],
            Json::parse(R"({"type":"score","instructions":"How risky would it be to resolve )"
                        R"(this automatically by keeping the preferred version?",)"
                        R"("criteria":["none","low","moderate","high"]})"));

  // The same case gives the same bytes: the body is its own cache key.
  TriageConflict(base::Context::Background(), &client, in);
  ASSERT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(server_->requests()[1].body, req.body);

  client.Model = "other-model";
  client.Token.clear();
  client.DeviceID.clear();
  ASSERT_TRUE(client.Evaluate(base::Context::Background(), Json::object(), {}).ok());
  const testing::Request plain = server_->requests().back();
  EXPECT_EQ(Json::parse(plain.body)["model"], "other-model");
  EXPECT_EQ(plain.headers.count("authorization"), 0u);
  EXPECT_EQ(plain.headers.count("x-velbrook-device-id"), 0u);
}

TEST(TriageMapping, AnswersToLabels) {
  struct Case {
    std::string name;
    std::string kind;
    double confidence;
    std::optional<double> score, noul;
    std::string risk, action;
    bool credentials;
  } cases[] = {
      {"score 1.2 is low", "a_subsumes_b", 0.95, 1.2, {}, "low", "auto", false},
      {"score 1.6 is moderate", "a_subsumes_b", 0.95, 1.6, {}, "moderate", "suggest", false},
      {"score 0 is none", "formatting_only", 0.95, 0, {}, "none", "auto", false},
      {"confidence 0.9 is not enough", "b_subsumes_a", 0.9, 0.2, {}, "none", "suggest", false},
      {"credentials ask", "same_change_both_sides", 0.99, 0, 0.7, "none", "ask", true},
      {"noul 0.5 is no credentials", "generated_churn", 0.99, 1, 0.5, "low", "auto", false},
      {"contradictory asks", "contradictory", 0.8, 0, {}, "none", "ask", false},
      {"overlapping asks", "independent_overlapping", 0.95, 0, {}, "none", "ask", false},
      {"low confidence asks", "a_subsumes_b", 0.4, 0, {}, "none", "ask", false},
      {"other kind suggests", "something_new", 0.5, 0, {}, "none", "suggest", false},
      {"high risk", "a_subsumes_b", 0.95, 2.5, {}, "high", "suggest", false},
      {"huge score clamps", "a_subsumes_b", 0.95, 1e300, {}, "high", "suggest", false},
      {"negative score clamps", "a_subsumes_b", 0.95, -1e300, {}, "none", "auto", false},
      {"no risk answer", "a_subsumes_b", 0.95, {}, {}, "", "suggest", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    answers["kind"] = Answer{"choice", c.kind, 0, 0, c.confidence, {}};
    answers["prefer"] = Answer{"choice", "b", 0, 0, 0.7, {}};
    if (c.score) answers["risk_of_auto_resolution"] = Answer{"score", "", *c.score, 0, 0.8, {}};
    if (c.noul) answers["looks_like_credentials"] = Answer{"noul", "", 0, *c.noul, 0.8, {}};
    ExpectTriage(TriageFromAnswers(answers),
                 Triage{c.kind, "b", c.confidence, c.risk, c.credentials, c.action, "judge"});
  }
  Triage empty = TriageFromAnswers({});
  EXPECT_EQ(empty.Kind, "");
  EXPECT_EQ(empty.Action, "ask");
}

TEST_F(JudgeTest, ServiceAnswerThroughTheWire) {
  server_->Reply(200, kSubsumesLowRisk);
  Client client = MakeClient();
  ExpectTriage(TriageConflict(base::Context::Background(), &client, Input("a\nb\n", "a\n")),
               Triage{"a_subsumes_b", "a", 0.95, "low", false, "auto", "judge"});
}

TEST_F(JudgeTest, CacheAnswersARepeatWithTheServerStopped) {
  server_->Reply(200, kSubsumesLowRisk);
  Client client = MakeClient();
  client.CacheDir = dir_ + "/state/judge-cache";
  ConflictInput in = Input("left\n", "right\n");
  Triage first = TriageConflict(base::Context::Background(), &client, in);
  ASSERT_EQ(first.Source, "judge");
  ASSERT_EQ(server_->requests().size(), 1u);

  std::string key = base::HexEncode(hash::Sum(server_->requests()[0].body));
  std::string file = client.CacheDir + "/" + key;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(client.CacheDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(client.CacheDir), fs::directory_iterator()), 1);
  Json cached = Json::parse(ReadAll(file));
  EXPECT_EQ(cached["kind"]["choice"], "a_subsumes_b");
  EXPECT_EQ(cached["risk_of_auto_resolution"]["score"], 1.2);

  server_->Stop();
  Triage again = TriageConflict(base::Context::Background(), &client, in);
  EXPECT_EQ(again.Kind, first.Kind);
  EXPECT_EQ(again.Risk, first.Risk);
  EXPECT_EQ(again.Action, first.Action);
  EXPECT_EQ(again.Source, "judge");

  // An unreadable entry is as good as none: the request is made (and fails here).
  std::ofstream(file) << "not json";
  EXPECT_EQ(TriageConflict(base::Context::Background(), &client, in).Source, "rules");
}

TEST_F(JudgeTest, FailuresFallBack) {
  Client client = MakeClient();
  ConflictInput in = Input("left\n", "right\n");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string extra_headers;
    std::string error;  // prefix
  } cases[] = {
      {"500", 500, "oops", "", "judgment: http 500"},
      {"401", 401, "", "", "judgment: http 401"},
      {"redirect is not followed", 302, "", "Location: https://127.0.0.1:1/x\r\n",
       "judgment: http 302"},
      {"not json", 200, "<html>", "", "judgment: decode reply: "},
      {"wrong type", 200, ReplyWith(R"({"kind":{"type":"choice","confidence":"high"}})"), "",
       "judgment: decode reply: "},
      {"answers not an object", 200, ReplyWith("[1,2]"), "", "judgment: decode reply: "},
      {"usage mistyped", 200, R"({"answers":{},"usage":{"input_tokens":"x"}})", "",
       "judgment: decode reply: "},
      {"reply over 1 MiB", 200, ReplyWith("{}") + std::string(kMaxReplySize, ' '), "",
       "judgment: decode reply: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Reply(c.status, c.body, c.extra_headers);
    auto r = client.Evaluate(base::Context::Background(), Json::object(), TriageQuestions());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    ExpectTriage(TriageConflict(base::Context::Background(), &client, in), kFallback);
  }
}

TEST_F(JudgeTest, TransportSecurity) {
  server_->Reply(200, kSubsumesLowRisk);
  // The system store does not know the test authority.
  Client untrusted = MakeClient();
  untrusted.HTTP.reset();
  EXPECT_FALSE(untrusted.Evaluate(base::Context::Background(), Json::object(), {}).ok());

  Client remote_plain = MakeClient();
  remote_plain.Endpoint = "http://judge.example.com/v1";
  auto r = remote_plain.Evaluate(base::Context::Background(), Json::object(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "judgment: endpoint must be https");

  Client disabled;
  EXPECT_TRUE(base::Is(disabled.Evaluate(base::Context::Background(), {}, {}).error(), kDisabled));
  Client no_endpoint = MakeClient();
  no_endpoint.Endpoint.clear();
  EXPECT_TRUE(
      base::Is(no_endpoint.Evaluate(base::Context::Background(), {}, {}).error(), kDisabled));

  // Plain HTTP is fine on loopback.
  StandIn plain(nullptr);
  plain.Reply(200, kSubsumesLowRisk);
  Client local = MakeClient();
  local.Endpoint = plain.url();
  EXPECT_TRUE(local.Evaluate(base::Context::Background(), Json::object(), {}).ok());
}

TEST_F(JudgeTest, ServerThatNeverAnswersEndsAfterTheDeadline) {
  server_->Hang();
  Client client = MakeClient();
  auto r = client.Evaluate(base::Context::Background(), Json::object(), TriageQuestions());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().message();
  ExpectTriage(TriageConflict(base::Context::Background(), &client, Input("l\n", "r\n")),
               kFallback);
}

TEST_F(JudgeTest, TokenCommandOutputs) {
  server_->Reply(200, kSubsumesLowRisk);
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string auth;  // empty: no header
  } cases[] = {
      {"json",
       {Script("json", R"(printf '{"access_token":"tok-json","expires_in":60}')")},
       "Bearer tok-json"},
      {"plain trimmed", {Script("plain", R"(printf '  tok-plain \n\n')")}, "Bearer tok-plain"},
      {"json without token is text",
       {Script("nojson", R"(printf '{"other":1}')")},
       R"(Bearer {"other":1})"},
      {"arguments passed", {"/bin/echo", "tok-arg"}, "Bearer tok-arg"},
      {"failing", {Script("fail", "echo secret-output; exit 1")}, ""},
      {"control characters", {Script("ctl", R"(printf 'tok\001en')")}, ""},
      {"missing program", {dir_ + "/no-such-command"}, ""},
      {"empty argv", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = MakeClient();
    client.TokenFunc = CommandToken(c.argv);
    ASSERT_TRUE(client.Evaluate(base::Context::Background(), Json::object(), {}).ok());
    auto headers = server_->requests().back().headers;
    if (c.auth.empty()) {
      EXPECT_EQ(headers.count("authorization"), 0u);
    } else {
      EXPECT_EQ(headers["authorization"], c.auth);
    }
  }
  auto none = CommandToken({})(base::Context::Background());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), kNoTokenCommand));
  EXPECT_EQ(none.error().message(), "no token command");

  // A failing token function leaves the fixed token in place.
  Client fixed = MakeClient();
  fixed.Token = "fixed";
  fixed.TokenFunc = CommandToken({"false"});
  ASSERT_TRUE(fixed.Evaluate(base::Context::Background(), Json::object(), {}).ok());
  EXPECT_EQ(server_->requests().back().headers["authorization"], "Bearer fixed");
}

TEST_F(JudgeTest, TokenCommandRunsAgainOnlyAfter240s) {
  std::string count = dir_ + "/runs";
  std::string cmd =
      Script("count", "echo x >> '" + count + "'; echo tok-$(wc -l < '" + count + "')");
  base::Clock::time_point now = base::Clock::now();
  TokenFunction token = CommandToken({cmd}, [&] { return now; });
  auto lines = [&] {
    std::string s = ReadAll(count);
    return std::count(s.begin(), s.end(), '\n');
  };
  EXPECT_EQ(*token(base::Context::Background()), "tok-1");
  now += 239s;
  EXPECT_EQ(*token(base::Context::Background()), "tok-1");
  EXPECT_EQ(lines(), 1);
  now += 1s;
  EXPECT_EQ(*token(base::Context::Background()), "tok-2");
  EXPECT_EQ(lines(), 2);

  // An empty token is never reused.
  TokenFunction empty = CommandToken({"true"}, [&] { return now; });
  EXPECT_EQ(*empty(base::Context::Background()), "");
}

TEST_F(JudgeTest, TokenCommandLimitAndEvaluateDeadline) {
  std::string slow = Script("slow", "exec sleep 30");
  auto r = CommandToken({slow})(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().message();

  // Inside Evaluate the command shares the 2 s budget: the request goes out without a
  // bearer, or not at all once the budget is spent.
  server_->Reply(200, kSubsumesLowRisk);
  Client client = MakeClient();
  client.TokenFunc = CommandToken({slow});
  auto e = client.Evaluate(base::Context::Background(), Json::object(), {});
  for (const auto& req : server_->requests()) EXPECT_EQ(req.headers.count("authorization"), 0u);
  if (!e.ok()) {
    EXPECT_TRUE(base::Is(e.error(), base::kDeadlineExceeded)) << e.error().message();
  }
}

TEST_F(JudgeTest, TokenIsNeverStoredOrReported) {
  const std::string secret = "tok-very-secret-123";
  Client client = MakeClient();
  client.CacheDir = dir_ + "/cache";
  client.TokenFunc = CommandToken({"/bin/echo", secret});
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  std::string errors;
  for (int status : {200, 500, 401}) {
    server_->Reply(status, kSubsumesLowRisk);
    auto r = client.Evaluate(base::Context::Background(), Json{{"n", status}}, TriageQuestions());
    if (!r.ok()) errors += r.error().message() + "\n";
  }
  std::string out =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr() + errors;
  EXPECT_EQ(server_->requests().back().headers["authorization"], "Bearer " + secret);
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  EXPECT_EQ(errors, "judgment: http 500\njudgment: http 401\n");
  for (const auto& entry : fs::recursive_directory_iterator(client.CacheDir)) {
    EXPECT_EQ(ReadAll(entry.path()).find(secret), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace velbrook::judge
