// The built VelbrookCorvaneCompanion with a temporary HOME: options, exit codes and its
// log file.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/net.h"
#include "base/process.h"
#include "mesh/companion/tests/client.h"

namespace {

namespace testing = mesh::companion::testing;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: VelbrookCorvaneCompanion --velbrook-ipc-port N --velbrook-ipc-secret S";
constexpr const char* kSecret = "do-not-log-this-secret";

class CompanionProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/companion-home-XXXXXX";
    home_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    if (running_) {
      running_->Signal(SIGKILL);
      [[maybe_unused]] auto st = running_->Wait(base::Context::Background());
    }
    std::filesystem::remove_all(home_);
  }
  base::Command Command(std::vector<std::string> args) {
    base::Command cmd;
    cmd.program = COMPANION_BIN;
    cmd.args = std::move(args);
    cmd.env = {"HOME=" + home_, "VELBROOK_SERVICEMGR_SOCKET=" + home_ + "/no-manager.sock"};
    return cmd;
  }
  std::vector<std::string> LogLines() {
    auto text = base::ReadFile(home_ + "/.velbrook/logs/corvane-companion.log");
    std::vector<std::string> lines;
    if (!text.ok()) return lines;
    size_t start = 0;
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text->substr(start, nl - start));
    }
    EXPECT_EQ(start, text->size()) << "a line without its end";
    return lines;
  }
  // The message of a log line after its stamp and tag.
  static std::string Message(const std::string& line) {
    static const std::regex form(
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] \[corvane-companion\] (.*))");
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << line;
    return m.size() > 1 ? m[1].str() : "";
  }
  // Starts the program and waits for its listening line; the port it logged.
  int StartServing(std::vector<std::string> args) {
    auto p = base::Process::Start(Command(std::move(args)));
    EXPECT_TRUE(p.ok()) << p.error();
    running_ = std::move(*p);
    for (int i = 0; i < 2000; ++i) {
      for (const auto& line : LogLines()) {
        std::string msg = Message(line);
        if (msg.starts_with("ipc-server listening port=")) return std::atoi(msg.c_str() + 26);
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "never listened";
    return 0;
  }

  std::string home_;
  std::unique_ptr<base::Process> running_;
};

TEST_F(CompanionProcessTest, BadOptionsLogTheUsageAndExit2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--velbrook-ipc-port", "70000", "--velbrook-ipc-secret", "s"},
      {"--velbrook-ipc-port", "abc", "--velbrook-ipc-secret", "s"},
      {"--velbrook-ipc-port", "-1", "--velbrook-ipc-secret", "s"},
      {"--velbrook-ipc-port", "", "--velbrook-ipc-secret", "s"},
      {"--velbrook-ipc-port", "4000", "--velbrook-ipc-secret"},
      {"--velbrook-ipc-port", "4000", "--velbrook-ipc-secret", ""},
      {"--velbrook-ipc-port", "4000"},
      {"--velbrook-ipc-port", "--velbrook-ipc-secret", "s"},
      {"--velbrook-ipc-secret", "s", "--velbrook-ipc-port"},
  };
  size_t lines = 0;
  for (const auto& args : cases) {
    auto out = base::Run(base::Context::Background(), Command(args));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->status.code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(out->out + out->err, "") << "everything goes to the log";
    auto log = LogLines();
    // Every run appends; the earlier lines stay.
    ASSERT_EQ(log.size(), ++lines) << ::testing::PrintToString(args);
    EXPECT_EQ(Message(log.back()), kUsage);
  }
}

TEST_F(CompanionProcessTest, ServesWithTheSecretFirstAndNeverLogsIt) {
  int port = StartServing({"--velbrook-ipc-secret", kSecret, "--velbrook-ipc-port", "+0"});
  ASSERT_GT(port, 0);
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto reply = testing::Exchange(port, testing::RequestBytes("GET", "/status", kSecret), host);
    if (reply.status == 0 && std::string(host) == "::1") continue;  // no IPv6 loopback here
    EXPECT_TRUE(reply.raw.starts_with("HTTP/1.1 200 OK\r\n")) << reply.raw;
    EXPECT_TRUE(reply.raw.ends_with(R"({"ok":true,"helper":"notFound"})")) << reply.raw;
  }
  auto log = LogLines();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(Message(log[1]), "ipc-listener state=ready");
  EXPECT_EQ(Message(log[2]), "ipc-request method=GET path=/status");
  for (const auto& line : log) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  auto ended = running_->TryWait();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(*ended) << "keeps serving";
}

TEST_F(CompanionProcessTest, APortInUseFailsTheStartWithExit1) {
  auto taken = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken.ok()) << taken.error();
  std::string port = base::SplitHostPort((*taken)->address())->second;
  auto out = base::Run(base::Context::Background(),
                       Command({"--velbrook-ipc-port", port, "--velbrook-ipc-secret", kSecret}));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status.code, 1);
  auto log = LogLines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(Message(log[0]).starts_with("ipc-server failed: ")) << log[0];
  EXPECT_EQ(log[0].find(kSecret), std::string::npos);
}

}  // namespace
