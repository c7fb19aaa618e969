#include "base/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the test body in a fixed time zone and restores the old one.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", "XST-2", 1);  // two hours east of UTC, no daylight saving
    ::tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      ::setenv("TZ", old_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  // 2025-01-31T07:05:07.042Z
  static std::chrono::system_clock::time_point Fixed() {
    return std::chrono::system_clock::time_point(1738307107042ms);
  }

  std::vector<std::string> lines_;
  base::LogSink Sink() {
    return [this](std::string_view line) { lines_.emplace_back(line); };
  }

 private:
  std::optional<std::string> old_tz_;
};

TEST_F(LogTest, LineFormat) {
  base::Logger log(Sink(), base::LogLevel::kDebug, Fixed);
  log.Info("velbrook-syncd started",
           {{"role", "hub"}, {"device", ""}, {"socket", "/tmp/a b/syncd.sock"}, {"n", 42}});
  log.Warn("pprof listener failed", {{"addr", "a=b"}, {"err", base::Error::New("listen: \"x\"")}});
  log.Debug("x", {{"took", 1500ms},
                  {"ok", true},
                  {"tab", "a\tb"},
                  {"nbsp",
                   "a\xC2\xA0"
                   "b"}});
  log.Error("y", {{"bad", "\xFF"}, {"uni", "caf\xC3\xA9"}, {"k ey", "v"}});
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[0],
            "time=2025-01-31T09:05:07.042+02:00 level=INFO msg=\"velbrook-syncd started\" role=hub "
            "device=\"\" socket=\"/tmp/a b/syncd.sock\" n=42\n");
  EXPECT_EQ(lines_[1],
            "time=2025-01-31T09:05:07.042+02:00 level=WARN msg=\"pprof listener failed\" "
            "addr=\"a=b\" err=\"listen: \\\"x\\\"\"\n");
  EXPECT_EQ(lines_[2],
            "time=2025-01-31T09:05:07.042+02:00 level=DEBUG msg=x took=1.5s ok=true tab=\"a\\tb\" "
            "nbsp=\"a\\u00a0b\"\n");
  EXPECT_EQ(lines_[3],
            "time=2025-01-31T09:05:07.042+02:00 level=ERROR msg=y bad=\"\\xff\" uni=caf\xC3\xA9 "
            "\"k ey\"=v\n");
}

TEST_F(LogTest, UtcOffsetAndWith) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  base::Logger log(Sink(), base::LogLevel::kInfo, Fixed);
  log.With({{"peer", "mac"}}).Info("session", {{"lane", "hot"}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "time=2025-01-31T07:05:07.042Z level=INFO msg=session peer=mac lane=hot\n");
}

TEST_F(LogTest, Levels) {
  struct Case {
    std::string word;
    base::LogLevel level;
    size_t lines;  // of one line per level, debug to error
  };
  const std::vector<Case> cases = {
      {"debug", base::LogLevel::kDebug, 4}, {"warn", base::LogLevel::kWarn, 2},
      {"info", base::LogLevel::kInfo, 3},   {"error", base::LogLevel::kInfo, 3},
      {"WARN", base::LogLevel::kInfo, 3},   {"", base::LogLevel::kInfo, 3},
  };
  for (const auto& c : cases) {
    lines_.clear();
    EXPECT_EQ(base::ParseLogLevel(c.word), c.level) << c.word;
    base::Logger log(Sink(), base::ParseLogLevel(c.word), Fixed);
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    EXPECT_EQ(lines_.size(), c.lines) << c.word;
  }
}

TEST_F(LogTest, LineLogger) {
  base::LineLogger log(Sink(), Fixed);
  log.Printf("control api on http://{}", "127.0.0.1:7998");
  log.Print("already ended\n");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "2025/01/31 09:05:07 control api on http://127.0.0.1:7998\n");
  EXPECT_EQ(lines_[1], "2025/01/31 09:05:07 already ended\n");
}

TEST(LogSink, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);

  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    base::Logger log;
    const std::string big(10000, 'x');  // longer than one atomic pipe write
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++) {
      writers.emplace_back([&log, &big, t] {
        for (int i = 0; i < 20; i++) log.Info("m", {{"t", t}, {"big", big}});
      });
    }
    for (auto& w : writers) w.join();
  }
  ::dup2(saved, STDERR_FILENO);  // closes the last write end; the reader sees the end
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  size_t count = 0;
  size_t start = 0;
  while (start < got.size()) {
    const size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(got.data() + start, end - start);
    EXPECT_NE(line.find(" level=INFO msg=m t="), std::string::npos);
    EXPECT_EQ(line.size() - line.find(" big=") - 5, 10000u);
    count++;
    start = end + 1;
  }
  EXPECT_EQ(count, 80u);
}

}  // namespace
