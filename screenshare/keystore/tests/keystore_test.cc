#include "screenshare/keystore/keystore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "base/proc.h"
#include "base/process.h"
#include "base/testing/tempdir.h"
#include "screenshare/keystore/testing/private_bus.h"

namespace velbrook::keystore {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

const std::string kService = "velbrooktech.zevov.VaduZidEruvizevu";

unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Writes, overwrites and reads back through one backend; keys are independent.
void RoundTrip(ItemStore& store) {
  auto none = store.Read("preferences");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  const std::string doc = R"({"url":"ws://127.0.0.1:7880","token":"t\u00e9"})";
  ASSERT_FALSE(store.Write("preferences", "first"));
  ASSERT_FALSE(store.Write("preferences", doc));
  ASSERT_FALSE(store.Write("other", "second"));
  auto got = store.Read("preferences");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->value_or(""), doc);
  EXPECT_EQ(store.Read("other")->value_or(""), "second");
}

TEST(Keystore, SecretServiceUnderPrivateBus) {
  TempDir home;
  PrivateSecretService service;
  ASSERT_FALSE(service.Start(home.path()));
  auto store = OpenSecretService(kService);
  ASSERT_TRUE(store.ok()) << store.error();
  RoundTrip(**store);

  // The item carries the service and account attributes that other clients look up.
  base::Command lookup;
  lookup.program = "secret-tool";
  lookup.args = {"lookup", "service", kService, "account", "other"};
  lookup.env = {"DBUS_SESSION_BUS_ADDRESS=" + service.address()};
  auto out = base::Run(base::Context::Background(), lookup);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->out, "second");
  // Another service's item of the same key is another item.
  auto other = OpenSecretService("velbrook.other");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE((*other)->Read("other")->has_value());

  // OpenItemStore takes the Secret Service and logs nothing.
  int lines = 0;
  auto chosen =
      OpenItemStore(kService, home.path() + "/fallback", [&](std::string_view) { ++lines; });
  EXPECT_EQ(chosen->Read("other")->value_or(""), "second");
  EXPECT_EQ(lines, 0);
  EXPECT_FALSE(fs::exists(home.path() + "/fallback"));
}

TEST(Keystore, FileStoreModesAndNames) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/keystore";
  auto store = OpenFileStore(dir);
  RoundTrip(*store);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/preferences"), 0600u);

  // Keys that look like paths stay single files inside the folder.
  const std::pair<const char*, const char*> names[] = {
      {"../escape", "%2E.%2Fescape"}, {".hidden", "%2Ehidden"}, {"a/b", "a%2Fb"}, {"", "%"},
      {"v1.json", "v1.json"},
  };
  for (const auto& [key, file] : names) {
    ASSERT_FALSE(store->Write(key, key)) << key;
    EXPECT_EQ(base::ReadFile(dir + "/" + file).value_or("?"), key) << key;
    EXPECT_EQ(store->Read(key)->value_or("?"), key) << key;
  }
  EXPECT_FALSE(fs::exists(tmp.path() + "/a/escape"));
}

TEST(Keystore, NoSecretServiceFallsBackToFilesAndSaysSo) {
  TempDir tmp;
  std::string saved = base::EnvOr("DBUS_SESSION_BUS_ADDRESS", "");
  int n = 0;
  for (const char* address : {"", "unix:path=/nonexistent/velbrook-bus"}) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    const std::string dir = tmp.path() + "/fallback" + std::to_string(++n);
    std::vector<std::string> lines;
    auto store = OpenItemStore(kService, dir, [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_FALSE(store->Read("preferences")->has_value());
    EXPECT_TRUE(lines.empty());
    ASSERT_FALSE(store->Write("preferences", address));
    ASSERT_FALSE(store->Write("preferences", address));
    ASSERT_EQ(lines.size(), 1u) << address;
    EXPECT_NE(lines[0].find(dir), std::string::npos) << lines[0];
    EXPECT_EQ(base::ReadFile(dir + "/preferences").value_or("?"), address);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

}  // namespace
}  // namespace velbrook::keystore
