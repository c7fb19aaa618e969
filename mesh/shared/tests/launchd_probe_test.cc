// The launchd probe: the judgement over print output, and runs against stub programs.
#include "mesh/shared/launchd_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace mesh::HelperLaunchdProbe {
namespace {

namespace fs = std::filesystem;

const std::string kBroken = "\tjob state = spawn failed\n\tlast exit code = 78: EX_CONFIG\n";

TEST(LaunchdProbe, Judgement) {
  struct Case {
    std::string name;
    std::string output;
    bool broken;
  };
  const std::vector<Case> cases = {
      {"both failure lines", "job state = spawn failed\nlast exit code = 78: EX_CONFIG\n", true},
      {"all three lines",
       "state = running\njob state = spawn failed\nlast exit code = 78: EX_CONFIG\n", false},
      {"only spawn failed", "job state = spawn failed\nlast exit code = 1\n", false},
      {"only EX_CONFIG", "state = not running\nlast exit code = 78: EX_CONFIG\n", false},
      {"tab indented inside a job block",
       "system/velbrook.corvane.helper = {\n\tstate = not running\n" + kBroken + "}\n", true},
      {"trailing blanks after EX_CONFIG, no final line feed",
       "job state = spawn failed\n\tlast exit code = 78: EX_CONFIG  \t", true},
      {"further text after EX_CONFIG",
       "job state = spawn failed\nlast exit code = 78: EX_CONFIG (again)\n", false},
      {"running as part of a longer line", "\tsubstate = running\nstate = running now\n" + kBroken,
       true},
      {"a carriage return is not trimmed",
       "job state = spawn failed\r\nlast exit code = 78: EX_CONFIG\r\n", false},
      {"case matters", "Job State = spawn failed\nlast exit code = 78: EX_CONFIG\n", false},
      {"empty lines between", "\n\n  \njob state = spawn failed\n\n\n" + kBroken, true},
      {"empty output", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistrationBroken(std::string_view(c.output)), c.broken) << c.name;
  }
}

class LaunchdProbeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/launchd-probe-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A stub launchctl: a shell script whose arguments must be the probe's.
  std::string Stub(const std::string& body) {
    std::string path = dir_ + "/velbrook-launchctl";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "[ \"$#\" = 2 ] && [ \"$1\" = print ] && "
                           "[ \"$2\" = system/velbrook.corvane.helper ] || exit 64\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string dir_;
};

TEST_F(LaunchdProbeRun, ExitStatusAndOutput) {
  struct Case {
    std::string name;
    std::string body;
    bool broken;
  };
  const std::vector<Case> cases = {
      {"broken job", "printf '" + kBroken + "'", true},
      {"non-zero exit whatever it printed", "printf '" + kBroken + "'; exit 3", false},
      {"killed by a signal", "printf '" + kBroken + "'; kill -9 $$", false},
      {"the lines on stderr only", "printf '" + kBroken + "' >&2", false},
      {"invalid UTF-8 counts as empty", "printf '\\377" + kBroken + "'", false},
      {"1 MiB before the lines is read whole",
       "head -c 1048576 /dev/zero | tr '\\0' x; printf '\\n" + kBroken + "'", true},
      {"empty output", "exit 0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeLaunchctl(Stub(c.body)), c.broken) << c.name;
  }
}

TEST_F(LaunchdProbeRun, MissingOrUnrunnableProgram) {
  EXPECT_FALSE(ProbeLaunchctl(dir_ + "/absent"));
  std::string path = Stub("printf '" + kBroken + "'");
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(ProbeLaunchctl(path));
  // Beside this test binary there is no velbrook-launchctl.
  EXPECT_FALSE(RegistrationBroken());
}

}  // namespace
}  // namespace mesh::HelperLaunchdProbe
