// The tray item and the app program on a virtual display and a private session bus: this
// binary runs under `xvfb-run -a dbus-run-session` and reads the item back with gdbus,
// as a tray host would.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "mesh/menubar/shell.h"
#include "mesh/menubar/tests/fake_wm.h"
#include "mesh/menubar/tests/testing.h"
#include "mesh/menubar/tests/tray_reader.h"
#include "mesh/menubar/workspace.h"
#include "mesh/shared/elf_note.h"
#include "mesh/shared/uuid.h"

namespace mesh::menubar {
namespace {

using namespace std::chrono_literals;
using testing::BusNameOf;
using testing::Child;
using testing::Gdbus;
using testing::IdOf;
using testing::ReadText;
using testing::WriteText;

class ShellTest : public ::testing::Test {
 protected:
  std::string Item(const std::string& id) { return "/org/ayatana/NotificationItem/" + id; }
  std::string Property(const std::string& bus, const std::string& path, const std::string& name) {
    return Gdbus({"--dest", bus, "--object-path", path, "--method",
                  "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name});
  }
  testing::TempDir dir_;
};

TEST_F(ShellTest, TheMenuReadsBackAndItsItemsAndOpeningRunOnTheLoop) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs xvfb-run -a dbus-run-session";
  base::Command cmd;
  cmd.program = MENUBAR_TRAY_PROBE;
  cmd.args = {dir_.path()};
  Child probe(cmd);
  ASSERT_TRUE(probe.WaitFor("ready network-workgroup-symbolic"));
  std::string bus = BusNameOf(probe.pid(), Item("velbrook_tray_probe"));
  ASSERT_FALSE(bus.empty());
  const std::string menu = Item("velbrook_tray_probe") + "/Menu";
  std::string layout = Gdbus({"--dest", bus, "--object-path", menu, "--method",
                              "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  EXPECT_NE(layout.find("{'label': <'Alpha'>}"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'type': <'separator'>"), std::string::npos) << layout;
  EXPECT_NE(layout.find("{'enabled': <false>, 'label': <'Beta \u2026'>}"), std::string::npos)
      << layout;
  EXPECT_NE(layout.find("'label': <'More'>}, [<("), std::string::npos) << layout;
  EXPECT_LT(layout.find("'Alpha'"), layout.find("'separator'"));
  EXPECT_LT(layout.find("'separator'"), layout.find("'Beta"));
  EXPECT_LT(layout.find("'More'"), layout.find("'Gamma'"));
  EXPECT_NE(testing::PropertiesOf(layout, "Gamma").find("'shortcut': <[['Control', 'q']]>"),
            std::string::npos)
      << layout;

  for (const char* label : {"Alpha", "Gamma"}) {
    int id = IdOf(layout, label);
    ASSERT_GT(id, 0) << label;
    Gdbus({"--dest", bus, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
           std::to_string(id), "clicked", "<\"\">", "0"});
    EXPECT_TRUE(probe.WaitFor(std::string("clicked ") + label)) << label;
  }
  Gdbus({"--dest", bus, "--object-path", menu, "--method", "com.canonical.dbusmenu.AboutToShow",
         "0"});
  EXPECT_TRUE(probe.WaitFor("opened"));
}

TEST_F(ShellTest, TheAppShowsItsIconWithTheResourceAndTheFallbackWithout) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs xvfb-run -a dbus-run-session";
  for (bool with_icon : {true, false}) {
    const std::string bundle = dir_ / (with_icon ? "with.app" : "without.app");
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    std::filesystem::copy_file(VELBROOK_CORVANE, bundle + "/Contents/MacOS/VelbrookCorvane");
    if (with_icon) {
      std::filesystem::copy_file(LOGO_WHITE, bundle + "/Contents/Resources/logo-white.svg");
    }
    base::Command cmd;
    cmd.program = bundle + "/Contents/MacOS/VelbrookCorvane";
    cmd.env = {"HOME=" + dir_.path()};
    Child app(cmd);
    const std::string item = Item("velbrook_corvane");
    std::string bus = BusNameOf(app.pid(), item);
    ASSERT_FALSE(bus.empty()) << with_icon;
    EXPECT_EQ(Property(bus, item, "IconName"),
              with_icon ? "(<'logo-white'>,)\n" : "(<'network-workgroup-symbolic'>,)\n");
    if (with_icon) {
      EXPECT_EQ(Property(bus, item, "IconThemePath"), "(<'" + bundle + "/Contents/Resources'>,)\n");
    }
  }
}

// The window of this process is activated, the stranger's is not.
TEST_F(ShellTest, ActivationAsksTheWindowManagerForTheAppsWindows) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs xvfb-run -a dbus-run-session";
  FakeWindowManager wm;
  ASSERT_TRUE(wm.ok());
  unsigned long mine = wm.AddClient(getpid());
  wm.AddClient(1);
  auto workspace = NewLinuxWorkspace();
  auto self = workspace->ByPid(getpid());
  ASSERT_NE(self, nullptr);
  workspace->Activate(*self);
  EXPECT_EQ(wm.ActivationRequests(), std::vector<unsigned long>{mine});
}

TEST_F(ShellTest, WithoutADisplayTheAppSaysSoAfterPublishingItsProvenance) {
  const std::string bundle = dir_ / "VelbrookCorvane.app";
  const std::string exe = bundle + "/Contents/MacOS/VelbrookCorvane";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::copy_file(VELBROOK_CORVANE, exe);
  auto id = ReadFileNote(exe, kGnuNoteName, kGnuBuildIdNote);
  ASSERT_TRUE(id.ok() && *id && (*id)->size() == 16);
  WriteText(bundle + "/Contents/Resources/velbrook-native-provenance.json",
            R"({"schema_version":1,"verified":true,"image_uuids":{"VelbrookCorvane":[")" +
                UUIDText(**id) + R"("]}})");
  const std::string home = dir_ / "home";
  std::filesystem::create_directories(home);

  base::Command cmd;
  // Provenance is never published by root: run as nobody there.
  if (::geteuid() == 0) {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    std::filesystem::permissions(home, std::filesystem::perms::all);
    cmd.program = "setpriv";
    cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", exe};
  } else {
    cmd.program = exe;
  }
  cmd.env = {"HOME=" + home, "DISPLAY=", "WAYLAND_DISPLAY="};
  cmd.err = base::Stdio::kPipe;
  auto started = base::Process::Start(cmd);
  ASSERT_TRUE(started.ok()) << started.error();
  pid_t pid = (*started)->pid();
  std::string err;
  char buf[1024];
  ssize_t n;
  while ((n = ::read((*started)->stderr_fd(), buf, sizeof buf)) > 0) err.append(buf, n);
  auto status = (*started)->Wait(base::Context::Background());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 1);
  EXPECT_NE(err.find("VelbrookCorvane: cannot open a display"), std::string::npos) << err;
  std::string record = ReadText(home + "/.velbrook/dev-runtime/native-VelbrookCorvane-" +
                                std::to_string(pid) + ".json");
  EXPECT_NE(record.find("\"component\":\"VelbrookCorvane\""), std::string::npos) << record;
}

}  // namespace
}  // namespace mesh::menubar
