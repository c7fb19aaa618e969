// Shared pieces of the menu-bar tests: temporary folders and files.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mainloop.h"
#include "base/net.h"
#include "base/task.h"
#include "base/testing/scoped_env.h"
#include "base/testing/tempdir.h"
#include "mesh/menubar/folders.h"
#include "tunneld/http/http.h"

namespace mesh::menubar::testing {

using base::testing::ScopedEnv;
using base::testing::TempDir;

// A reply of the mock server.
inline velbrook::http::Response Reply(int status, std::string body) {
  velbrook::http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The product tool's stand-in: it logs its arguments to calls and acts after the files
// beside it (token, token-exit, services, login-release).
inline constexpr const char* kStubCLI = R"sh(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/calls"
case "$1" in
auth) cat "$d/token" 2>/dev/null; exit "$(cat "$d/token-exit" 2>/dev/null || echo 0)" ;;
services) echo $$ > "$d/pid"; exec sh "$d/services" "$2" ;;
login) while [ ! -f "$d/login-release" ]; do sleep 0.05; done; echo done > "$d/login-done" ;;
esac
)sh";

// A login shell that counts its runs, prints the profile line of the test (if any) and
// searches bin/ beside it.
inline constexpr const char* kTestShell = R"(#!/bin/sh
d=$(dirname "$0")
echo "$*" >> "$d/shell-calls"
[ -f "$d/profile-line" ] && cat "$d/profile-line"
PATH="$d/bin:/usr/bin:/bin"
eval "$2"
)";

// Writes content to path (making its folder) with mode.
inline void WriteText(const std::string& path, const std::string& content, unsigned mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Folders of a test user inside dir: home, temp and Application Support.
inline Folders TestFolders(const TempDir& dir) {
  Folders f{dir / "home", dir / "tmp", dir / "home/.local/share"};
  std::filesystem::create_directories(f.home);
  std::filesystem::create_directories(f.temp);
  return f;
}

// Runs task on loop until it ends; its result.
template <typename T>
T RunTask(base::MainLoop& loop, base::Task<T> task) {
  std::optional<T> out;
  auto wrap = [](base::MainLoop* loop, base::Task<T> t, std::optional<T>* out) -> base::Task<> {
    out->emplace(co_await std::move(t));
    loop->Quit();
  };
  base::Spawn(loop, wrap(&loop, std::move(task), &out));
  loop.Run();
  return std::move(*out);
}

// A loopback HTTP server that records every request and answers with handler.
class MockServer {
 public:
  explicit MockServer(velbrook::http::Handler handler) : handler_(std::move(handler)) {
    listener_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    const std::string& a = listener_->address();
    port_ = std::stoi(a.substr(a.rfind(':') + 1));
    thread_ = std::thread([this] {
      velbrook::http::Serve(velbrook::http::Accepting(*listener_),
                            [this](const velbrook::http::Request& r) {
                              {
                                std::lock_guard lock(mu_);
                                requests_.push_back(r);
                              }
                              return handler_(r);
                            });
    });
  }
  ~MockServer() {
    listener_->Close();
    thread_.join();
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<velbrook::http::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  velbrook::http::Handler handler_;
  std::unique_ptr<base::Listener> listener_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<velbrook::http::Request> requests_;
};

}  // namespace mesh::menubar::testing
