#include "mesh/menubar/log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mesh/menubar/tests/testing.h"

namespace mesh::menubar {
namespace {

TEST(LogTest, FirstWriteMakesFolderAndFileLaterOnesAppend) {
  testing::TempDir dir;
  Log log(dir / "support");
  log.Write("first");
  const std::string file = dir / "support/VelbrookCorvane/app.log";
  EXPECT_EQ(log.url(), file);
  log.Write("second line");
  std::string text = testing::ReadText(file);
  std::string shape = text;  // digits as 'D'
  for (char& c : shape) {
    if (c >= '0' && c <= '9') c = 'D';
  }
  EXPECT_EQ(shape,
            "[DDDD-DD-DD DD:DD:DD +DDDD] first\n"
            "[DDDD-DD-DD DD:DD:DD +DDDD] second line\n");
  EXPECT_NE(text.find(" +0000] first\n"), std::string::npos);

  Log again(dir / "support");  // a later run appends too
  again.Write("third");
  EXPECT_EQ(testing::ReadText(file).substr(0, text.size()), text);
}

TEST(LogTest, LineIsUTCWithTheFixedOffset) {
  auto at = std::chrono::system_clock::from_time_t(1738332309);  // 2025-01-31 14:05:09 UTC
  EXPECT_EQ(Log::Line(at, "m"), "[2025-01-31 14:05:09 +0000] m\n");
}

TEST(LogTest, AFolderThatCannotBeMadeIsSilent) {
  testing::TempDir dir;
  testing::WriteText(dir / "support", "a file where the folder should be");
  Log log(dir / "support");
  log.Write("lost");
  EXPECT_EQ(testing::ReadText(dir / "support"), "a file where the folder should be");
}

}  // namespace
}  // namespace mesh::menubar
