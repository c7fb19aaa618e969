// The key lookup against real files in a temporary home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "screenshare/computeruse/api_key.h"

namespace velbrook::computeruse {
namespace {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "cua-home-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempHome() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void WriteEnv(const std::string& text) const {
    fs::create_directories(path_ + "/.velbrook");
    std::ofstream(path_ + "/.velbrook/.env", std::ios::binary) << text;
  }

 private:
  std::string path_;
};

TEST(APIKeyTest, LookupOrder) {
  struct Case {
    const char* name;
    const char* env;                  // the variable's value, or null
    std::optional<std::string> file;  // the .env file's text, or no file
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"environment first, trimmed", " \tsk-env\n", "OPENAI_API_KEY=sk-file\n", "sk-env"},
      {"blank environment falls back to the file", "  \n", "OPENAI_API_KEY=sk-file", "sk-file"},
      {"no variable, no file", nullptr, std::nullopt, std::nullopt},
      {"comments, lines without = and empty values are passed over", nullptr,
       "# OPENAI_API_KEY=commented\nOPENAI_API_KEY\nOPENAI_API_KEY=\nOPENAI_API_KEY = \"\"\n"
       "OPENAI_API_KEY=sk-late\n",
       "sk-late"},
      {"other names are skipped", nullptr, "OTHER=x\nOPENAI_API_KEYS=y\n", std::nullopt},
      {"export accepted", nullptr, "export   OPENAI_API_KEY = sk-export  \n", "sk-export"},
      {"split at the first = only", nullptr, "OPENAI_API_KEY=a=b", "a=b"},
      {"double quotes resolve escapes in order", nullptr, R"(OPENAI_API_KEY="a\nb\"c\\d\\n")",
       "a\nb\"c\\d\\\n"},
      {"single quotes are literal", nullptr, R"(OPENAI_API_KEY='a\nb')", R"(a\nb)"},
      {"one quote alone stays", nullptr, "OPENAI_API_KEY=\"", "\""},
      {"CR LF lines", nullptr, "A=1\r\nOPENAI_API_KEY=sk-crlf\r\n", "sk-crlf"},
      {"invalid UTF-8 reads as no file", nullptr, "OPENAI_API_KEY=sk\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.file) home.WriteEnv(*c.file);
    EXPECT_EQ(LoadAPIKey(c.env, home.path()), c.want);
  }
}

}  // namespace
}  // namespace velbrook::computeruse
