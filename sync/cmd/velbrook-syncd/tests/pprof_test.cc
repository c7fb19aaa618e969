#include "sync/cmd/velbrook-syncd/pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "sync/internal/engine/engine.h"

namespace velbrook::syncd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Get(const std::string& addr, const std::string& path) {
  auto c = base::DialTCP(base::Context::Background(), addr, 5s);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return "";
  (*c)->SetDeadline(base::Clock::now() + 10s);
  EXPECT_FALSE((*c)->WriteAll("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string reply;
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok()) break;
    reply.append(buf, *n);
  }
  return reply;
}

TEST(PprofTest, ServesFiguresButNoConfiguration) {
  fs::path dir = fs::temp_directory_path() / ("pprof-" + std::to_string(::getpid()));
  fs::create_directories(dir / "tree");
  engine::Config c;
  c.StateDir = (dir / "st").string();
  c.PairSecret = "do-not-show";
  c.NoWatch = true;
  c.Roots = {{"r1", (dir / "tree").string(), {}, {}}};
  std::string logged;
  std::mutex mu;
  base::Logger log([&](std::string_view l) {
    std::lock_guard lock(mu);
    logged += l;
  });
  c.Logger = log;
  auto e = engine::Engine::New(c);
  ASSERT_TRUE(e.ok());
  ASSERT_FALSE((*e)->Start(base::Context::Background()));

  Pprof p(e->get(), log);
  p.Start("127.0.0.1:0");
  ASSERT_NE(p.address(), "");
  EXPECT_THAT(Get(p.address(), "/debug/mailboxes"), HasSubstr("\r\n\r\nr1 "));
  EXPECT_THAT(Get(p.address(), "/debug/memory"), HasSubstr("rss_bytes "));
  EXPECT_THAT(Get(p.address(), "/debug/threads"), HasSubstr("utime="));
  EXPECT_THAT(Get(p.address(), "/nothing"), HasSubstr("404 Not Found"));
  for (const char* path : {"/", "/debug/threads", "/debug/memory", "/debug/mailboxes"}) {
    EXPECT_THAT(Get(p.address(), path), Not(HasSubstr("do-not-show")));
  }
  p.Stop();

  Pprof bad(e->get(), log);
  bad.Start("256.0.0.1:x");
  EXPECT_EQ(bad.address(), "");
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(logged,
                HasSubstr("level=WARN msg=\"pprof listener failed\" addr=256.0.0.1:x err="));
  }
  (*e)->Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velbrook::syncd
