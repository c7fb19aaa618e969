#include "sync/internal/ctl/cliutil.h"

#include <gtest/gtest.h>

namespace velbrook::ctl {
namespace {

TEST(CliUtil, AbsPathJoinsTheWorkingDirectory) {
  std::string cwd = WorkingDir();
  ASSERT_FALSE(cwd.empty());
  EXPECT_EQ(AbsPath("x/../y"), base::CleanPath(cwd + "/y"));
  EXPECT_EQ(AbsPath("/p/q/"), "/p/q");
}

TEST(CliUtil, IndentedDataKeepsWhatCame) {
  EXPECT_EQ(IndentedData(R"({"z":1.0,"a":[]})"), "{\n  \"z\": 1.0,\n  \"a\": []\n}\n");
  EXPECT_EQ(IndentedData("null"), "null\n");
  EXPECT_EQ(IndentedData(""), "\n");
}

}  // namespace
}  // namespace velbrook::ctl
