#include "mesh/menubar/enrolment.h"

#include <gtest/gtest.h>

#include <atomic>

#include "mesh/menubar/tests/testing.h"

namespace mesh::menubar {
namespace {

namespace http = velbrook::http;

constexpr const char* kGood =
    R"({"control_url":"https://coord.example","auth_key":"tskey-1","tailnet_user":"ana@example",)"
    R"("magicdns_suffix":"tail1.ts.net","expires_at":"2026-01-01T00:00:00Z","extra":[1]})";

using testing::Reply;

class EnrolmentTest : public ::testing::Test {
 protected:
  CorvaneAPI API(std::string base, std::optional<std::string> token = "tok-9") {
    return CorvaneAPI(std::move(base), [this, token]() -> base::Task<std::optional<std::string>> {
      ++token_asks_;
      co_return token;
    });
  }
  base::Result<EnrollResponse> Enroll(const CorvaneAPI& api) {
    return testing::RunTask(loop_, api.Enroll());
  }

  base::MainLoop loop_;
  std::atomic<int> token_asks_ = 0;
};

TEST_F(EnrolmentTest, OnePostWithoutBodyCarriesTheTwoHeaders) {
  testing::MockServer server([](const http::Request&) { return Reply(200, kGood); });
  auto r = Enroll(API(server.origin() + " \t"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->controlURL, "https://coord.example");
  EXPECT_EQ(r->authKey, "tskey-1");
  EXPECT_EQ(r->tailnetUser, "ana@example");
  EXPECT_EQ(r->magicdnsSuffix, "tail1.ts.net");
  EXPECT_EQ(r->expiresAt, "2026-01-01T00:00:00Z");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/velbrook/corvane/enroll/");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(http::Find(reqs[0].headers, "Authorization"), "Bearer tok-9");
  EXPECT_EQ(http::Find(reqs[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(token_asks_, 1);

  // A second request asks for the token again; a base ending in "/" keeps its "//".
  r = Enroll(API(server.origin() + "/"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "//api/velbrook/corvane/enroll/");
  EXPECT_EQ(token_asks_, 2);
}

TEST_F(EnrolmentTest, NoRequestWithoutTokenOrURL) {
  testing::MockServer server([](const http::Request&) { return Reply(200, kGood); });
  struct Case {
    const char* name;
    std::string base;
    std::optional<std::string> token;
    const base::Error& want;
  } cases[] = {
      {"no token", server.origin(), std::nullopt, kNotAuthenticated},
      {"empty token", server.origin(), "", kNotAuthenticated},
      {"token with a line break", server.origin(), "a\r\nX-Injected: 1", kNotAuthenticated},
      {"not a URL", "not a url", "tok", kBadURL},
      {"no token, not a URL", "not a url", std::nullopt, kNotAuthenticated},
  };
  for (const Case& c : cases) {
    auto r = Enroll(API(c.base, c.token));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.name << ": " << r.error();
    EXPECT_EQ(r.error().message(), c.want.message()) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EnrolmentTest, RepliesThatAreNotAnEnrolment) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string server_error;  // empty: a decoding error
  } cases[] = {
      {"500 with HTML", 500, "<html>down</html>", "Server error 500: <html>down</html>"},
      {"403", 403, "no", "Server error 403: no"},
      {"not UTF-8", 502, "a\xff", "Server error 502: "},
      {"expires_at null", 200,
       R"({"control_url":"c","auth_key":"k","tailnet_user":"u","magicdns_suffix":"s","expires_at":null})",
       ""},
      {"key missing", 200,
       R"({"control_url":"c","auth_key":"k","tailnet_user":"u","magicdns_suffix":"s"})", ""},
      {"number", 200,
       R"({"control_url":"c","auth_key":1,"tailnet_user":"u","magicdns_suffix":"s","expires_at":"e"})",
       ""},
      {"204", 204, "", ""},
      {"not JSON", 200, "<html>", ""},
      {"array", 200, "[]", ""},
  };
  for (const Case& c : cases) {
    testing::MockServer server([&](const http::Request&) { return Reply(c.status, c.body); });
    auto r = Enroll(API(server.origin()));
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.server_error.empty()) {
      EXPECT_TRUE(base::Is(r.error(), kDecodeError)) << c.name << ": " << r.error();
      EXPECT_FALSE(base::Is(r.error(), kServerError)) << c.name;
    } else {
      EXPECT_TRUE(base::Is(r.error(), kServerError)) << c.name;
      EXPECT_EQ(r.error().message(), c.server_error) << c.name;
    }
  }
}

TEST_F(EnrolmentTest, ARedirectToAnotherOriginNeverCarriesTheToken) {
  testing::MockServer other([](const http::Request&) { return Reply(200, kGood); });
  testing::MockServer first([&](const http::Request&) {
    http::Response r = Reply(307, "");
    r.headers.push_back({"Location", other.origin() + "/api/velbrook/corvane/enroll/"});
    return r;
  });
  auto r = Enroll(API(first.origin()));
  ASSERT_TRUE(r.ok()) << r.error();  // followed
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(http::Find(other.requests()[0].headers, "Authorization"), std::nullopt);
}

TEST_F(EnrolmentTest, ATransportFailureIsReturned) {
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::string origin = "http://" + (*ln)->address();
  ln->reset();  // nothing listens there now
  auto r = Enroll(API(origin));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(base::Is(r.error(), kServerError));
  EXPECT_FALSE(base::Is(r.error(), kDecodeError));
}

}  // namespace
}  // namespace mesh::menubar
