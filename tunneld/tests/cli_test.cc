#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/net.h"
#include "tunneld/tests/daemon.h"
#include "tunneld/tunneld.h"

namespace velbrook::tunneld {
namespace {

using testing::Daemon;

// Options that keep a serve run local: a temporary state folder, a closed control port.
std::vector<std::string> LocalEnv(const std::string& dir) {
  return {"VELBROOK_TSNET_STATE_DIR=" + dir, "VELBROOK_TSNET_CONTROL_URL=http://127.0.0.1:1",
          "VELBROOK_TUNNELD_LOCAL_API=127.0.0.1:0", "TS_AUTHKEY=tskey-secret-value",
          "VELBROOK_ZEVOV_CLI_PORT="};
}

class CliTest : public ::testing::Test {
 protected:
  std::string dir_ =
      (std::filesystem::temp_directory_path() / ("tunneld-cli-" + std::to_string(getpid())))
          .string();
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(CliTest, FailuresPrintTheirMessageAndExit1) {
  struct Case {
    std::vector<std::string> args;
    std::string port;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"bogus"},
       "",
       {"velbrook-tunneld: unknown subcommand \"bogus\" (expected \"serve\", \"turn\", \"peer\", "
        "or \"voicetest\")"}},
      {{"serve", "--nope"},
       "",
       {"flag provided but not defined: -nope",
        "Usage of serve:", "velbrook-tunneld: flag provided but not defined: -nope"}},
      {{"-h"}, "", {"Usage of serve:", "-authkey", "velbrook-tunneld: flag: help requested"}},
      {{}, "0", {"velbrook-tunneld: invalid VELBROOK_ZEVOV_CLI_PORT: \"0\""}},
      {{}, "65536", {"velbrook-tunneld: invalid VELBROOK_ZEVOV_CLI_PORT: \"65536\""}},
      {{"serve"}, "abc", {"velbrook-tunneld: invalid VELBROOK_ZEVOV_CLI_PORT: \"abc\""}},
      // An empty first argument runs serve and ends its flags, so --bogus is ignored.
      {{"", "--bogus"}, "abc", {"velbrook-tunneld: invalid VELBROOK_ZEVOV_CLI_PORT: \"abc\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto env = LocalEnv(dir_);
    env.push_back("VELBROOK_ZEVOV_CLI_PORT=" + c.port);
    Daemon d(c.args, env);
    ASSERT_TRUE(d.started());
    EXPECT_EQ(d.Wait(), 1);
    std::string err = d.Stderr();
    for (const auto& w : c.want) EXPECT_NE(err.find(w), std::string::npos) << err;
    // The auth key from the environment is never printed.
    EXPECT_EQ(err.find("tskey-secret-value"), std::string::npos) << err;
  }
}

TEST_F(CliTest, ValidPortsStartServeWithTimestampedLines) {
  // "yyyy/mm/dd hh:mm:ss " then the message.
  auto timestamped = [](const std::string& line, const std::string& message) {
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() != shape.size() + message.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] == 'd' ? !isdigit(uint8_t(line[i])) : line[i] != shape[i]) return false;
    }
    return line.substr(shape.size()) == message;
  };
  for (std::string port : {"07999", "8080"}) {
    SCOPED_TRACE(port);
    auto env = LocalEnv(dir_);
    env.push_back("VELBROOK_ZEVOV_CLI_PORT=" + port);
    Daemon d({}, env);
    std::string got = d.WaitLine("control api on");
    EXPECT_TRUE(timestamped(got, "control api on http://127.0.0.1:0")) << d.Stderr();
  }
}

TEST_F(CliTest, SecondServeOnTheSameLocalAPIFails) {
  std::string address;
  {
    auto probe = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    address = (*probe)->address();
  }
  auto env = LocalEnv(dir_);
  Daemon first({"serve", "--local-api", address}, env);
  ASSERT_NE(first.WaitLine("control api on"), "") << first.Stderr();
  Daemon second({"serve", "-local-api=" + address}, env);
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("velbrook-tunneld: listen local api " + address +
                                 " (another velbrook-tunneld already running?): "),
            std::string::npos)
      << second.Stderr();
}

TEST(DefaultsTest, HostnameFromMachineName) {
  const std::pair<std::string, std::string> cases[] = {
      {"Studio Mac.local", "studio-mac-velbrook"},
      {"My.Host", "my-velbrook"},
      {"--__..", "velbrook-mac"},
      {"", "velbrook-mac"},
      {"Büro--PC", "b-ro-pc-velbrook"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostnameFrom(in), want) << in;
}

TEST(DefaultsTest, StateDirWithoutHomeIsRelative) {
  std::string saved = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "", 1);
  EXPECT_EQ(defaultStateDir("tsnet"), ".velbrook/tsnet");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(defaultStateDir("tsnet-peer"), "/home/u/.velbrook/tsnet-peer");
  setenv("HOME", saved.c_str(), 1);
}

TEST(DefaultsTest, AppAddressFromPortVariable) {
  const std::pair<std::string, std::string> ok[] = {{"", "127.0.0.1:7999"},
                                                    {"07999", "127.0.0.1:7999"},
                                                    {"8080", "127.0.0.1:8080"},
                                                    {"65535", "127.0.0.1:65535"}};
  for (const auto& [in, want] : ok) {
    auto r = resolveVelbrookLocalAddr(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, want);
  }
  for (std::string bad : {"0", "65536", "abc", "-1", " 80", "99999999999"}) {
    auto r = resolveVelbrookLocalAddr(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "invalid VELBROOK_ZEVOV_CLI_PORT: \"" + bad + "\"");
  }
}

}  // namespace
}  // namespace velbrook::tunneld
