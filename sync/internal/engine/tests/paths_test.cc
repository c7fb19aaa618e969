#include "sync/internal/engine/paths.h"

#include <gtest/gtest.h>

namespace velbrook::engine {
namespace {

TEST(PathsTest, CleanAndJoin) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case clean[] = {
      {"", "."},         {"/", "/"},           {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"}, {"/a/./b", "/a/b"},   {"/a/b/c/../d", "/a/b/d"},
      {"/..", "/"},      {"../a", "../a"},     {"a/../..", ".."},
      {"./", "."},       {"a/b/../../c", "c"},
  };
  for (const Case& c : clean) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(JoinPath("/home/u", ".velbrook/sync"), "/home/u/.velbrook/sync");
  EXPECT_EQ(JoinPath("", ".velbrook/sync"), ".velbrook/sync");
  EXPECT_EQ(JoinPath("/s/", "syncd.sock"), "/s/syncd.sock");
  EXPECT_EQ(JoinPath("", ""), "");
}

}  // namespace
}  // namespace velbrook::engine
