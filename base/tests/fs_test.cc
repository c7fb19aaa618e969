#include "base/fs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace base {
namespace {

TEST(Fs, CleanAndJoin) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},
      {"/", "/"},
      {"/a/b/", "/a/b"},
      {"//a//b/", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/c/../d", "/a/b/d"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"./", "."},
      {"./notes.txt", "notes.txt"},
      {"a/b/../../c", "c"},
      {"~/x", "~/x"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  EXPECT_EQ(JoinPath("/home/u", ".velbrook/sync"), "/home/u/.velbrook/sync");
  EXPECT_EQ(JoinPath("", ".velbrook/sync"), ".velbrook/sync");
  EXPECT_EQ(JoinPath("/s/", "syncd.sock"), "/s/syncd.sock");
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(Fs, ReadFile) {
  char tmpl[] = "/tmp/fs-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/f";
  std::string content(200000, 'x');
  content[1] = '\0';
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
  auto got = ReadFile(path);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, content);
  auto missing = ReadFile(std::string(tmpl) + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "read " + std::string(tmpl) + "/none: No such file or directory");
  remove(path.c_str());
  rmdir(tmpl);
}

TEST(Fs, MakeDirs) {
  char tmpl[] = "/tmp/fs-mkdirs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string top = tmpl;
  EXPECT_FALSE(MakeDirs(top + "/a/b/c/"));
  EXPECT_FALSE(MakeDirs(top + "/a/b/c"));  // already there
  struct stat st;
  ASSERT_EQ(stat((top + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  FILE* f = fopen((top + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(MakeDirs(top + "/file").message(), "mkdir " + top + "/file: not a directory");
  EXPECT_TRUE(MakeDirs(top + "/file/x"));
  remove((top + "/file").c_str());
  for (const char* d : {"/a/b/c", "/a/b", "/a", ""}) rmdir((top + d).c_str());
}

TEST(Fs, ReplaceFile) {
  char tmpl[] = "/tmp/fs-replace-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string top = tmpl;
  const std::string path = top + "/settings";
  ASSERT_FALSE(ReplaceFile(path, "first", 0600));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A reader running beside the writer sees one whole version or the other, never a mix.
  const std::string a(256 << 10, 'a'), b(128 << 10, 'b');
  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!stop) {
      auto got = ReadFile(path);
      if (got.ok() && *got != "first" && *got != a && *got != b) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(ReplaceFile(path, i % 2 ? a : b, 0644));
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A folder that is missing fails, and no temporary file stays behind.
  EXPECT_TRUE(ReplaceFile(top + "/none/x", "x", 0600));
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(top)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "settings");
  }
  EXPECT_EQ(entries, 1u);
  std::filesystem::remove_all(top);
}

}  // namespace
}  // namespace base
