// The status window on a private X server: mapped once, then hidden.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/fs.h"
#include "base/process.h"
#include "screenshare/testing/companion_process.h"

namespace velbrook::screenshare {
namespace {

// An X server of this test alone; its display number comes back on its standard output.
class PrivateXServer {
 public:
  PrivateXServer() {
    base::Command cmd;
    cmd.program = "Xvfb";
    cmd.args = {"-displayfd", "1", "-nolisten", "tcp"};
    cmd.out = base::Stdio::kPipe;
    cmd.err = base::Stdio::kNull;
    auto p = base::Process::Start(cmd);
    if (!p.ok()) return;
    process_ = std::move(*p);
    std::string number;
    char ch;
    while (::read(process_->stdout_fd(), &ch, 1) == 1 && ch != '\n') number += ch;
    if (!number.empty()) display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (process_) {
      (void)process_->Signal(SIGTERM);
      (void)process_->Wait(base::Context::Background());
    }
  }
  const std::string& display() const { return display_; }

  // xwininfo's report with these arguments on this display.
  std::string Info(std::vector<std::string> args) const {
    base::Command cmd;
    cmd.program = "xwininfo";
    cmd.args = std::move(args);
    cmd.env = {"DISPLAY=" + display_};
    auto out = base::Run(base::Context::Background(), cmd);
    return out.ok() ? out->out : "";
  }

 private:
  std::unique_ptr<base::Process> process_;
  std::string display_;
};

TEST(StatusWindowTest, IsShownOnceAndThenHidden) {
  PrivateXServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  testing::TempDir tmp;
  const std::string log = tmp / "c.log";
  auto p = testing::CompanionProcess::Start(
      {"--velbrook-log-path", log, "--velbrook-ipc-port", "0", "--velbrook-ipc-secret", "k"},
      tmp.path(), {"DISPLAY=" + x.display()});
  ASSERT_TRUE(p);
  // A line of the tree: "     0x200001 "Velbrook Screen Share Companion": (...) 320x..."
  std::string tree, id;
  ASSERT_TRUE(testing::Eventually([&] {
    tree = x.Info({"-root", "-tree"});
    size_t at = tree.find(" \"Velbrook Screen Share Companion\"");
    if (at == std::string::npos) return false;
    size_t start = tree.rfind("0x", at);
    id = tree.substr(start, at - start);
    return true;
  })) << tree;
  std::string info;
  EXPECT_TRUE(testing::Eventually([&] {
    info = x.Info({"-id", id});
    return info.find("Map State: IsUnMapped") != std::string::npos;
  })) << info;
  EXPECT_NE(info.find("Width: 320"), std::string::npos) << info;
  // The window does not hold up the server.
  EXPECT_TRUE(testing::Eventually(
      [&] { return testing::ListeningPort(base::ReadFile(log).value_or("")) != 0; }));
  EXPECT_EQ(p->parent_err(), "");
  p->Stop(SIGTERM);
}

}  // namespace
}  // namespace velbrook::screenshare
