#include "base/unicode.h"

#include <gtest/gtest.h>

namespace base::unicode {
namespace {

TEST(UnicodeTest, FirstCharactersNeverSplitsACharacter) {
  const std::string e_acute = "e\xcc\x81";                                    // e + combining acute
  const std::string family = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";  // woman ZWJ girl
  const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";  // regional indicators D E
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {e_acute + e_acute + "x", 1, e_acute},
      {e_acute + e_acute + "x", 2, e_acute + e_acute},
      {family + "a", 1, family},
      {flag + flag, 1, flag},
      {"\r\nx", 1, "\r\n"},
      {"\xc3\xa9\xe2\x82\xac", 1, "\xc3\xa9"},  // é€: whole sequences
      // Invalid bytes count as one character each and stay as they are.
      {"a\xff\xfe"
       "b",
       2, "a\xff"},
      {"a\xff\xfe"
       "b",
       9,
       "a\xff\xfe"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " n=" + std::to_string(c.n));
    EXPECT_EQ(FirstCharacters(c.text, c.n), c.want);
  }
}

}  // namespace
}  // namespace base::unicode
