#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "screenshare/browser/profile.h"

namespace velbrook::browser {
namespace {

namespace fs = std::filesystem;

struct ProfileTest : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/velbrook-profile-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(ProfileTest, ANewOwnerOnlyFolderUnderAFreshUpperCaseUuid) {
  auto a = CreateTemporaryProfile(dir);
  auto b = CreateTemporaryProfile(dir);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  std::regex name(
      dir +
      "/livekit-chrome-share-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  EXPECT_TRUE(std::regex_match(*a, name)) << *a;
  struct stat st;
  ASSERT_EQ(lstat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ProfileTest, ATakenNameOrLinkIsNeverReused) {
  fs::create_directory(dir + "/target");
  fs::create_directory_symlink(dir + "/target", dir + "/livekit-chrome-share-LINK");
  std::ofstream(dir + "/livekit-chrome-share-FILE") << "x";
  fs::create_directory(dir + "/livekit-chrome-share-DIR");
  std::vector<std::string> names = {"LINK", "FILE", "DIR", "NEW"};
  size_t next = 0;
  auto p = CreateTemporaryProfile(dir, [&] { return names[next++]; });
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, dir + "/livekit-chrome-share-NEW");
  EXPECT_TRUE(fs::is_empty(dir + "/target"));
}

TEST_F(ProfileTest, RemovalDeletesLinksInsideWithoutFollowingThem) {
  auto p = CreateTemporaryProfile(dir);
  ASSERT_TRUE(p.ok());
  fs::create_directory(dir + "/outside");
  std::ofstream(dir + "/outside/keep") << "x";
  fs::create_directory_symlink(dir + "/outside", *p + "/Default");
  std::ofstream(*p + "/Cookies") << "secret";
  EXPECT_TRUE(RemoveTemporaryProfile(*p).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(*p)));
  EXPECT_TRUE(fs::exists(dir + "/outside/keep"));
}

}  // namespace
}  // namespace velbrook::browser
