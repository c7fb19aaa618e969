#include "mesh/menubar/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mesh/menubar/tests/testing.h"

namespace mesh::menubar {
namespace {

TEST(ProviderTest, EnvFileTexts) {
  const auto C = TailnetProvider::kCorvane, T = TailnetProvider::kTailscale,
             D = TailnetProvider::kCorvaneTsnet;
  struct Case {
    const char* name;
    std::string text;
    TailnetProvider want;
  } cases[] = {
      {"empty", "", T},
      {"plain", "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane\n", C},
      {"double quotes, spaces", "  VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER = \"Corvane\"  \n", C},
      {"single quotes", "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER='corvane'", C},
      {"mixed quotes", "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=\"'corvane'\"\"", C},
      {"tsnet", "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane-tsnet", D},
      {"tailscale-direct", "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=tailscale-direct", T},
      {"tailscale", "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=tailscale", T},
      {"empty value", "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=", T},
      {"comment", "# VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane\n", T},
      {"indented comment", "  #VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane", T},
      {"export", "export VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane", T},
      {"first wins",
       "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=tailscale\nVELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER="
       "corvane\n",
       T},
      {"first wins, other order",
       "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane\nVELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER="
       "tailscale\n",
       C},
      {"lower-case key", "velbrook_zevov_cli_tailscale_provider=corvane", T},
      {"other keys first", "A=1\nnot a setting\n\nVELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane",
       C},
      {"CRLF", "A=1\r\nVELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane\r\nB=2\r\n", C},
      {"U+2028", "A=1\u2028VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane\u2028", C},
      {"U+2028 inside the value", "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corv\u2028ane", T},
      {"no-break spaces trimmed", "\u00a0VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane\u3000", C},
      {"inner spaces", "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=\" corvane \"", T},
      {"value after a second =", "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER==corvane", T},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseProvider(c.text), c.want) << c.name;
  }
  for (auto p : {C, T, D}) EXPECT_EQ(ProviderFromRawValue(RawValue(p)), p);
  EXPECT_FALSE(ProviderFromRawValue("Corvane"));
}

TEST(ProviderTest, CurrentRereadsTheFileEveryCall) {
  testing::TempDir dir;
  const std::string env = dir / ".env";
  EXPECT_EQ(CurrentProvider(env), TailnetProvider::kTailscale);  // no file
  testing::WriteText(env, "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane\n");
  EXPECT_EQ(CurrentProvider(env), TailnetProvider::kCorvane);
  testing::WriteText(env, "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane\xff\n");
  EXPECT_EQ(CurrentProvider(env), TailnetProvider::kTailscale);  // not UTF-8
  testing::WriteText(env, "VELBROOK_ZEVOV_CLI_TAILSCALE_PROVIDER=corvane-tsnet\n");
  EXPECT_EQ(CurrentProvider(env), TailnetProvider::kCorvaneTsnet);
}

}  // namespace
}  // namespace mesh::menubar
