#include "sync/internal/apply/resolve.h"

#include <gtest/gtest.h>

#include <string>

namespace velbrook::apply {
namespace {

TEST(CleanRel, Table) {
  struct Case {
    std::string in;
    std::string want;  // when err is null
    const base::Error* err = nullptr;
  };
  const Case cases[] = {
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"", "."},
      {".", "."},
      {"...", "..."},
      {"a/..b", "a/..b"},
      {"..", "", &kOutsideRoot},
      {"../a", "", &kOutsideRoot},
      {"a/../../b", "", &kOutsideRoot},
      {"/etc/passwd", "", &kOutsideRoot},
      {std::string("a\0b", 3), "", &kInvalidPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CleanRel(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace velbrook::apply
