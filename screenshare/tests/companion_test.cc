// The companion program itself: its log file, start-up lines, command server over real
// TCP and its end by signal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/cmdserver.h"
#include "base/fs.h"
#include "base/net.h"
#include "base/process.h"
#include "screenshare/testing/companion_process.h"

namespace velbrook::screenshare {
namespace {

using testing::CompanionProcess;
using testing::Eventually;
using testing::Exchange;
using testing::ListeningPort;
using testing::TempDir;

const std::string kSecret = "s3cret";
const std::vector<std::string> kServe = {"--velbrook-ipc-port", "0", "--velbrook-ipc-secret",
                                         kSecret};

std::string Read(const std::string& path) { return base::ReadFile(path).value_or(""); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Reply(int code, const std::string& body) { return base::CommandReplyBytes(code, body); }

// The path of a first line "[YYYY-MM-DDTHH:MM:SSZ] [livekit-companion] file-logging path=<path>";
// none when the line has another form.
std::optional<std::string> FirstLinePath(const std::string& line) {
  constexpr std::string_view kShape = "[0000-00-00T00:00:00Z] ";
  constexpr std::string_view kRest = "[livekit-companion] file-logging path=";
  if (line.size() < kShape.size() + kRest.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return std::nullopt;
  }
  if (line.compare(kShape.size(), kRest.size(), kRest) != 0) return std::nullopt;
  return line.substr(kShape.size() + kRest.size());
}

TEST(CompanionLogTest, TheFileUsedAndItsLines) {
  TempDir tmp;
  const std::string home = tmp / "home";
  ASSERT_FALSE(base::MakeDirs(home));
  const std::string opt = tmp / "opt.log", env = tmp / "env.log";
  const std::string fallback = home + "/.velbrook/logs/livekit-companion.log";
  struct Case {
    std::string name;
    std::vector<std::string> args;   // before the server's options
    std::vector<std::string> after;  // after them
    std::vector<std::string> env;
    std::string file;
  };
  std::vector<Case> cases = {
      {"option over environment",
       {"--velbrook-log-path", opt},
       {},
       {"VELBROOK_LIVEKIT_COMPANION_LOG_PATH=" + env},
       opt},
      {"option as the last argument has no value",
       {},
       {"--velbrook-log-path"},
       {"VELBROOK_LIVEKIT_COMPANION_LOG_PATH=" + env},
       env},
      {"neither: the default, its folders made", {}, {"--velbrook-log-path"}, {}, fallback},
      {"tilde expanded, folder chain made",
       {"--velbrook-log-path", "~/a/b/c/x.log"},
       {},
       {},
       home + "/a/b/c/x.log"},
      {"relative to the working folder",
       {"--velbrook-log-path", "rel/x.log"},
       {},
       {},
       tmp / "rel/x.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p =
        CompanionProcess::Start(Concat(Concat(c.args, kServe), c.after), home, c.env, tmp.path());
    ASSERT_TRUE(p);
    // The ready line follows the listening one, written a moment later.
    ASSERT_TRUE(Eventually([&] {
      const std::string text = Read(c.file);
      return ListeningPort(text) != 0 && Lines(text).size() >= 3;
    })) << p->parent_err();
    auto lines = Lines(Read(c.file));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(FirstLinePath(lines[0]), c.file) << lines[0];
    EXPECT_EQ(lines[1].rfind("[livekit-companion] ipc-server listening port=", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "[livekit-companion] ipc-listener state=ready");
    EXPECT_EQ(p->parent_out(), "");
    EXPECT_EQ(p->parent_err(), "");
    p->Stop(SIGTERM);
  }

  // A second run appends: the old lines stay, and the new run starts with its own
  // time-stamped line.
  auto before = Read(opt);
  auto p =
      CompanionProcess::Start(Concat({"--velbrook-log-path", opt}, kServe), home, {}, tmp.path());
  ASSERT_TRUE(Eventually([&] { return ListeningPort(Read(opt).substr(before.size())) != 0; }));
  auto after = Read(opt);
  ASSERT_EQ(after.compare(0, before.size(), before), 0);
  auto added = Lines(after.substr(before.size()));
  ASSERT_FALSE(added.empty());
  EXPECT_EQ(FirstLinePath(added[0]), opt) << added[0];
}

TEST(CompanionLogTest, ALogThatCannotBeMadeLeavesTheParentsStreamsAndTheServerRuns) {
  TempDir tmp;
  std::ofstream(tmp / "file") << "not a folder";
  struct Case {
    std::string name;
    std::string path;
    std::string err_start;
  };
  std::vector<Case> cases = {
      {"folder under a file", tmp / "file/x.log",
       "[livekit-companion] failed to create log directory: "},
      {"empty value: used as it is, and the working folder cannot be opened", "",
       "[livekit-companion] failed to open log file path=" + tmp.path() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = CompanionProcess::Start(Concat({"--velbrook-log-path", c.path}, kServe), tmp.path(),
                                     {}, tmp.path());
    ASSERT_TRUE(p);
    ASSERT_TRUE(Eventually([&] { return ListeningPort(p->parent_out()) != 0; })) << p->parent_err();
    EXPECT_EQ(p->parent_err().rfind(c.err_start, 0), 0u) << p->parent_err();
    EXPECT_EQ(Lines(p->parent_err()).size(), 1u);
    const int port = ListeningPort(p->parent_out());
    EXPECT_EQ(
        Exchange(port,
                 {"GET /status HTTP/1.1\r\nx-velbrook-companion-secret: " + kSecret + "\r\n\r\n"}),
        Reply(
            200,
            R"({"ok":true,"state":"off","screenRecordingGranted":false,"accessibilityGranted":false})"));
    p->Stop(SIGTERM);
  }
}

TEST(CompanionServerTest, WithoutASecretOrWithThePortTakenTheProcessRunsOnWithoutAServer) {
  TempDir tmp;
  auto taken = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  const std::string taken_port = (*taken)->address().substr((*taken)->address().rfind(':') + 1);
  // A port that was free a moment ago, to see that nothing listens on it.
  std::string free_port;
  {
    auto probe = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(probe.ok());
    free_port = (*probe)->address().substr((*probe)->address().rfind(':') + 1);
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string line_start, contains;
  };
  std::vector<Case> cases = {
      {"no secret",
       {"--velbrook-ipc-port", free_port},
       "[livekit-companion] ipc-server not started: missing secret",
       ""},
      {"empty secret",
       {"--velbrook-ipc-port", free_port, "--velbrook-ipc-secret", ""},
       "[livekit-companion] ipc-server not started: missing secret",
       ""},
      {"port in use",
       {"--velbrook-ipc-port", taken_port, "--velbrook-ipc-secret", kSecret},
       "[livekit-companion] ipc-server failed: ",
       "Address already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = tmp / (c.name + ".log");
    auto p = CompanionProcess::Start(Concat({"--velbrook-log-path", log}, c.args), tmp.path());
    ASSERT_TRUE(Eventually([&] { return Lines(Read(log)).size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto lines = Lines(Read(log));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind(c.line_start, 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(c.contains), std::string::npos) << lines[1];
    EXPECT_TRUE(p->running());
    if (c.contains.empty()) {
      EXPECT_FALSE(base::DialTCP(base::Context::Background(), "127.0.0.1:" + free_port,
                                 std::chrono::seconds(1))
                       .ok());
    }
    p->Stop(SIGTERM);
  }
}

class RunningCompanion : public ::testing::Test {
 protected:
  void SetUp() override {
    companion_ =
        CompanionProcess::Start(Concat({"--velbrook-log-path", log_}, kServe), tmp_.path());
    ASSERT_TRUE(companion_);
    ASSERT_TRUE(Eventually([&] { return (port_ = ListeningPort(Read(log_))) != 0; }));
  }
  void TearDown() override {
    if (companion_) companion_->Stop(SIGTERM);
  }
  // The log's "ipc-request" lines.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (auto& l : Lines(Read(log_)))
      if (l.find("ipc-request") != std::string::npos) out.push_back(l);
    return out;
  }

  TempDir tmp_;
  std::string log_ = tmp_ / "companion.log";
  std::unique_ptr<CompanionProcess> companion_;
  int port_ = 0;
};

const std::string kStatus =
    R"({"ok":true,"state":"off","screenRecordingGranted":false,"accessibilityGranted":false})";

TEST_F(RunningCompanion, RequestsAndTheirRepliesByteForByte) {
  const std::string secret = "x-velbrook-companion-secret: " + kSecret + "\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool close_write;
    std::string reply;
    std::string request_line;  // the log line it gives, if any
  };
  std::string status = "GET /status HTTP/1.1\r\n" + secret + "\r\n";
  std::vector<std::string> byte_by_byte;
  for (char ch : status) byte_by_byte.emplace_back(1, ch);
  std::vector<Case> cases = {
      {"status", {status}, false, Reply(200, kStatus), "method=GET path=/status"},
      {"fed byte by byte", byte_by_byte, false, Reply(200, kStatus), "method=GET path=/status"},
      {"header name in capitals, odd blanks, a line without a colon, bytes after the body",
       {"GET /status HTTP/1.1\r\nnonsense\r\n: x\r\nX-VELBROOK-COMPANION-SECRET:\t" + kSecret +
        " \r\n\r\nGET /other HTTP/1.1\r\n\r\n"},
       false,
       Reply(200, kStatus),
       "method=GET path=/status"},
      {"wrong secret on an unknown path",
       {"GET /nowhere HTTP/1.1\r\nx-velbrook-companion-secret: no\r\n\r\n"},
       false,
       Reply(401, R"({"ok":false,"state":"off","error":"Unauthorized"})"),
       ""},
      {"a query part",
       {"GET /status?x HTTP/1.1\r\n" + secret + "\r\n"},
       false,
       Reply(404, R"({"ok":false,"state":"off","error":"Unknown route"})"),
       "method=GET path=/status?x"},
      {"another method",
       {"POST /status HTTP/1.1\r\n" + secret + "\r\n"},
       false,
       Reply(404, R"({"ok":false,"state":"off","error":"Unknown route"})"),
       "method=POST path=/status"},
      {"a method in lower case",
       {"get /status HTTP/1.1\r\n" + secret + "\r\n"},
       false,
       Reply(404, R"({"ok":false,"state":"off","error":"Unknown route"})"),
       "method=get path=/status"},
      {"a route's path with a slash after it",
       {"POST /claude-chrome/abort/ HTTP/1.1\r\n" + secret + "Content-Length: 2\r\n\r\n{}"},
       false,
       Reply(404, R"({"ok":false,"state":"off","error":"Unknown route"})"),
       "method=POST path=/claude-chrome/abort/"},
      {"half a request, then the peer's end",
       {"GET /status HTTP/1.1\r\n" + secret},
       true,
       Reply(400, R"({"ok":false,"state":"off","error":"Incomplete request"})"),
       ""},
      {"a body declared past 1 MiB",
       {"POST /status HTTP/1.1\r\n" + secret + "Content-Length: 1048577\r\n\r\n"},
       false,
       Reply(413, R"({"ok":false,"state":"off","error":"Request too large"})"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t logged = Requests().size();
    // Exchange reads until the server closes: every reply ends its connection.
    EXPECT_EQ(Exchange(port_, c.pieces, c.close_write), c.reply);
    auto requests = Requests();
    if (c.request_line.empty()) {
      EXPECT_EQ(requests.size(), logged);
    } else {
      ASSERT_EQ(requests.size(), logged + 1);
      EXPECT_EQ(requests.back(), "[livekit-companion] ipc-request " + c.request_line);
    }
  }
}

TEST_F(RunningCompanion, CurlGetsTheStatusAndTheV6LoopbackAnswersToo) {
  auto run = [&](const std::string& url) {
    base::Command cmd;
    cmd.program = "curl";
    cmd.args = {"-s", "-i", "-H", "Expect:", "-H", "x-velbrook-companion-secret: " + kSecret, url};
    auto out = base::Run(base::Context::Background(), cmd);
    return out.ok() ? out->out : out.error().message();
  };
  EXPECT_EQ(run("http://127.0.0.1:" + std::to_string(port_) + "/status"), Reply(200, kStatus));
  if (base::DialTCP(base::Context::Background(), "[::1]:" + std::to_string(port_),
                    std::chrono::seconds(1))
          .ok()) {
    EXPECT_EQ(run("http://[::1]:" + std::to_string(port_) + "/status"), Reply(200, kStatus));
  }
}

TEST_F(RunningCompanion, AReceiveErrorIsLoggedAndTheServerGoesOn) {
  // Half a request, then a reset instead of an orderly end.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port_));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::write(fd, "GET /sta", 8), 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] {
    return Read(log_).find(
               "\n[livekit-companion] ipc-receive error=read: Connection reset by peer\n") !=
           std::string::npos;
  })) << Read(log_);
  EXPECT_EQ(Exchange(port_, {"GET /status HTTP/1.1\r\nx-velbrook-companion-secret: " + kSecret +
                             "\r\n\r\n"}),
            Reply(200, kStatus));
}

TEST_F(RunningCompanion, SigtermEndsItBySignal) {
  EXPECT_EQ(companion_->Stop(SIGTERM).signal, SIGTERM);
}

}  // namespace
}  // namespace velbrook::screenshare
