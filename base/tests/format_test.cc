#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Quote, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      // Not UTF-8: stray continuation, truncated sequence, overlong, surrogate.
      {"a\x80z", R"("a\x80z")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Quote(c.in), c.want) << c.want;
  }
}

TEST(Duration, Format) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {300ms, "300ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {1h + 30min, "1h30m0s"},
      {2h + 3min + 4s + 5ms, "2h3m4.005s"},
      {-2us, "-2\xC2\xB5s"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(Duration, Parse) {
  struct Case {
    std::string in;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"300ms", 300ms},
      {"2m", 2min},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"+5s", 5s},
      {"-2m3.5s", -(2min + 3500ms)},
      {"10ns", 10ns},
      {"7us", 7us},
      {"7\xC2\xB5s", 7us},
      {"7\xCE\xBCs", 7us},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
      {"0.000000001s", 1ns},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
      {"1.00000000000000000000000000001s", 1s},
  };
  for (const auto& c : cases) {
    auto got = base::ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"3x", R"(time: unknown unit "x" in duration "3x")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto got = base::ParseDuration(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(TrimSpace, UnicodeSpaceAndLineEndsAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      // NEL, no-break space, ideographic space, line and paragraph separators.
      {"\xc2\x85\xc2\xa0x\xe3\x80\x80\xe2\x80\xa8\xe2\x80\xa9", "x"},
      // Zero-width space and the byte-order mark are not white space.
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf"},
      // A byte that is no rune ends the trim on its side, next to a space as well.
      {"\x80 x \xc2", "\x80 x \xc2"},
      {" x \x80", "x \x80"},
      {" x\xc2\xa0\x80", "x\xc2\xa0\x80"},
      {"\xa0 x", "\xa0 x"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::TrimSpace(c.in), c.want) << base::Quote(c.in);
}

TEST(TrimASCIISpace, OnlyTheSixASCIISpacesAtBothEnds) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\r\n a b \t", "a b"},
      {"\xc2\xa0x\xc2\x85", "\xc2\xa0x\xc2\x85"},  // no-break space and NEL stay
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::TrimASCIISpace(c.in), c.want) << base::Quote(c.in);
  }
}

TEST(FormatList, Items) {
  EXPECT_EQ(base::FormatList(std::vector<std::string>{}), "[]");
  EXPECT_EQ(base::FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(base::FormatList(std::vector<int>{1, 22}), "[1 22]");
  EXPECT_EQ(base::FormatList(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(base::FormatList(std::vector<std::chrono::milliseconds>{300ms, 10min}),
            "[300ms 10m0s]");
  EXPECT_EQ(base::FormatList(std::vector<base::Error>{base::Error::New("x failed")}), "[x failed]");
  EXPECT_EQ(base::FormatHex(std::string("\x00\xab", 2)), "00ab");
}

TEST(ParseRFC3339, ZonesFractionsAndMalformedText) {
  using std::chrono::system_clock;
  const auto at = system_clock::from_time_t(1772611750);  // 2026-03-04T08:09:10Z
  struct Case {
    const char* in;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2026-03-04T08:09:10Z", at},
      {"2026-03-04T08:09:10z", at},
      {"2026-03-04T10:09:10+02:00", at},
      {"2026-03-04T06:39:10-01:30", at},
      {"2026-03-04T08:09:10.5Z", at + 500ms},
      {"2026-03-04T08:09:10.1234567891Z", at + 123456789ns},
      {"2026-03-04T08:09:10.Z", std::nullopt},
      {"2026-03-04 08:09:10Z", std::nullopt},
      {"2026-03-04T08:09:10", std::nullopt},
      {"2026-03-04T08:09:10+0200", std::nullopt},
      {"2026-03-04T08:09:10Zx", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base::ParseRFC3339(c.in), c.want) << c.in;
}

}  // namespace
