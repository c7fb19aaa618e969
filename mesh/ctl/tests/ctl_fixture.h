// The fixture of corvane-ctl's tests: each case runs inside the mesh tests' namespace
// sandbox (so the helper's fixed socket path is the case's own) with a temporary folder
// and the built program copied into a root-owned bundle there, as the helper admits only
// such clients. Run as root; a case body starts with "if (!sandbox::InNamespace()) return;".
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "mesh/shared/tests/namespace_sandbox.h"

namespace mesh::ctl::testing {

struct CtlRun {
  std::string out, err;
  int code = -1;
};

class CtlFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: admission and a mount namespace";
    if (!sandbox::Inside()) return;
    char tmpl[] = "/tmp/mesh-ctl-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
    std::string macos = root_ + "/CorvaneCtl.app/Contents/MacOS";
    std::filesystem::create_directories(macos);
    ctl_ = macos + "/corvane-ctl";
    std::filesystem::copy_file(CTL_BIN, ctl_);
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  CtlRun Ctl(std::vector<std::string> args) {
    base::Command cmd;
    cmd.program = ctl_;
    cmd.args = std::move(args);
    auto r = base::Run(base::Context::Background(), cmd);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return {};
    return {r->out, r->err, r->status.code};
  }

  std::string root_, ctl_;
};

}  // namespace mesh::ctl::testing
