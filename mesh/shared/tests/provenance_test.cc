// NativeProvenance through a real program laid out in a bundle: the probe runs from
// <tmp>/Probe.app/Contents/MacOS with its resource in Contents/Resources.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "mesh/shared/elf_note.h"
#include "mesh/shared/native_provenance.h"
#include "mesh/shared/uuid.h"

namespace mesh {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr const char* kProbe = "mesh_provenance_probe";
constexpr uid_t kNobody = 65534;

class Provenance : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mesh-provenance-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    fs::create_directories(root_ + "/Probe.app/Contents/MacOS");
    fs::create_directories(resources());
    probe_ = root_ + "/Probe.app/Contents/MacOS/" + kProbe;
    fs::copy_file(PROVENANCE_PROBE_BIN, probe_);
    auto note = ReadFileNote(probe_, kGnuNoteName, kGnuBuildIdNote);
    ASSERT_TRUE(note.ok() && *note) << "no build-id";
    ASSERT_EQ((*note)->size(), 16u) << "linked without --build-id=md5";
    uuid_ = UUIDText(**note);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string resources() const { return root_ + "/Probe.app/Contents/Resources"; }
  void Resource(const std::string& text) {
    std::ofstream(resources() + "/velbrook-native-provenance.json") << text;
  }
  Json Valid() const {
    return {{"schema_version", 1},
            {"verified", true},
            {"image_uuids", {{kProbe, {"00000000-0000-0000-0000-000000000000", uuid_}}}}};
  }
  base::Output Probe(const std::string& mode, std::vector<std::string> env = {},
                     std::optional<uid_t> uid = std::nullopt) {
    base::Command cmd;
    if (uid) {
      cmd.program = "/usr/bin/setpriv";
      cmd.args = {"--reuid=" + std::to_string(*uid), "--regid=" + std::to_string(*uid),
                  "--clear-groups", probe_, mode};
    } else {
      cmd.program = probe_;
      cmd.args = {mode};
    }
    cmd.env = std::move(env);
    auto out = base::Run(base::Context::Background(), cmd);
    EXPECT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out.ok() && out->status.success()) << out->err;
    return out.ok() ? *out : base::Output{};
  }
  // The record the probe captures, or none for "{}".
  std::optional<Json> Captured() {
    auto doc = base::ParseJson(Probe("capture").out);
    EXPECT_TRUE(doc.ok());
    if (!doc.ok() || doc->empty()) return std::nullopt;
    return *doc;
  }

  std::string root_, probe_, uuid_;
};

TEST_F(Provenance, ImageUUIDIsTheBuildIdOfTheLoadedImage) {
  EXPECT_EQ(Probe("uuid").out, uuid_ + "\n");
  EXPECT_EQ(uuid_.size(), 36u);
  EXPECT_EQ(uuid_.find_first_of("abcdef"), std::string::npos);
}

TEST_F(Provenance, OnlyAMatchingResourceGivesARecord) {
  std::string lower = uuid_;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  struct Case {
    std::string name;
    std::optional<Json> resource;  // none: no file
  };
  std::vector<Case> cases = {{"missing", std::nullopt}};
  auto add = [&](std::string name, auto change) {
    Json doc = Valid();
    change(doc);
    cases.push_back({std::move(name), doc});
  };
  add("schema 2", [](Json& d) { d["schema_version"] = 2; });
  add("schema as text", [](Json& d) { d["schema_version"] = "1"; });
  add("not verified", [](Json& d) { d["verified"] = false; });
  add("verified missing", [](Json& d) { d.erase("verified"); });
  add("lower-case UUID", [&](Json& d) { d["image_uuids"][kProbe] = {lower}; });
  add("under another name", [](Json& d) {
    d["image_uuids"]["CorvaneHelper"] = d["image_uuids"][kProbe];
    d["image_uuids"].erase(kProbe);
  });
  add("another member a text", [](Json& d) { d["image_uuids"]["VelbrookCorvane"] = "x"; });
  add("a list member not a text", [](Json& d) { d["image_uuids"]["VelbrookCorvane"] = {1}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(resources() + "/velbrook-native-provenance.json");
    if (c.resource) Resource(base::WriteJson(*c.resource));
    EXPECT_EQ(Captured(), std::nullopt);
  }
  Resource("[1]");
  EXPECT_EQ(Captured(), std::nullopt);
  Resource("{");
  EXPECT_EQ(Captured(), std::nullopt);
}

TEST_F(Provenance, TheRecordCarriesTheWholeResource) {
  Json build = Valid();
  build["commit"] = "4f2a9c1";
  build["signer"] = {{"team", "VLBRK7Q2MZ"}, {"notarized", true}};
  Resource(base::WriteJson(build));
  double before =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto record = Captured();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["schema_version"], 1);
  EXPECT_EQ((*record)["component"], kProbe);
  EXPECT_EQ((*record)["image_uuid"], uuid_);
  EXPECT_EQ(Json::parse(base::WriteJson((*record)["build"])), Json::parse(base::WriteJson(build)));
  EXPECT_TRUE((*record)["pid"].is_number_integer());
  EXPECT_GT((*record)["pid"].get<int64_t>(), 0);
  ASSERT_TRUE((*record)["process_start"].is_number_float());
  // Ticks and the boot time give 10 ms steps, and the boot time whole seconds.
  EXPECT_NEAR((*record)["process_start"].get<double>(), before, 2.0);
}

TEST_F(Provenance, PublishWritesOnlyForAnUnprivilegedUser) {
  Resource(base::WriteJson(Valid()));
  std::string home = root_ + "/home";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNobody), 0);
  const std::string runtime = home + "/.velbrook/dev-runtime";

  // As root: nothing at all.
  Probe("publish", {"HOME=" + home});
  EXPECT_FALSE(fs::exists(home + "/.velbrook"));

  base::Output out = Probe("publish", {"HOME=" + home}, kNobody);
  EXPECT_EQ(out.out + out.err, "");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(runtime)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  auto record = base::ParseJson(*base::ReadFile(files[0].string()));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ((*record)["component"], kProbe);
  EXPECT_EQ(files[0].filename().string(),
            fmt::format("native-{}-{}.json", kProbe, (*record)["pid"].get<int64_t>()));
  struct stat st;
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);

  // A plain file where the folder goes: no file, no error, a normal exit.
  fs::remove_all(runtime);
  std::ofstream(runtime).close();
  ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
  out = Probe("publish", {"HOME=" + home}, kNobody);
  EXPECT_EQ(out.out + out.err, "");
  EXPECT_TRUE(fs::is_regular_file(runtime));
  EXPECT_EQ(fs::file_size(runtime), 0u);
}

TEST(ElfNote, FindNoteStopsAtCutShortEntries) {
  // One 4-byte-padded note: name "GNU\0", type 3, a 5-byte descriptor padded to 8.
  std::string seg;
  auto u32 = [&](uint32_t v) { seg.append(reinterpret_cast<const char*>(&v), 4); };
  u32(4), u32(5), u32(3);
  seg += std::string("GNU\0", 4) + "abcde" + std::string(3, '\0');
  EXPECT_EQ(FindNote(seg, "GNU", 3, 4), std::optional<std::string_view>("abcde"));
  EXPECT_EQ(FindNote(seg, "GNU", 4, 4), std::nullopt);
  EXPECT_EQ(FindNote(seg, "GN", 3, 4), std::nullopt);
  for (size_t cut : {size_t{0}, size_t{11}, size_t{16}, size_t{20}}) {
    EXPECT_EQ(FindNote(std::string_view(seg).substr(0, cut), "GNU", 3, 4), std::nullopt) << cut;
  }
  // In an 8-aligned segment a 5-byte descriptor is padded to the next 8-byte offset.
  std::string wide;
  auto w32 = [&](uint32_t v) { wide.append(reinterpret_cast<const char*>(&v), 4); };
  w32(4), w32(5), w32(1);
  wide += std::string("GNU\0", 4) + "abcde" + std::string(3, '\0');
  w32(4), w32(2), w32(3);
  wide += std::string("GNU\0", 4) + "xy" + std::string(6, '\0');
  EXPECT_EQ(FindNote(wide, "GNU", 3, 8), std::optional<std::string_view>("xy"));
  // A descriptor size that runs past the end.
  std::string huge = seg;
  huge[4] = '\xff', huge[5] = '\xff', huge[6] = '\xff', huge[7] = '\xff';
  EXPECT_EQ(FindNote(huge, "GNU", 3, 4), std::nullopt);
}

}  // namespace
}  // namespace mesh
