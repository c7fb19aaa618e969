#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/testing/tempdir.h"
#include "sync/internal/hooks/hooks.h"

namespace velbrook::hooks {
namespace {

using base::testing::TempDir;
using nlohmann::json;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Commands of an event's groups, one list per group.
std::vector<std::vector<std::string>> Commands(const json& doc, const char* event) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : doc["hooks"][event]) {
    std::vector<std::string> cmds;
    if (g.is_object() && g.contains("hooks")) {
      for (const auto& h : g["hooks"]) cmds.push_back(h.value("command", ""));
    }
    out.push_back(cmds);
  }
  return out;
}

// Every event holds a list of matcher groups, each with its list of one hook.
TEST(Settings, HookEntriesInTheSettingsFormat) {
  auto hook = [](const char* file) {
    return json::parse(R"({"type":"command","timeout":5,"command":"/h/)" + std::string(file) +
                       R"("})");
  };
  auto group = [&](const char* matcher, const char* file) {
    json g = json::object();
    g["hooks"] = json::array({hook(file)});
    if (matcher) g["matcher"] = matcher;
    return g;
  };
  json want = json::object();
  want["PostToolUse"] =
      json::array({group("Edit|MultiEdit|Write|NotebookEdit", "velbrook-sync-post-edit.sh"),
                   group("Bash", "velbrook-sync-post-bash.sh")});
  want["PreToolUse"] = json::array({group("Bash", "velbrook-sync-pre-bash.sh"),
                                    group("Read|Grep|Glob", "velbrook-sync-pre-read.sh")});
  want["UserPromptSubmit"] = json::array({group(nullptr, "velbrook-sync-user-prompt.sh")});
  want["Stop"] = json::array({group(nullptr, "velbrook-sync-stop.sh")});
  EXPECT_EQ(ClaudeHooksConfig("/h"), want);
  EXPECT_TRUE(ClaudeHooksConfig("/h")["Stop"].is_array());
}

TEST(Settings, MergeCases) {
  TempDir dir;
  const std::string hooks = dir / "v/hooks";
  const std::string pre_bash = hooks + "/velbrook-sync-pre-bash.sh";
  const std::string pre_read = hooks + "/velbrook-sync-pre-read.sh";
  struct Case {
    std::string name;
    std::string before;
    std::vector<std::vector<std::string>> pre_tool_use;
  };
  const Case cases[] = {
      {"empty file", "", {{pre_bash}, {pre_read}}},
      {"hooks of another type", R"({"hooks":"x"})", {{pre_bash}, {pre_read}}},
      {"event of another type", R"({"hooks":{"PreToolUse":{"a":1}}})", {{pre_bash}, {pre_read}}},
      {"other tools first",
       R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"/o/x"}]},7]}})",
       {{"/o/x"}, {}, {pre_bash}, {pre_read}}},
      {"mixed group keeps the user's hook",
       R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":")" + pre_bash +
           R"("},{"command":"/u/mine"}]}]}})",
       {{"/u/mine"}, {pre_bash}, {pre_read}}},
      {"sibling folder is not ours",
       R"({"hooks":{"PreToolUse":[{"hooks":[{"command":")" + hooks + R"(-old/x"}]}]}})",
       {{hooks + "-old/x"}, {pre_bash}, {pre_read}}},
  };
  json ours = ClaudeHooksConfig(hooks);
  for (const auto& c : cases) {
    std::string file = dir / "settings.json";
    Write(file, c.before);
    ASSERT_FALSE(mergeSettings(file, ours, hooks)) << c.name;
    json doc = json::parse(base::ReadFile(file).value_or(""));
    EXPECT_EQ(Commands(doc, "PreToolUse"), c.pre_tool_use) << c.name;
    // A second merge leaves exactly one set of ours.
    std::string once = base::ReadFile(file).value_or("");
    ASSERT_FALSE(mergeSettings(file, ours, hooks)) << c.name;
    EXPECT_EQ(base::ReadFile(file).value_or(""), once) << c.name;
    EXPECT_EQ(doc["hooks"]["Stop"], ours["Stop"]) << c.name;
  }
}

TEST(Settings, NewFileAndFolderAreCreated) {
  TempDir dir;
  std::string file = dir / "a/b/settings.json";
  json ours = ClaudeHooksConfig("/h");
  ASSERT_FALSE(mergeSettings(file, ours, "/h"));
  EXPECT_EQ(json::parse(base::ReadFile(file).value_or("")), json({{"hooks", ours}}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(base::ReadFile(file).value_or("").back(), '\n');
  EXPECT_EQ(json::parse(base::ReadFile(file).value_or(""))["hooks"]["PostToolUse"][0]["matcher"],
            "Edit|MultiEdit|Write|NotebookEdit");
  EXPECT_FALSE(
      json::parse(base::ReadFile(file).value_or(""))["hooks"]["Stop"][0].contains("matcher"));
}

TEST(Settings, BadFilesStayUnchanged) {
  TempDir dir;
  for (std::string bad : {"{\"a\":", "[1,2]", "\"text\""}) {
    std::string file = dir / "settings.json";
    Write(file, bad);
    base::Error err = Install(dir / "v", "/bin/true", {file});
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.message().rfind(file + ": json: ", 0), 0u) << err.message();
    EXPECT_EQ(base::ReadFile(file).value_or(""), bad);
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path());
  EXPECT_EQ(left.size(), 2u);  // settings.json and v: no temporary file left behind
}

TEST(Settings, KeepsModeNumbersLinksAndOtherMembers) {
  TempDir dir;
  std::string real = dir / "real.json";
  std::string link = dir / "settings.json";
  Write(real, R"({"z":9007199254740993,"a":"<b>&","f":1.5,"hooks":{"Other":[1]}})");
  ::chmod(real.c_str(), 0600);
  ASSERT_EQ(::symlink("real.json", link.c_str()), 0);
  ASSERT_FALSE(mergeSettings(link, ClaudeHooksConfig("/h"), "/h"));

  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::string text = base::ReadFile(real).value_or("");
  EXPECT_EQ(text.rfind("{\n  \"a\": \"\\u003cb\\u003e\\u0026\",\n  \"f\": 1.5,\n  \"hooks\": {", 0),
            0u)
      << text;
  EXPECT_NE(text.find("\"z\": 9007199254740993\n"), std::string::npos) << text;
  EXPECT_EQ(json::parse(text)["hooks"]["Other"], json::array({1}));
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Settings, InstallMergesEveryFile) {
  TempDir dir;
  std::string a = dir / "a.json", b = dir / "b/b.json";
  ASSERT_FALSE(Install(dir / "v", "/bin/true", {a, b}));
  for (const auto& f : {a, b}) {
    EXPECT_EQ(json::parse(base::ReadFile(f).value_or(""))["hooks"],
              ClaudeHooksConfig(dir / "v/hooks"))
        << f;
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "v/hooks/velbrook-sync.sh"));
}

}  // namespace
}  // namespace velbrook::hooks
