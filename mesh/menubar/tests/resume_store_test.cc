#include "mesh/menubar/resume_store.h"

#include <gtest/gtest.h>

#include "mesh/menubar/tests/testing.h"

namespace mesh::menubar {
namespace {

using testing::ReadText;
using testing::WriteText;

TEST(ResumeStore, SavesCompactlyReadsBackAndClears) {
  testing::TempDir dir;
  VelbrookResumeStore store(dir / "home/.velbrook/resume-after-quit.json");
  auto none = store.Read();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_TRUE(store.Clear()) << "a missing file cannot be cleared";

  for (bool reconnect : {true, false}) {
    ASSERT_FALSE(store.Save({reconnect}));
    EXPECT_EQ(ReadText(store.url()),
              reconnect ? R"({"reconnectVPN":true})" : R"({"reconnectVPN":false})");
    auto back = store.Read();
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, ResumeState{reconnect});
  }
  ASSERT_FALSE(store.Clear());
  EXPECT_EQ(*store.Read(), std::nullopt);
}

TEST(ResumeStore, ADocumentWithoutTheBooleanIsAnError) {
  testing::TempDir dir;
  VelbrookResumeStore store(dir / "resume-after-quit.json");
  for (const char* text : {"{}", "not json", R"({"reconnectVPN":"yes"})", "[true]"}) {
    WriteText(store.url(), text);
    EXPECT_FALSE(store.Read().ok()) << text;
  }
  WriteText(store.url(), R"({"other":1,"reconnectVPN":true})");
  EXPECT_EQ(*store.Read(), ResumeState{true});
}

}  // namespace
}  // namespace mesh::menubar
