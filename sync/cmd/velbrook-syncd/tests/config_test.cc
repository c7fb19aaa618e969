#include "sync/cmd/velbrook-syncd/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

namespace velbrook::syncd {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kHome = "/home/u";

struct Decoded {
  FileConfig file;
  engine::Config cfg;  // after the engine's defaults
  std::optional<JudgeSettings> judge;
  std::optional<int64_t> memory;
};

Decoded Decode(std::string_view text) {
  auto fc = DecodeConfig(text, "config.toml");
  EXPECT_TRUE(fc.ok()) << fc.error().message();
  Decoded d;
  if (!fc.ok()) return d;
  d.file = *fc;
  FillPaths(d.file, kHome);
  d.cfg = BuildConfig(d.file, kHome, false);
  engine::ApplyDefaults(d.cfg);
  d.judge = JudgeSettingsFor(d.file, "");
  d.memory = MemoryLimitBytes(d.file);
  return d;
}

TEST(ConfigTest, SnippetsMapToConfig) {
  struct Case {
    const char* name;
    const char* toml;
    std::function<void(const Decoded&)> check;
  };
  const Case cases[] = {
      {"defaults", "",
       [](const Decoded& d) {
         const engine::Config& c = d.cfg;
         EXPECT_EQ(c.DeviceID, "");
         EXPECT_EQ(c.Role, "");
         EXPECT_EQ(c.StateDir, "/home/u/.velbrook/sync");
         EXPECT_EQ(d.file.socket, "/home/u/.velbrook/sync/syncd.sock");
         EXPECT_TRUE(c.Roots.empty());
         EXPECT_EQ(c.InlineLimit, 262144);
         EXPECT_EQ(c.Debounce, 15ms);
         EXPECT_FALSE(c.NoWatch);
         EXPECT_FALSE(c.Trace);
         EXPECT_TRUE(c.GitObserveOnly);
         EXPECT_EQ(c.ExecAllow, std::nullopt);
         EXPECT_EQ(c.ForwardAllow, std::nullopt);
         EXPECT_EQ(c.HasDisplay, std::nullopt);
         EXPECT_EQ(c.Placement.LazyThreshold, 104857600);
         EXPECT_EQ(c.Placement.PinnedThreshold, 1073741824);
         EXPECT_EQ(c.Placement.LowWaterBytes, 10737418240);
         EXPECT_EQ(c.Placement.PinGrace, 1h);
         EXPECT_EQ(c.Placement.Anchor, "hub");
         EXPECT_EQ(c.Placement.EvictAfter, 14 * 24h);
         EXPECT_EQ(c.GitSocketPath, "");
         EXPECT_EQ(d.judge, std::nullopt);
         EXPECT_EQ(d.memory, 256 * 1048576);
         EXPECT_EQ(LogLevelFor(d.file), base::LogLevel::kInfo);
       }},
      {"identity, addresses and roots",
       R"(device_id = "mac"
          sync_group = "g"
          role = "hub"
          pair_secret = "s3"
          state_dir = "/var/st"
          listen_hot = "127.0.0.1:0"
          listen_bulk = "127.0.0.1:1"
          peer_hot = "h:2"
          peer_bulk = "h:3"
          unknown_key = 5
          [[roots]]
          id = "r1"
          path = "/abs/r1"
          pins = ["a", "b"]
          ignore = ["*.log"]
          [[roots]]
          id = "r2"
          path = "~/src/"
       )",
       [](const Decoded& d) {
         const engine::Config& c = d.cfg;
         EXPECT_EQ(c.DeviceID, "mac");
         EXPECT_EQ(c.SyncGroup, "g");
         EXPECT_EQ(c.Role, "hub");
         EXPECT_EQ(c.PairSecret, "s3");
         EXPECT_EQ(c.StateDir, "/var/st");
         EXPECT_EQ(d.file.socket, "/var/st/syncd.sock");
         EXPECT_EQ(c.ListenHot, "127.0.0.1:0");
         EXPECT_EQ(c.ListenBulk, "127.0.0.1:1");
         EXPECT_EQ(c.PeerHot, "h:2");
         EXPECT_EQ(c.PeerBulk, "h:3");
         ASSERT_EQ(c.Roots.size(), 2u);
         EXPECT_EQ(c.Roots[0].ID, "r1");
         EXPECT_EQ(c.Roots[0].Path, "/abs/r1");
         EXPECT_THAT(c.Roots[0].Pins, ElementsAre("a", "b"));
         EXPECT_THAT(c.Roots[0].Ignore, ElementsAre("*.log"));
         EXPECT_EQ(c.Roots[1].Path, "/home/u/src");
       }},
      {"tilde forms other than ~/ stay literal",
       R"([[roots]]
          path = "~"
          [[roots]]
          path = "~bob/x"
          [[roots]]
          path = "src")",
       [](const Decoded& d) {
         ASSERT_EQ(d.cfg.Roots.size(), 3u);
         EXPECT_EQ(d.cfg.Roots[0].Path, "~");
         EXPECT_EQ(d.cfg.Roots[1].Path, "~bob/x");
         EXPECT_EQ(d.cfg.Roots[2].Path, "src");
       }},
      {"log_level debug", R"(log_level = "debug")",
       [](const Decoded& d) { EXPECT_EQ(LogLevelFor(d.file), base::LogLevel::kDebug); }},
      {"log_level warn", R"(log_level = "warn")",
       [](const Decoded& d) { EXPECT_EQ(LogLevelFor(d.file), base::LogLevel::kWarn); }},
      {"log_level WARN is info", R"(log_level = "WARN")",
       [](const Decoded& d) { EXPECT_EQ(LogLevelFor(d.file), base::LogLevel::kInfo); }},
      {"log_level error is info", R"(log_level = "error")",
       [](const Decoded& d) { EXPECT_EQ(LogLevelFor(d.file), base::LogLevel::kInfo); }},
      {"git_apply exact", R"(git_apply = "apply")",
       [](const Decoded& d) { EXPECT_FALSE(d.cfg.GitObserveOnly); }},
      {"git_apply other case", R"(git_apply = "Apply")",
       [](const Decoded& d) { EXPECT_TRUE(d.cfg.GitObserveOnly); }},
      {"memory limit off", "memory_limit_mb = -1",
       [](const Decoded& d) { EXPECT_EQ(d.memory, std::nullopt); }},
      {"memory limit 512", "memory_limit_mb = 512",
       [](const Decoded& d) { EXPECT_EQ(d.memory, int64_t{512} * 1048576); }},
      {"memory limit saturates", "memory_limit_mb = 9223372036854775807",
       [](const Decoded& d) { EXPECT_EQ(d.memory, std::numeric_limits<int64_t>::max()); }},
      {"has_display true", "has_display = true",
       [](const Decoded& d) { EXPECT_EQ(d.cfg.HasDisplay, true); }},
      {"has_display false", "has_display = false",
       [](const Decoded& d) { EXPECT_EQ(d.cfg.HasDisplay, false); }},
      {"debounce and odd numbers pass through",
       R"(debounce_ms = -5
          trace = true
          [placement]
          lazy_mb = 2
          pinned_mb = -3
          low_water_mb = 9223372036854775807
          evict_days = 1
          anchor = "mac"
          pin_grace_minutes = 30)",
       [](const Decoded& d) {
         const engine::PlacementConfig& p = d.cfg.Placement;
         EXPECT_EQ(d.cfg.Debounce, -5ms);
         EXPECT_TRUE(d.cfg.Trace);
         EXPECT_EQ(p.LazyThreshold, 2 * 1048576);
         EXPECT_EQ(p.PinnedThreshold, -3 * 1048576);
         EXPECT_EQ(p.LowWaterBytes, std::numeric_limits<int64_t>::max());
         EXPECT_EQ(p.EvictAfter, 24h);
         EXPECT_EQ(p.Anchor, "mac");
         EXPECT_EQ(p.PinGrace, 30min);
       }},
      {"allowlists given",
       R"(exec_allow = ["open"]
          forward_allow = [3000, 4294967295])",
       [](const Decoded& d) {
         EXPECT_EQ(d.cfg.ExecAllow, std::vector<std::string>{"open"});
         EXPECT_EQ(d.cfg.ForwardAllow, (std::vector<uint32_t>{3000, 4294967295u}));
       }},
      {"empty allowlists allow nothing",
       R"(exec_allow = []
          forward_allow = [])",
       [](const Decoded& d) {
         EXPECT_EQ(d.cfg.ExecAllow, std::vector<std::string>{});
         EXPECT_EQ(d.cfg.ForwardAllow, std::vector<uint32_t>{});
       }},
      {"judgment fallbacks",
       R"(device_id = "top"
          [judgment]
          enabled = true)",
       [](const Decoded& d) {
         ASSERT_TRUE(d.judge);
         EXPECT_EQ(d.judge->Endpoint, "");  // no built-in host
         EXPECT_THAT(d.judge->TokenCommand,
                     ElementsAre("velbrook-zevov", "auth", "access-token", "--json"));
         EXPECT_EQ(d.judge->DeviceID, "top");
         EXPECT_EQ(d.judge->CacheDir, "/home/u/.velbrook/sync/judge-cache");
       }},
      {"judgment given",
       R"(device_id = "top"
          [judgment]
          enabled = true
          endpoint = "https://j.example/x"
          token_command = ["tok", "-n"]
          device_id = "jd")",
       [](const Decoded& d) {
         ASSERT_TRUE(d.judge);
         EXPECT_EQ(d.judge->Endpoint, "https://j.example/x");
         EXPECT_THAT(d.judge->TokenCommand, ElementsAre("tok", "-n"));
         EXPECT_EQ(d.judge->DeviceID, "jd");
       }},
      {"judgment present but off",
       R"([judgment]
          endpoint = "https://j.example/x")",
       [](const Decoded& d) { EXPECT_EQ(d.judge, std::nullopt); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Decode(c.toml));
  }
}

TEST(ConfigTest, DefaultJudgmentEndpointUsesTheBuiltHost) {
  FileConfig fc;
  fc.judgment.enabled = true;
  auto s = JudgeSettingsFor(fc, "https://svc.example/");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Endpoint, "https://svc.example/api/velbrook/llm/judgment/v1/evaluate/");
}

TEST(ConfigTest, BadDocumentsAreRejected) {
  struct Case {
    const char* toml;
    const char* want;
  };
  const Case cases[] = {
      {"role = 5", "role: expected string, got integer"},
      {"debounce_ms = 1.5", "debounce_ms: expected integer, got float"},
      {"has_display = \"yes\"", "has_display: expected boolean, got string"},
      {"roots = [1]", "roots[0]: expected table, got integer"},
      {"[[roots]]\npath = 3", "roots[0].path: expected string, got integer"},
      {"exec_allow = [\"a\", 2]", "exec_allow[1]: expected string, got integer"},
      {"forward_allow = [-1]", "forward_allow[0]: -1 out of range"},
      {"forward_allow = [4294967296]", "forward_allow[0]: 4294967296 out of range"},
      {"placement = 1", "placement: expected table, got integer"},
      {"[judgment]\nenabled = \"true\"", "judgment.enabled: expected boolean, got string"},
      {"role = ", "config.toml: line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto fc = DecodeConfig(c.toml, "config.toml");
    ASSERT_FALSE(fc.ok());
    EXPECT_THAT(fc.error().message(), HasSubstr(c.want));
    EXPECT_THAT(fc.error().message(), StartsWith("config.toml: line "));
  }
}

TEST(ConfigTest, ReadsFilesAndResolvesThePath) {
  auto dir =
      std::filesystem::temp_directory_path() / ("syncd-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "config.toml").string();
  { std::ofstream(path) << "device_id = \"d\"\n"; }
  auto fc = ReadConfig(path);
  ASSERT_TRUE(fc.ok()) << fc.error().message();
  EXPECT_EQ(fc->device_id, "d");

  auto missing = ReadConfig((dir / "none.toml").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("none.toml: No such file or directory"));
  std::filesystem::remove_all(dir);

  EXPECT_EQ(ConfigPath("/flag", "/env", kHome), "/flag");
  EXPECT_EQ(ConfigPath("", "/env", kHome), "/env");
  EXPECT_EQ(ConfigPath("", "", kHome), "/home/u/.velbrook/sync/config.toml");
  EXPECT_EQ(ConfigPath("", "", ""), ".velbrook/sync/config.toml");
}

}  // namespace
}  // namespace velbrook::syncd
