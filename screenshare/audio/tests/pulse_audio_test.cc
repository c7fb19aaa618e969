#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "screenshare/audio/app_context.h"
#include "screenshare/keystore/keystore.h"

namespace velbrook::audio {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A PulseAudio server of the test's own: its runtime folder, a native-protocol socket
// and two null sinks; this process and pactl reach it through PULSE_SERVER.
class PrivatePulse {
 public:
  PrivatePulse() {
    char tmpl[] = "/tmp/velbrook-pulse-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string socket = dir_ + "/native";
    base::Command cmd;
    cmd.program = "pulseaudio";
    cmd.args = {"-n",
                "--daemonize=no",
                "--exit-idle-time=-1",
                "--disable-shm=yes",
                "--log-target=stderr",
                "-L",
                "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                "-L",
                "module-null-sink sink_name=alpha sink_properties=device.description=Alpha"};
    cmd.env = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "PULSE_RUNTIME_PATH=" + dir_,
               "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    cmd.err = base::Stdio::kNull;
    auto p = base::Process::Start(cmd);
    if (!p.ok()) return;
    process_ = std::move(p).value();
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    for (int i = 0; i < 200 && !ok_; i++) {
      ok_ = Pactl({"info"}).has_value();
      if (!ok_) std::this_thread::sleep_for(50ms);
    }
  }
  ~PrivatePulse() {
    unsetenv("PULSE_SERVER");
    if (process_) {
      (void)process_->Signal(SIGTERM);
      (void)process_->Wait(base::Context::Background());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }

  // pactl's output, or none when it failed.
  static std::optional<std::string> Pactl(std::vector<std::string> args) {
    base::Command cmd;
    cmd.program = "pactl";
    cmd.args = std::move(args);
    auto out = base::Run(base::Context::Background(), cmd);
    if (!out.ok() || out->status.code != 0) return std::nullopt;
    return out->out;
  }
  // The second column of `pactl list short <what>`.
  static Strings Names(const std::string& what) {
    Strings names;
    std::istringstream in(Pactl({"list", "short", what}).value_or(""));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string index, name;
      fields >> index >> name;
      names.push_back(name);
    }
    return names;
  }

 private:
  std::string dir_;
  std::unique_ptr<base::Process> process_;
  bool ok_ = false;
};

Strings Ids(const std::vector<AudioDevice>& list) {
  Strings ids;
  for (const auto& d : list) ids.push_back(d.id);
  return ids;
}

TEST(PulseAudio, DeviceListsFollowTheServerAndAnUnloadedSelectionMoves) {
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.ok());
  auto beta_module = PrivatePulse::Pactl({"load-module", "module-null-sink", "sink_name=beta",
                                          "sink_properties=device.description=Beta"});
  ASSERT_TRUE(beta_module.has_value());

  auto manager = OpenPulseAudioManager();
  ASSERT_TRUE(manager.ok()) << manager.error();
  base::MainLoop loop;
  keystore::MemoryItemStore items;
  settings::PreferencesStore store{loop, items, settings::kPreferencesKey, settings::Preferences{},
                                   [](std::string_view) {}};
  Strings printed;
  AppContext::Options options;
  options.print = [&](std::string_view l) { printed.emplace_back(l); };
  auto ctx = AppContext::Make(loop, store, *manager, options);
  loop.RunUntilIdle();

  EXPECT_EQ(Ids(ctx->outputDevices()), PrivatePulse::Names("sinks"));
  EXPECT_EQ(Ids(ctx->inputDevices()), PrivatePulse::Names("sources"));
  EXPECT_EQ(ctx->outputDevice().id, "alpha");
  EXPECT_EQ(ctx->outputDevice().description, "Alpha");
  EXPECT_EQ(ctx->inputDevice().id, "alpha.monitor");

  // Selecting a device makes it the server's default.
  AudioDevice beta;
  for (const auto& d : ctx->outputDevices())
    if (d.id == "beta") beta = d;
  ctx->setOutputDevice(beta);
  EXPECT_NE(PrivatePulse::Pactl({"get-default-sink"}).value_or("").find("beta"), std::string::npos);
  printed.clear();

  // Unloading it moves the selection to the server's new default.
  std::string module = *beta_module;
  while (!module.empty() && module.back() == '\n') module.pop_back();
  ASSERT_TRUE(PrivatePulse::Pactl({"unload-module", module}).has_value());
  for (int i = 0; i < 500 && ctx->outputDevice().id != "alpha"; i++) {
    std::this_thread::sleep_for(10ms);
    loop.RunUntilIdle();
  }
  EXPECT_EQ(ctx->outputDevice().id, "alpha");
  EXPECT_EQ(Ids(ctx->outputDevices()), Strings{"alpha"});
  // The server may also move its default source between the two sinks' monitors (an
  // input change the context follows and prints); the output moves once.
  Strings outputs;
  for (const std::string& line : printed) {
    if (line.starts_with("didSet outputDevice")) outputs.push_back(line);
  }
  EXPECT_EQ(outputs, Strings{"didSet outputDevice: Alpha"});
  ctx.reset();
}

}  // namespace
}  // namespace velbrook::audio
