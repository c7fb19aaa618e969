#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "tunneld/http/http.h"
#include "tunneld/meshnode/addr.h"
#include "tunneld/tests/daemon.h"
#include "tunneld/tests/testutil.h"
#include "tunneld/voicetest.h"

namespace velbrook::tunneld {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using testing::Daemon;
using testing::kStdoutToStderr;
using testing::Ran;

using testing::kBg;

Ran RunTool(const std::vector<std::string>& args) {
  return testing::RunTunneld(
      args, {"HOME=" + std::filesystem::temp_directory_path().string(), "TS_AUTHKEY="}, 120s);
}

// The JSON documents of the tool's output, one per report.
std::vector<nlohmann::json> Reports(const std::string& out) {
  std::vector<nlohmann::json> docs;
  size_t start = 0;
  for (size_t end; (end = out.find("\n}\n", start)) != std::string::npos; start = end + 3) {
    docs.push_back(nlohmann::json::parse(out.substr(start, end + 2 - start)));
  }
  return docs;
}

std::unique_ptr<meshnode::UdpSocket> LoopbackUdp() {
  auto s = meshnode::UdpSocket::Open(*meshnode::MakeSockAddr("127.0.0.1", 0), nullptr);
  return s.ok() ? std::move(*s) : nullptr;
}

uint16_t PortOf(const std::string& address) {
  return uint16_t(std::stoi(base::SplitHostPort(address)->second));
}

TEST(VoiceReportTest, CountsLossJitterAndPercentiles) {
  auto ms = [](std::initializer_list<int> v) {
    std::vector<nanoseconds> out;
    for (int x : v) out.push_back(microseconds(x * 1000));
    return out;
  };
  std::vector<nanoseconds> ramp101;
  for (int i = 100; i >= 0; i--) ramp101.push_back(microseconds(i * 1000));
  struct Case {
    std::string name;
    uint64_t sent, received, warmup;
    std::vector<nanoseconds> rtts;
    nlohmann::json want;  // the members to check
  };
  const Case cases[] = {
      {"one sample",
       10,
       10,
       9,
       ms({7}),
       {{"loss_pct", 0},
        {"measured_loss_pct", 0},
        {"jitter_ms_mean", 0},
        {"rtt_ms", {{"p50", 7}, {"p95", 7}, {"p99", 7}, {"max", 7}}}}},
      {"two samples, jitter over arrival order",
       4,
       3,
       1,
       ms({5, 2}),
       {{"loss_pct", 25},
        {"measured_loss_pct", 100.0 / 3},
        {"jitter_ms_mean", 3},
        {"rtt_ms", {{"p50", 5}, {"p95", 5}, {"p99", 5}, {"max", 5}}}}},
      {"ten",
       10,
       10,
       0,
       ms({10, 1, 9, 2, 8, 3, 7, 4, 6, 5}),
       {{"jitter_ms_mean", (9 + 8 + 7 + 6 + 5 + 4 + 3 + 2 + 1) / 9.0},
        {"rtt_ms", {{"p50", 6}, {"p95", 10}, {"p99", 10}, {"max", 10}}}}},
      {"101, sorted before picking",
       101,
       101,
       0,
       ramp101,
       {{"jitter_ms_mean", 1}, {"rtt_ms", {{"p50", 50}, {"p95", 95}, {"p99", 99}, {"max", 100}}}}},
      {"fewer sent than the warm-up", 3, 3, 5, ms({1}), {{"measured_loss_pct", 0}}},
      {"duplicates: more received than sent",
       2,
       5,
       0,
       ms({1, 1, 1, 1, 1}),
       {{"loss_pct", 0}, {"measured_loss_pct", 0}}},
      {"sub-millisecond values keep whole microseconds",
       1,
       1,
       0,
       {nanoseconds(1'234'999)},
       {{"rtt_ms", {{"p50", 1.234}, {"p95", 1.234}, {"p99", 1.234}, {"max", 1.234}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = voiceReport(c.sent, c.received, c.rtts, 50, 160, c.warmup);
    EXPECT_EQ(r["frames_sent"], c.sent);
    EXPECT_EQ(r["frames_received"], c.received);
    EXPECT_EQ(r["measured_frames"], c.rtts.size());
    EXPECT_EQ(r["warmup_excluded"], c.warmup);
    EXPECT_FALSE(r.contains("error"));
    for (const auto& [k, v] : c.want.items()) {
      if (v.is_number_float()) {
        EXPECT_NEAR(r[k].get<double>(), v.get<double>(), 1e-9) << k;
      } else {
        EXPECT_EQ(r[k], v) << k;
      }
    }
  }
}

TEST(VoiceReportTest, NoSamplesEndsWithTheErrorAndPrintsShortNumbers) {
  auto r = voiceReport(0, 0, {}, 50, 160, 150);
  EXPECT_EQ(base::WriteJson(r, 1),
            "{\n \"error\": \"no frames measured\",\n \"frame_bytes\": 160,\n"
            " \"frames_received\": 0,\n \"frames_sent\": 0,\n \"loss_pct\": 0,\n"
            " \"measured_frames\": 0,\n \"rate_fps\": 50,\n \"warmup_excluded\": 150\n}");
  auto lost = voiceReport(7, 0, {}, 50, 160, 0);
  EXPECT_EQ(lost["loss_pct"].dump(), "100");
}

TEST(VoiceFrameTest, HeaderIsBigEndian) {
  char f[16];
  putVoiceHeader(f, 0x0102030405060708, -2);
  EXPECT_EQ(std::string(f, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  EXPECT_EQ(std::string(f + 8, 8), std::string(7, '\xff') + "\xfe");
  auto h = readVoiceHeader(f);
  EXPECT_EQ(h.seq, 0x0102030405060708u);
  EXPECT_EQ(h.unix_ns, -2);
}

// Over TCP the echo returns each frame in 3-byte pieces; the receiver must reassemble them.
TEST(VoiceLoadTest, TcpReassemblesFramesAndChecksTheirLayout) {
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln.ok());
  std::mutex mu;
  std::vector<std::string> frames;
  std::thread server([&] {
    auto c = (*ln)->Accept();
    if (!c.ok()) return;
    std::string frame(40, '\0');
    while (!(*c)->ReadFull(frame.data(), frame.size())) {
      {
        std::lock_guard lock(mu);
        frames.push_back(frame);
      }
      for (size_t i = 0; i < frame.size(); i += 3) {
        if ((*c)->WriteAll(std::string_view(frame).substr(i, 3))) return;
        std::this_thread::sleep_for(100us);
      }
    }
  });
  auto c = base::DialTCP(kBg, (*ln)->address(), 10s);
  ASSERT_TRUE(c.ok());
  auto conn = streamVoiceConn(std::move(*c));
  const int64_t before =
      std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto r = runVoiceLoad(*conn, "tcp", 500ms, 100ms, 50, 40);
  conn->Close();
  server.join();
  (*ln)->Close();

  EXPECT_EQ(r["warmup_excluded"], 5);
  EXPECT_EQ(r["frames_received"], r["frames_sent"]);
  EXPECT_EQ(r["measured_frames"], r["frames_sent"].get<uint64_t>() - 5);
  std::lock_guard lock(mu);
  ASSERT_GE(frames.size(), 20u);
  for (size_t i = 0; i < frames.size(); i++) {
    auto h = readVoiceHeader(frames[i].data());
    EXPECT_EQ(h.seq, i + 1);
    EXPECT_GE(h.unix_ns, before);
    EXPECT_EQ(frames[i].substr(16), std::string(24, '\0'));
  }
}

// An echo that is slow to answer a burst still returns everything; --size 16 is the header.
TEST(VoiceLoadTest, UdpHeaderOnlyFrames) {
  auto echo = LoopbackUdp();
  ASSERT_TRUE(echo);
  std::vector<size_t> sizes;
  std::thread server([&] {
    char buf[4096];
    for (;;) {
      auto r = echo->RecvFrom(buf, sizeof buf);
      if (!r.ok()) return;
      sizes.push_back(r->first);
      auto hp = base::SplitHostPort(r->second);
      auto to = meshnode::MakeSockAddr(hp->first, PortOf(r->second));
      (void)echo->SendTo(std::string_view(buf, r->first), &*to);
    }
  });
  auto remote = meshnode::MakeSockAddr("127.0.0.1", PortOf(echo->local_address()));
  auto sock = meshnode::UdpSocket::Open(*meshnode::MakeSockAddr("127.0.0.1", 0), &*remote);
  ASSERT_TRUE(sock.ok());
  struct Adapter : meshnode::DatagramConn {
    meshnode::UdpSocket& s;
    explicit Adapter(meshnode::UdpSocket& s) : s(s) {}
    base::Result<size_t> Read(char* b, size_t n) override {
      auto r = s.RecvFrom(b, n);
      if (!r.ok()) return r.error();
      return r->first;
    }
    base::Error Write(std::string_view d) override { return s.SendTo(d, nullptr); }
    void SetReadDeadline(base::Deadline d) override { s.SetReadDeadline(d); }
    void Close() override { s.Close(); }
    std::string local_address() const override { return ""; }
    std::string remote_address() const override { return ""; }
  };
  auto conn = datagramVoiceConn(std::make_shared<Adapter>(**sock));
  auto r = runVoiceLoad(*conn, "udp", 300ms, 0s, 100, 16);
  echo->Close();
  server.join();
  EXPECT_EQ(r["frame_bytes"], 16);
  EXPECT_GE(r["frames_sent"].get<uint64_t>(), 25u);
  EXPECT_EQ(r["frames_received"], r["frames_sent"]);
  for (size_t n : sizes) EXPECT_EQ(n, 16u);
}

TEST(VoiceCliTest, BadArgumentsFailWithTheirMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"voicetest"}, "usage: voicetest <serve|client> [flags]"},
      {{"voicetest", "echo"}, "unknown voicetest role \"echo\" (expected \"serve\" or \"client\")"},
      {{"voicetest", "client", "--direct", "127.0.0.1:9", "--size", "15"},
       "--size must be at least 16"},
      {{"voicetest", "client", "--direct", "127.0.0.1:9", "--size", "2049"},
       "--size must be at most 2048"},
      {{"voicetest", "client", "--direct", "127.0.0.1:9", "--rate", "0"},
       "--rate must be at least 1"},
      {{"voicetest", "client", "--direct", "127.0.0.1:9", "--duration", "-1s"},
       "--duration must not be negative"},
      {{"voicetest", "client", "--direct", "127.0.0.1:9", "--warmup", "-1s"},
       "--warmup must not be negative"},
      {{"voicetest", "client"}, "--host is required (or use --direct for baseline)"},
      {{"voicetest", "client", "--rate", "x"}, "invalid value \"x\" for flag -rate"},
      {{"peer"}, "--url or --forward is required"},
      {{"peer", "--forward", "17880=7880"}, "--forward requires --host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = RunTool(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("velbrook-tunneld: " + c.want), std::string::npos) << r.err;
  }
}

TEST(VoiceCliTest, DirectBaselineBetweenTwoProcesses) {
  // A free port for both TCP and UDP: take one from TCP and try it until UDP agrees.
  std::string address;
  for (int i = 0; i < 20 && address.empty(); i++) {
    auto l = base::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    std::string a = (*l)->address();
    (*l)->Close();
    auto u = meshnode::UdpSocket::Open(*meshnode::MakeSockAddr("127.0.0.1", PortOf(a)), nullptr);
    if (u.ok()) address = a;
  }
  ASSERT_FALSE(address.empty());
  std::vector<std::string> args = {"voicetest", "serve", "--direct", address};
  Daemon serve(args, {}, kStdoutToStderr);
  ASSERT_NE(serve.WaitLine("baseline echo up on " + address + " (tcp+udp)"), "") << serve.Stderr();

  Ran r =
      RunTool({"voicetest", "client", "--direct", address, "--duration", "3s", "--warmup", "1s"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto docs = Reports(r.out);
  ASSERT_EQ(docs.size(), 2u) << r.out;
  EXPECT_EQ(docs[0]["transport"], "direct udp " + address);
  EXPECT_EQ(docs[1]["transport"], "direct tcp " + address);
  // Keys sorted, one blank per level.
  EXPECT_EQ(r.out.rfind("{\n \"frame_bytes\": 160,\n \"frames_received\": ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n \"rtt_ms\": {\n  \"max\": "), std::string::npos) << r.out;
  for (const auto& d : docs) {
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d["warmup_excluded"], 50);
    // 150 ticks fall within 3 s (149 when the last one is late); a stall under load skips
    // ticks rather than sending them in a burst.
    uint64_t sent = d["frames_sent"];
    EXPECT_LE(sent, 150u);
    EXPECT_GE(sent, 130u);
    EXPECT_EQ(d["loss_pct"], 0);
    EXPECT_EQ(d["measured_frames"], sent - 50);
    auto rtt = d["rtt_ms"];
    EXPECT_LE(rtt["p50"].get<double>(), rtt["p95"].get<double>());
    EXPECT_LE(rtt["p95"].get<double>(), rtt["p99"].get<double>());
    EXPECT_LE(rtt["p99"].get<double>(), rtt["max"].get<double>());
  }
}

TEST(VoiceCliTest, NoEchoAndZeroDuration) {
  auto sink = LoopbackUdp();
  ASSERT_TRUE(sink);
  std::atomic<int> got = 0;
  std::thread reader([&] {
    char buf[4096];
    while (sink->RecvFrom(buf, sizeof buf).ok()) got++;
  });
  const std::string address = sink->local_address();
  Ran silent = RunTool({"voicetest", "client", "--direct", address, "--proto", " udp ",
                        "--duration", "500ms", "--warmup", "0s"});
  Ran zero =
      RunTool({"voicetest", "client", "--direct", address, "--proto", "udp", "--duration", "0s"});
  sink->Close();
  reader.join();

  ASSERT_EQ(silent.code, 0) << silent.err;
  auto docs = Reports(silent.out);
  ASSERT_EQ(docs.size(), 1u) << silent.out;
  EXPECT_GT(got.load(), 0);
  EXPECT_EQ(docs[0]["transport"], "direct udp " + address);
  EXPECT_EQ(docs[0]["frames_received"], 0);
  EXPECT_EQ(docs[0]["loss_pct"], 100);
  EXPECT_EQ(docs[0]["measured_frames"], 0);
  EXPECT_EQ(docs[0]["error"], "no frames measured");
  for (const char* absent : {"measured_loss_pct", "jitter_ms_mean", "rtt_ms"}) {
    EXPECT_FALSE(docs[0].contains(absent)) << absent;
  }

  ASSERT_EQ(zero.code, 0) << zero.err;
  docs = Reports(zero.out);
  ASSERT_EQ(docs.size(), 1u) << zero.out;
  EXPECT_EQ(docs[0]["frames_sent"], 0);
  EXPECT_EQ(docs[0]["loss_pct"], 0);
  EXPECT_EQ(docs[0]["error"], "no frames measured");
}

TEST(VoiceCliTest, FailingDialEndsTheRunAfterEarlierReports) {
  auto sink = LoopbackUdp();
  ASSERT_TRUE(sink);
  // UDP reaches the silent socket; nothing listens for TCP on that port.
  Ran r = RunTool({"voicetest", "client", "--direct", sink->local_address(), "--proto", "udp,tcp",
                   "--duration", "100ms", "--warmup", "0s"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Reports(r.out).size(), 1u) << r.out;
  EXPECT_NE(r.err.find("velbrook-tunneld: dial tcp: "), std::string::npos) << r.err;
}

TEST(LoginURLTest, KeepsOnlyHostedLoginLines) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\n  To authenticate, visit:\n\n\thttps://login.tailscale.com/a/abc123\n\n",
       "To authenticate, visit:\n\n\thttps://login.tailscale.com/a/abc123"},
      {"https://login.tailscale.com/a/x", "https://login.tailscale.com/a/x"},
      {"To authenticate, visit: http://100.64.0.1:8080/a/tok", std::nullopt},
      {"magicsock: disco key = d:1234", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    EXPECT_EQ(loginURLLine(line), want) << line;
  }
}

TEST(JoinTargetTest, BracketsIPv6) {
  EXPECT_EQ(joinTarget("fd7a::2", "19000"), "[fd7a::2]:19000");
  EXPECT_EQ(joinTarget("echo.mesh.test", "19000"), "echo.mesh.test:19000");
  EXPECT_EQ(joinTarget("100.64.0.2", "7880"), "100.64.0.2:7880");
}

}  // namespace
}  // namespace velbrook::tunneld
