// The service manager tests' fixture: test bundles (caller program, job program and
// description), a velbrook-servicemgr process and the commands that talk to it. Runs as
// root only (bundles must be root-owned); a case is skipped otherwise.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/net.h"
#include "base/process.h"
#include "mesh/servicemgr/protocol.h"
#include "mesh/shared/tests/namespace_sandbox.h"
#include "mesh/shared/xpc/xpc.h"

namespace mesh::servicemgr::testing {

inline constexpr const char* kJobLabel = "velbrook.test.job";
inline constexpr const char* kJobPlist = "velbrook.test.job.plist";
inline constexpr uid_t kNobody = 65534;

struct BundleSpec {
  bool description = true;
  std::string under = {};  // a folder between the test root and the bundle
  std::string program = "Contents/MacOS/job";
  std::vector<std::string> services = {kJobLabel};
  std::string raw_description = {};  // instead of the generated property list
  bool linger = false;               // the stub job outlives SIGTERM until SIGKILL
  std::string label = kJobLabel;
  std::string plist_name = kJobPlist;
  std::string job_bin = STUB_JOB_BIN;
  std::string job_name = "job";  // in Contents/MacOS
};

inline std::string PropertyList(const BundleSpec& s) {
  std::string services;
  for (const auto& name : s.services) services += "<key>" + name + "</key><true/>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>Label</key><string>" +
         s.label + "</string>\n\t<key>BundleProgram</key><string>" + s.program +
         "</string>\n\t<key>MachServices</key><dict>" + services + "</dict>\n</dict>\n</plist>\n";
}

struct DaemonDirs {
  std::string registry = kDefaultRegistry;
  std::string socket = kDefaultSocket;
  std::string service_dir = kDefaultServiceDir;

  static DaemonDirs Under(const std::string& root) {
    return {root + "/registry", root + "/servicemgr.sock", root + "/run"};
  }
};

class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "registers root-owned bundles: run as root";
    char tmpl[] = "/tmp/servicemgr-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    StopDaemon();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // root_/<name>.app laid out as spec says; every file root-owned, 0755 or 0644.
  std::string MakeBundle(const std::string& name, const BundleSpec& spec) {
    namespace fs = std::filesystem;
    std::string parent = spec.under.empty() ? root_ : root_ + "/" + spec.under;
    std::string bundle = parent + "/" + name + ".app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/Resources");
    fs::copy_file(CALLER_BIN, bundle + "/Contents/MacOS/caller");
    fs::copy_file(spec.job_bin, bundle + "/Contents/MacOS/" + spec.job_name);
    if (spec.linger) std::ofstream(bundle + "/Contents/Resources/linger").close();
    if (spec.description) {
      fs::create_directories(bundle + "/Contents/Library/LaunchDaemons");
      std::string path = bundle + "/Contents/Library/LaunchDaemons/" + spec.plist_name;
      std::ofstream(path) << (spec.raw_description.empty() ? PropertyList(spec)
                                                           : spec.raw_description);
      ::chmod(path.c_str(), 0644);
    }
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_directory() && !e.is_symlink()) ::chmod(e.path().c_str(), 0755);
    }
    return bundle;
  }

  void StartDaemon(std::vector<std::string> extra = {}) {
    base::Command cmd;
    cmd.program = SERVICEMGR_BIN;
    cmd.args = {"--registry", dirs_.registry,  "--socket",
                dirs_.socket, "--service-dir", dirs_.service_dir};
    cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
    int fd =
        ::open((root_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    cmd.err = base::Stdio::kFd;
    cmd.err_fd = fd;
    auto p = base::Process::Start(cmd);
    ::close(fd);
    ASSERT_TRUE(p.ok()) << p.error();
    daemon_ = std::move(*p);
    for (;;) {
      auto c = base::DialUnix(base::Context::Background(), dirs_.socket, std::chrono::seconds(1));
      if (c.ok()) return;
      auto ended = daemon_->TryWait();
      ASSERT_TRUE(ended.ok() && !*ended) << "daemon ended: " << DaemonLog();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void StopDaemon() {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    auto st = daemon_->Wait(base::Context::Background());
    EXPECT_TRUE(st.ok() && st->success()) << DaemonLog();
    daemon_.reset();
  }

  std::vector<std::string> ClientEnv() const {
    return {std::string(kSocketVariable) + "=" + dirs_.socket};
  }

  // The caller program of bundle, as root or as uid.
  base::Json Caller(const std::string& bundle, const std::string& op, const std::string& name,
                    int uid = -1) {
    base::Command cmd;
    cmd.program = bundle + "/Contents/MacOS/caller";
    if (uid >= 0) cmd.args = {"-uid", std::to_string(uid)};
    cmd.args.push_back(op);
    cmd.args.push_back(name);
    cmd.env = ClientEnv();
    auto out = base::Run(base::Context::Background(), cmd);
    EXPECT_TRUE(out.ok() && out->status.success())
        << op << ": " << (out.ok() ? out->err : out.error().message());
    if (!out.ok()) return nullptr;
    auto doc = base::ParseJson(out->out);
    EXPECT_TRUE(doc.ok()) << out->out;
    return doc.ok() ? *doc : base::Json();
  }
  static base::Json Status(const char* name) { return {{"status", name}}; }

  base::Output Launchctl(std::vector<std::string> args,
                         const std::string& program = LAUNCHCTL_BIN) {
    base::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.env = ClientEnv();
    auto out = base::Run(base::Context::Background(), cmd);
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? *out : base::Output{};
  }

  std::string DaemonLog() {
    auto text = base::ReadFile(root_ + "/daemon.log");
    return text.ok() ? *text : "";
  }

  // Connects to a service socket and reads one line; "" when the connection ends first.
  static std::string ReadLineFrom(const std::string& socket) {
    auto c = base::DialUnix(base::Context::Background(), socket, std::chrono::seconds(10));
    if (!c.ok()) return "dial: " + c.error().message();
    (*c)->SetDeadline(base::Clock::now() + std::chrono::seconds(30));
    std::string buffered, line;
    if (base::Error e = xpc::ReadLine(**c, buffered, line)) return "";
    return line;
  }

  // Registers once the removed job's process has gone (while it stops, the
  // registration is the pending one); false when it does not go within 15 s.
  bool RegisterOnceGone(const std::string& bundle, const std::string& plist = kJobPlist) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      auto reply = Caller(bundle, "register", plist);
      if (reply == base::Json::object()) return true;
      if (reply["error"]["code"] != kRegistrationPending ||
          std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << reply;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::string root_;
  DaemonDirs dirs_;
  std::unique_ptr<base::Process> daemon_;
};

// The fixture of cases that run the helper as root at the fixed paths inside the namespace
// sandbox: set up only in the inner run (the outer run only starts it), skipped when not
// root. Each case begins with `if (!sandbox::InNamespace()) return;`.
class SandboxedDaemonFixture : public DaemonFixture {
 protected:
  void SetUp() override {
    if (!sandbox::Inside()) {
      if (::geteuid() != 0) GTEST_SKIP() << "runs the helper as root in a namespace: run as root";
      return;
    }
    DaemonFixture::SetUp();
  }
};

}  // namespace mesh::servicemgr::testing
