// The namespace sandbox of the mesh tests that run programs as root at their fixed
// paths: a case runs again inside a mount and pid namespace of its own with tmpfs on
// /run, /var/lib and /var/log, so the fixed paths are real, pkill and pgrep see only the
// case's processes, and every process the case started ends with it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"

namespace mesh::sandbox {

// Set in the inner run.
inline constexpr const char* kInside = "VELBROOK_MESH_TEST_NAMESPACE";

inline bool Inside() { return std::getenv(kInside) != nullptr; }

// Runs the current case again inside a fresh namespace and reports its outcome; true only
// in that inner run, which does the work. The fixture skips when not root.
inline bool InNamespace() {
  if (Inside()) return true;
  if (::geteuid() != 0) {
    ADD_FAILURE() << "unreachable";  // the fixture skips first
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  base::Command cmd;
  cmd.program = "/usr/bin/unshare";
  cmd.args = {"--mount",
              "--pid",
              "--fork",
              "--mount-proc",
              "/bin/sh",
              "-c",
              "mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /var/lib && "
              "mount -t tmpfs tmpfs /var/log && exec \"$0\" --gtest_filter=\"$1\"",
              std::string(self, n > 0 ? static_cast<size_t>(n) : 0),
              filter};
  cmd.env = {std::string(kInside) + "=1"};
  auto out = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(out.ok()) << out.error();
  if (out.ok()) {
    EXPECT_TRUE(out->status.success()) << out->out << out->err;
  }
  return false;
}

}  // namespace mesh::sandbox
