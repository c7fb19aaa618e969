#include "sync/internal/classify/classify.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velbrook::classify {
namespace {

constexpr int kNoSniff = 0;  // no content test
constexpr int kSniffYes = 1;
constexpr int kSniffNo = 2;

struct Case {
  std::string_view rel;
  bool isDir;
  int64_t size;
  int sniff;
  bool home;
  std::string_view want;
};

const Case kCases[] = {
    {"", true, 0, kNoSniff, false, kSource},
    {".", true, 0, kNoSniff, false, kSource},
    {"build", true, 0, kNoSniff, false, kBuild},
    // Credentials, first segment only.
    {".ssh/config", false, 10, kNoSniff, false, kSecretExcluded},
    {".aws", true, 0, kNoSniff, false, kSecretExcluded},
    {".kube/config", false, 10, kNoSniff, false, kSecretExcluded},
    {".gnupg", false, 10, kNoSniff, false, kSecretExcluded},
    {".config/gcloud/credentials.db", false, 10, kSniffYes, false, kSecretExcluded},
    {".config/gcloud", true, 0, kNoSniff, false, kSecretExcluded},
    {".config/other", true, 0, kNoSniff, false, kSource},
    {"src/.ssh/x", false, 10, kNoSniff, false, kSource},
    // Key files: names and case-insensitive extensions, files only.
    {"keys/server.PEM", false, 10, kNoSniff, false, kSecretExcluded},
    {"keys/server.PEM", true, 0, kNoSniff, false, kSource},
    {"home/id_rsa.pub", false, 10, kNoSniff, false, kSecretExcluded},
    {"id_ed25519", false, 10, kNoSniff, false, kSecretExcluded},
    {"a/id_ecdsa_sk", false, 10, kNoSniff, false, kSecretExcluded},
    {"a/tls.Key", false, 10, kNoSniff, false, kSecretExcluded},
    {"a/cert.p12", false, 10, kNoSniff, false, kSecretExcluded},
    {"a/cert.PFX", false, 10, kNoSniff, false, kSecretExcluded},
    {"a/key", false, 10, kNoSniff, false, kSource},
    {"a/pem.txt", false, 10, kNoSniff, false, kSource},
    // .git at any segment, the name included.
    {"a/.git", true, 0, kNoSniff, false, kGitDir},
    {"a/.git", false, 10, kNoSniff, false, kGitDir},
    {"a/.git/HEAD", false, 10, kNoSniff, false, kGitDir},
    {"a/.git/HEAD", true, 0, kNoSniff, false, kGitDir},
    {".git", true, 0, kNoSniff, false, kGitDir},
    {".git", false, 10, kNoSniff, false, kGitDir},
    {"node_modules/.git", true, 0, kNoSniff, false, kDeps},
    // OS noise.
    {"x/.DS_Store/y", false, 10, kNoSniff, false, kOSNoise},
    {"x/._foo", false, 10, kNoSniff, false, kOSNoise},
    {"notes/._", false, 10, kNoSniff, false, kOSNoise},
    {"notes/_.", false, 10, kNoSniff, false, kSource},
    {"a/b.xcuserstate", false, 10, kNoSniff, false, kOSNoise},
    {"a/.DS_Store", false, 10, kNoSniff, false, kOSNoise},
    {"a/.DS_Store", true, 0, kNoSniff, false, kOSNoise},
    {"proj/xcuserdata/me/b.xcuserstate", false, 10, kNoSniff, false, kLocalOnly},
    // Dependencies.
    {"app/node_modules/pkg/index.js", false, 10, kNoSniff, false, kDeps},
    {"venv-3.12/lib", true, 0, kNoSniff, false, kDeps},
    {".venv-old/x", false, 10, kNoSniff, false, kDeps},
    {"a/node_modules", false, 10, kNoSniff, false, kSource},
    {"a/node_modules", true, 0, kNoSniff, false, kDeps},
    {"Pods/x", true, 0, kNoSniff, false, kDeps},
    // Build output.
    {"web/dist/app.js", false, 10, kNoSniff, false, kBuild},
    {"a/.coverage", false, 10, kNoSniff, false, kBuild},
    {"a/.coverage.host.1234", false, 10, kNoSniff, false, kBuild},
    {"a/.coveragex", false, 10, kNoSniff, false, kSource},
    {".cache", true, 0, kNoSniff, false, kBuild},
    // Local-only.
    {"game/Library/PackageCache/x", false, 10, kNoSniff, false, kLocalOnly},
    {"game/Library/PackageCache", false, 10, kNoSniff, false, kLocalOnly},
    {"game/Library/Preferences", false, 10, kNoSniff, false, kSource},
    {"Library", true, 0, kNoSniff, false, kSource},
    {"pg/data/db/base/1/2", false, 10, kNoSniff, false, kLocalOnly},
    {"data/db/global", true, 0, kNoSniff, false, kLocalOnly},
    {"data/db/base", false, 10, kNoSniff, false, kSource},
    {"data/db/base", true, 0, kNoSniff, false, kLocalOnly},
    {"db/base", true, 0, kNoSniff, false, kSource},
    {"home/.local/logs/x", false, 10, kNoSniff, false, kLocalOnly},
    {"logs/launchd/x", false, 10, kNoSniff, false, kLocalOnly},
    {"launchd/x", false, 10, kNoSniff, false, kSource},
    {".derived-data-log-", true, 0, kNoSniff, false, kLocalOnly},
    {"a/.derived-data-log-x/y", false, 10, kNoSniff, false, kLocalOnly},
    {"py/pkg.egg-info/PKG-INFO", false, 10, kNoSniff, false, kLocalOnly},
    {"a/.terraform/x", false, 10, kNoSniff, false, kLocalOnly},
    // Product state.
    {".claude/settings.json", false, 10, kNoSniff, true, kProductState},
    {".claude/settings.json", false, 10, kNoSniff, false, kSource},
    {"a/.claude/settings.json", false, 10, kNoSniff, true, kSource},
    {".codex", true, 0, kNoSniff, true, kProductState},
    {".velbrook/sync/config.toml", false, 10, kNoSniff, false, kProductState},
    {"deep/.velbrook/x", false, 10, kNoSniff, false, kProductState},
    // Databases and sizes.
    {"data.bin", false, 100, kSniffYes, false, kSource},
    {"data.bin", false, 600, kSniffYes, false, kSQLite},
    {"data.bin", false, 600, kSniffNo, false, kSource},
    {"app.DB", false, 0, kSniffYes, false, kSQLite},
    {"x/app.Sqlite3", false, 0, kSniffYes, false, kSQLite},
    {"app.db", false, 10, kNoSniff, false, kSource},
    {"app.db", false, 4194304, kNoSniff, false, kLarge},
    {"app.db-wal", false, 10, kNoSniff, false, kSQLite},
    {"app.db-shm", false, 10, kSniffNo, false, kSQLite},
    {"app.db-journal", false, 4194304, kNoSniff, false, kSQLite},
    {"big.bin", false, 4194304, kNoSniff, false, kLarge},
    {"big.bin", false, 4194303, kNoSniff, false, kSource},
    {"a/b/c.txt", false, 10, kNoSniff, false, kSource},
    {"src", true, 0, kNoSniff, false, kSource},
};

TEST(ClassifyTest, Table) {
  for (const Case& c : kCases) {
    int calls = 0;
    auto sniff = [&] {
      calls++;
      return c.sniff == kSniffYes;
    };
    std::string_view got = c.sniff == kNoSniff ? ClassifyIn(c.rel, c.isDir, c.size, {}, c.home)
                                               : ClassifyIn(c.rel, c.isDir, c.size, sniff, c.home);
    EXPECT_EQ(got, c.want) << "rel=" << c.rel << " dir=" << c.isDir << " size=" << c.size
                           << " home=" << c.home;
  }
}

// Small files whose names do not look like databases are never opened, and nothing but
// a file that survives every name rule is sniffed.
TEST(ClassifyTest, SniffOnlyWhenNeeded) {
  struct SniffCase {
    std::string_view rel;
    bool isDir;
    int64_t size;
    bool wantCalled;
  };
  const SniffCase cases[] = {
      {"notes.txt", false, 0, false},        {"notes.txt", false, 511, false},
      {"notes.txt", false, 512, true},       {"a/app.db", false, 0, true},
      {"a/app.sqlite", false, 3, true},      {"node_modules/x.db", false, 0, false},
      {".git/index.db", false, 9000, false}, {"dir.db", true, 0, false},
      {"._x.db", false, 0, false},
  };
  for (const SniffCase& c : cases) {
    int calls = 0;
    auto sniff = [&] {
      calls++;
      return false;
    };
    (void)ClassifyIn(c.rel, c.isDir, c.size, sniff, false);
    EXPECT_EQ(calls, c.wantCalled ? 1 : 0) << c.rel << " size=" << c.size;
  }
}

TEST(ClassifyTest, SkipDir) {
  for (std::string_view rel : {"node_modules", ".git", "Pods/x", ".cache"}) {
    EXPECT_TRUE(SkipDir(rel)) << rel;
  }
  for (std::string_view rel : {"src", "Library", "", "."}) {
    EXPECT_FALSE(SkipDir(rel)) << rel;
  }
  EXPECT_TRUE(SkipDirIn(".claude", true));
  EXPECT_FALSE(SkipDirIn(".claude", false));
}

// SkipDirIn answers exactly what classifying the path as a directory says.
TEST(ClassifyTest, SkipDirAgreesWithClassify) {
  for (const Case& c : kCases) {
    for (bool home : {false, true}) {
      std::string_view cls = ClassifyIn(c.rel, true, 0, {}, home);
      ASSERT_TRUE(cls == kSource || cls == kDeps || cls == kBuild || cls == kGitDir ||
                  cls == kOSNoise || cls == kLocalOnly || cls == kProductState ||
                  cls == kSecretExcluded)
          << c.rel << " is " << cls;
      EXPECT_EQ(SkipDirIn(c.rel, home), cls != kSource) << c.rel << " home=" << home;
    }
  }
}

}  // namespace
}  // namespace velbrook::classify
