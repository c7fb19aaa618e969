// zuri on a development machine (the hub) reaching the laptop (an edge) through two
// real velbrook-syncd processes on 127.0.0.1: remote runs, the offline outcome and
// port forwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "base/net.h"
#include "sync/cmd/velbrook-syncd/tests/cluster.h"

namespace velbrook::syncd::e2e {
namespace {

namespace fs = std::filesystem;

// zuri with args in dir against node's control socket, as run in a remote session.
Ran Zuri(const Node& node, std::vector<std::string> args, const std::string& dir,
         std::optional<std::string> input = std::nullopt) {
  return RunClient(node, ZURI_BIN, std::move(args), dir,
                   {"SSH_CONNECTION=127.0.0.1 50000 127.0.0.1 22", "ZURI_LOCAL="},
                   std::move(input));
}

// A TCP service on the laptop's loopback interface that echoes what it reads.
class EchoService {
 public:
  EchoService() {
    auto ln = base::ListenTCP("127.0.0.1:0");
    if (!ln.ok()) return;
    ln_ = std::move(*ln);
    port_ = std::stoi(ln_->address().substr(ln_->address().rfind(':') + 1));
    accept_ = std::thread([this] {
      for (;;) {
        auto conn = ln_->Accept();
        if (!conn.ok()) return;
        std::shared_ptr<base::Conn> c = std::move(*conn);
        {
          std::lock_guard lock(mu_);
          conns_.push_back(c);
        }
        echo_.emplace_back([c] {
          char buf[4096];
          for (;;) {
            auto n = c->Read(buf, sizeof buf);
            if (!n.ok() || c->WriteAll(std::string_view(buf, *n))) return;
          }
        });
      }
    });
  }
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;
  ~EchoService() {
    if (!ln_) return;
    ln_->Close();
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (auto& c : conns_) c->Close();
    }
    for (auto& t : echo_) t.join();
  }

  int port() const { return port_; }

 private:
  std::unique_ptr<base::Listener> ln_;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::Conn>> conns_;
  std::vector<std::thread> echo_;  // touched by the accept thread only, until it is joined
};

class ZuriE2E : public ::testing::Test {
 protected:
  // A hub and the laptop edge "edge", whose search path starts with a folder holding
  // a recording stand-in for open; the edge forwards only forward_port.
  void Start(int forward_port = 9222) {
    bin_ = cluster_.dir() + "/laptop-bin";
    record_ = cluster_.dir() + "/open.record";
    WriteFile(bin_ + "/open",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$PWD\" \"$@\" > '" +
                  record_ +
                  "'\n"
                  "echo opened\n"
                  "printf 'stdin:%s\\n' \"$(cat)\"\n"
                  "echo stub-err >&2\n"
                  "exit 3\n",
              0755);
    const char* path = std::getenv("PATH");
    NodeOptions edge;
    edge.env = {"PATH=" + bin_ + ":" + (path ? path : "/usr/bin:/bin"), "SSH_CONNECTION="};
    edge.extra = fmt::format("forward_allow = [{}]", forward_port);
    cluster_.AddHub();
    cluster_.AddEdge("edge", edge);
    ASSERT_FALSE(cluster_.StartAll()) << cluster_.LogTails();
    ASSERT_TRUE(cluster_.WaitConnected()) << cluster_.LogTails();
    // The laptop's peer information has arrived once zuri status lists it.
    ASSERT_TRUE(WaitFor([&] {
      Ran r = Zuri(hub(), {"status"}, hub().root());
      auto data = base::ParseJson(r.out);
      return r.code == 0 && data.ok() && data->value("display_peer", "") == "edge" &&
             (*data)["peers"].is_array() && !(*data)["peers"].empty();
    })) << cluster_.LogTails();
  }

  Node& hub() { return cluster_.hub(); }
  Node& edge() { return *cluster_.nodes()[1]; }

  std::vector<std::string> Recorded() {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Cluster cluster_;
  std::string bin_, record_;
};

TEST_F(ZuriE2E, RemoteRun) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Ran st = Zuri(hub(), {"status"}, hub().root());
  auto data = base::ParseJson(st.out);
  ASSERT_TRUE(data.ok()) << st.out;
  EXPECT_EQ((*data)["self"], base::ParseJson(R"({"device":"hub","role":"hub"})").value());
  const base::Json& peer = (*data)["peers"][0];
  EXPECT_EQ(peer["device"], "edge");
  EXPECT_EQ(peer["role"], "zuri");
  EXPECT_EQ(peer["has_display"], true);
  EXPECT_EQ(peer["exec_allow"], base::ParseJson(R"(["open","pbcopy","pbpaste","say",
                                                   "osascript","devicectl","xcrun"])")
                                    .value());

  // The status, both output streams and standard input travel; file-like arguments
  // arrive absolute, the rest unchanged; the working directory is passed on.
  WriteFile(hub().Path("notes.txt"), "n");
  Ran r = Zuri(hub(), {"run", "open", "notes.txt", "word", "./sub/../x.txt", "-R"}, hub().root(),
               "clip");
  EXPECT_EQ(r.code, 3) << r.err << cluster_.LogTails();
  EXPECT_EQ(r.out, "opened\nstdin:clip\n");
  EXPECT_EQ(r.err, "stub-err\n");
  EXPECT_EQ(Recorded(), (std::vector<std::string>{hub().root(), hub().Path("notes.txt"), "word",
                                                  hub().Path("x.txt"), "-R"}));

  // Without forwarded input the command's standard input is empty.
  fs::remove(record_);
  r = Zuri(hub(), {"run", "open"}, hub().root());
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_EQ(r.out, "opened\nstdin:\n");
  EXPECT_EQ(Recorded(), (std::vector<std::string>{hub().root()}));

  // The laptop's refusals come back as the status and text of the outcome.
  r = Zuri(hub(), {"run", "ls", "-l"}, hub().root());
  EXPECT_EQ(r.code, 126);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "zuri: \"ls\" is not in this machine's exec allowlist (open, pbcopy, pbpaste, say, "
            "osascript, devicectl, xcrun)\n");
  r = Zuri(hub(), {"run", "devicectl"}, hub().root());  // allowed, but not installed there
  EXPECT_EQ(r.code, 127);
  EXPECT_EQ(r.err.rfind("zuri: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("devicectl"), std::string::npos) << r.err;
}

TEST_F(ZuriE2E, LaptopOffline) {
  ASSERT_NO_FATAL_FAILURE(Start());
  WriteFile(hub().Path("notes.txt"), "n");
  EXPECT_EQ(edge().Stop(), 0);
  std::string seen;
  ASSERT_TRUE(WaitFor([&] {
    auto rows = hub().Query("SELECT value FROM meta WHERE key = 'lastseen:edge'");
    if (rows.empty() || rows[0].empty()) return false;
    seen = rows[0][0];
    return !hub().ConnectedTo("edge");
  })) << cluster_.LogTails();
  ASSERT_GE(seen.size(), 16u) << seen;
  // The stored time is already in the daemon's local time zone: its hours and minutes.
  std::string since = "the laptop (edge) has been offline since " + seen.substr(11, 5);

  Ran r = Zuri(hub(), {"run", "open", "notes.txt"}, hub().root(), "clip");
  EXPECT_EQ(r.code, 75) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zuri: " + since + "; the file is current on this machine at " +
                       hub().Path("notes.txt") + " (inspect it here instead)\n");
  EXPECT_FALSE(fs::exists(record_));

  r = Zuri(hub(), {"run", "open", "word"}, hub().root());
  EXPECT_EQ(r.code, 75);
  EXPECT_EQ(r.err, "zuri: " + since + "\n");

  r = Zuri(hub(), {"forward", "start", "9222"}, hub().root());
  EXPECT_EQ(r.code, 75);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zuri: " + since + "\n");
}

TEST_F(ZuriE2E, Forwards) {
  EchoService service;
  ASSERT_GT(service.port(), 0);
  const std::string port = std::to_string(service.port());
  ASSERT_NO_FATAL_FAILURE(Start(service.port()));

  // Both daemons share one loopback interface, so the laptop's port is taken here and
  // the forward listens on another one.
  Ran r = Zuri(hub(), {"forward", "start", port}, hub().root());
  ASSERT_EQ(r.code, 0) << r.err << cluster_.LogTails();
  EXPECT_EQ(r.err, "");
  const std::string head = "forwarding 127.0.0.1:";
  const std::string tail =
      " here to edge's 127.0.0.1:" + port + " (stop with: zuri forward stop " + port + ")\n";
  ASSERT_TRUE(r.out.size() > head.size() + tail.size() && r.out.rfind(head, 0) == 0 &&
              r.out.ends_with(tail))
      << r.out;
  const std::string local_port =
      r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  ASSERT_EQ(local_port.find_first_not_of("0123456789"), std::string::npos) << r.out;
  const std::string local = "127.0.0.1:" + local_port;
  EXPECT_NE(local, "127.0.0.1:" + port);

  auto conn = base::DialTCP(base::Context::Background(), local, std::chrono::seconds(10));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->SetReadDeadline(base::Clock::now() + std::chrono::seconds(60));
  ASSERT_FALSE((*conn)->WriteAll("ping"));
  char buf[4];
  ASSERT_FALSE((*conn)->ReadFull(buf, sizeof buf)) << cluster_.LogTails();
  EXPECT_EQ(std::string(buf, sizeof buf), "ping");

  r = Zuri(hub(), {"forward", "list"}, hub().root());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, fmt::format("[\n  {{\n    \"peer\": \"edge\",\n    \"port\": {},\n"
                               "    \"local\": \"{}\",\n    \"connections\": 1\n  }}\n]\n",
                               port, local));

  // A port the laptop does not forward is refused before anything listens here.
  r = Zuri(hub(), {"forward", "start", "9"}, hub().root());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zuri: port 9 is not in edge's forward allowlist [" + port + "]\n");

  // Stopping ends the open connection too.
  r = Zuri(hub(), {"forward", "stop", port}, hub().root());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "stopped forward of port " + port + "\n");
  auto end = (*conn)->Read(buf, sizeof buf);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), base::kEOF)) << end.error().message();

  r = Zuri(hub(), {"forward", "stop", port}, hub().root());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "no forward for port " + port + "\n");
  r = Zuri(hub(), {"forward", "list"}, hub().root());
  EXPECT_EQ(r.out, "null\n");

  // --local chooses the port here.
  auto free = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(free.ok());
  std::string chosen = (*free)->address();
  (*free)->Close();
  r = Zuri(hub(), {"forward", "start", port, "--local", chosen.substr(chosen.rfind(':') + 1)},
           hub().root());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "forwarding " + chosen + " here to edge's 127.0.0.1:" + port +
                       " (stop with: zuri forward stop " + port + ")\n");
}

}  // namespace
}  // namespace velbrook::syncd::e2e
