#include "base/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The option set of one command, with its captured output.
struct Barrier {
  base::FlagSet flags{"barrier"};
  std::string out;
  std::string kind;
  std::chrono::nanoseconds timeout{};
  std::string root;
  bool verbose = false;
  int64_t count = 0;
  uint64_t port = 0;
  std::vector<std::string> settings;

  Barrier() {
    flags.SetOutput([this](std::string_view text) { out += text; });
    flags.String(&kind, "kind", "settle", "flush | settle | path");
    flags.Duration(&timeout, "timeout", 300ms, "max wait");
    flags.String(&root, "root", "", "root id (else resolved from path or cwd)");
    flags.Bool(&verbose, "v", false, "verbose");
    flags.Int(&count, "count", 0, "number of `files`");
    flags.Uint(&port, "port", 9222, "port");
    flags.StringList(&settings, "claude-settings", "settings file (repeatable)");
  }
};

TEST(FlagSet, DefaultsWithoutArguments) {
  Barrier b;
  ASSERT_FALSE(b.flags.Parse({}));
  EXPECT_EQ(b.kind, "settle");
  EXPECT_EQ(b.timeout, 300ms);
  EXPECT_EQ(b.port, 9222u);
  EXPECT_FALSE(b.verbose);
  EXPECT_TRUE(b.flags.Args().empty());
  EXPECT_EQ(b.out, "");
}

TEST(FlagSet, ValueFormsAndStop) {
  Barrier b;
  ASSERT_FALSE(b.flags.Parse({"-kind", "path", "--timeout=1.5s", "--root", "-r", "-v",
                              "-count=0x10", "--port", "80", "--claude-settings", "A",
                              "-claude-settings=B", "/abs/path", "-v=false", "rest"}));
  EXPECT_EQ(b.kind, "path");
  EXPECT_EQ(b.timeout, 1500ms);
  EXPECT_EQ(b.root, "-r");  // the next argument is the value even when it looks like an option
  EXPECT_TRUE(b.verbose);
  EXPECT_EQ(b.count, 16);
  EXPECT_EQ(b.port, 80u);
  EXPECT_EQ(b.settings, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(b.flags.Args(), (std::vector<std::string>{"/abs/path", "-v=false", "rest"}));
}

TEST(FlagSet, Terminators) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool verbose;
  };
  const std::vector<Case> cases = {
      {{"-v", "--", "-kind", "x"}, {"-kind", "x"}, true},
      {{"--", "--"}, {"--"}, false},
      {{"-", "-v"}, {"-", "-v"}, false},
      {{"", "-v"}, {"", "-v"}, false},
      {{"-v=true", "x"}, {"x"}, true},
      {{"--v=0"}, {}, false},
  };
  for (const auto& c : cases) {
    Barrier b;
    ASSERT_FALSE(b.flags.Parse(c.args)) << b.out;
    EXPECT_EQ(b.flags.Args(), c.rest);
    EXPECT_EQ(b.verbose, c.verbose);
  }
}

TEST(FlagSet, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--kind"}, "flag needs an argument: -kind"},
      {{"-timeout", "soon"}, "invalid value \"soon\" for flag -timeout: parse error"},
      {{"-timeout=3"}, "invalid value \"3\" for flag -timeout: parse error"},
      {{"-count", "12x"}, "invalid value \"12x\" for flag -count: parse error"},
      {{"-count", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"-port", "-1"}, "invalid value \"-1\" for flag -port: parse error"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Barrier b;
    base::Error err = b.flags.Parse(c.args);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(base::Is(err, base::kHelpRequested));
    EXPECT_EQ(b.out, c.message + "\n" + b.flags.Usage());
  }
}

TEST(FlagSet, Help) {
  for (const std::string arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    Barrier b;
    base::Error err = b.flags.Parse({"-v", arg, "-nope"});
    EXPECT_TRUE(base::Is(err, base::kHelpRequested)) << arg;
    EXPECT_EQ(err.message(), "flag: help requested");
    EXPECT_EQ(b.out, b.flags.Usage());
  }

  // A set that defines -h itself gets the value instead.
  base::FlagSet own("own");
  std::string host;
  own.String(&host, "h", "", "host");
  ASSERT_FALSE(own.Parse({"-h", "box"}));
  EXPECT_EQ(host, "box");
}

TEST(FlagSet, Usage) {
  Barrier b;
  b.settings = {"x", "y"};
  base::FlagSet named("");
  bool flag = true;
  named.Bool(&flag, "on", true, "switch");
  EXPECT_EQ(named.Usage(), "Usage:\n  -on\n    \tswitch (default true)\n");

  EXPECT_EQ(b.flags.Usage(),
            "Usage of barrier:\n"
            "  -claude-settings value\n"
            "    \tsettings file (repeatable)\n"
            "  -count files\n"
            "    \tnumber of files\n"
            "  -kind string\n"
            "    \tflush | settle | path (default \"settle\")\n"
            "  -port uint\n"
            "    \tport (default 9222)\n"
            "  -root string\n"
            "    \troot id (else resolved from path or cwd)\n"
            "  -timeout duration\n"
            "    \tmax wait (default 300ms)\n"
            "  -v\tverbose\n");
}

TEST(FlagSet, IntegerForms) {
  struct Case {
    std::string in;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{{"42", 42},
                                         {"-42", -42},
                                         {"+7", 7},
                                         {"0x1F", 31},
                                         {"0o17", 15},
                                         {"017", 15},
                                         {"0b101", 5},
                                         {"1_000", 1000},
                                         {"-9223372036854775808", INT64_MIN}}) {
    Barrier b;
    ASSERT_FALSE(b.flags.Parse({"-count", c.in})) << b.out;
    EXPECT_EQ(b.count, c.want) << c.in;
  }
  for (const std::string bad : {"", "08", "1__0", "_1", "1_", "0x", "9223372036854775808"}) {
    Barrier b;
    EXPECT_TRUE(b.flags.Parse({"-count", bad})) << bad;
  }
}

TEST(CompanionOptions, ValueAfterFirstOccurrence) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> want;
  };
  const std::string name = "--velbrook-ipc-port";
  for (const auto& c : std::vector<Case>{
           {{"prog", name, "4000"}, "4000"},
           {{"prog", "--velbrook-ipc-secret", "s", name, "1"}, "1"},
           {{"prog", name, "", name, "9"}, ""},
           {{"prog", name, name}, name},
           {{"prog", "x", name}, std::nullopt},
           {{"prog", name}, std::nullopt},
           {{"prog", name, "--velbrook-ipc-secret"}, "--velbrook-ipc-secret"},
           {{name, "7"}, "7"},  // the program path takes part in the search
           {{"prog"}, std::nullopt},
           {{}, std::nullopt},
       }) {
    EXPECT_EQ(base::ValueAfter(c.args, name), c.want) << testing::PrintToString(c.args);
  }
  // The first occurrence decides even when it is the last argument.
  EXPECT_EQ(base::ValueAfter({"a", "b", "a"}, "a"), "b");
}

TEST(CompanionOptions, PortValues) {
  struct Case {
    std::string text;
    std::optional<int> want;
  };
  for (const auto& c : std::vector<Case>{{"0", 0},
                                         {"4000", 4000},
                                         {"+4000", 4000},
                                         {"65535", 65535},
                                         {"0000080", 80},
                                         {"65536", std::nullopt},
                                         {"70000", std::nullopt},
                                         {"99999999999999999999", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"", std::nullopt},
                                         {"+", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"-0", std::nullopt},
                                         {"++1", std::nullopt},
                                         {" 80", std::nullopt},
                                         {"80 ", std::nullopt},
                                         {"0x50", std::nullopt}}) {
    EXPECT_EQ(base::ParsePortValue(c.text), c.want) << c.text;
  }
}

}  // namespace
