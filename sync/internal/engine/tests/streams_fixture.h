// Engines joined by live loopback sessions for the remote-command and forward tests and
// their benchmark.
//
// A Link adopts one session on each engine; the test holds the far ends of both
// sockets and relays the command and forward frames each engine sends to the other
// engine's peer handlers, as the peer's hot-lane reader does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/tests/sessions.h"
#include "sync/internal/engine/tests/testutil.h"
#include "sync/internal/transport/frame.h"

namespace velbrook::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Hands one frame of kind to p's handlers; false for other kinds.
inline bool Dispatch(peer& p, const transport::Received& f) {
  switch (f.kind) {
    case transport::Kind::kExecRequest: {
      wire::ExecRequest m;
      if (m.ParseFromString(f.payload)) p.onExecRequest(m);
      return true;
    }
    case transport::Kind::kExecData: {
      wire::ExecData m;
      if (m.ParseFromString(f.payload)) p.onExecData(m);
      return true;
    }
    case transport::Kind::kPeerInfo: {
      wire::PeerInfo m;
      if (m.ParseFromString(f.payload)) p.replaceInfo(m);
      return true;
    }
    case transport::Kind::kForwardOpen: {
      wire::ForwardOpen m;
      if (m.ParseFromString(f.payload)) p.onForwardOpen(m);
      return true;
    }
    case transport::Kind::kForwardData: {
      wire::ForwardData m;
      if (m.ParseFromString(f.payload)) p.onForwardData(m);
      return true;
    }
    default:
      return false;
  }
}

class Link {
 public:
  // pa is a's record of b, pb is b's record of a.
  Link(Engine& a, const std::string& aRole, Engine& b, const std::string& bRole) {
    SessionEnds sa = MakeSession(b.cfg().DeviceID, bRole);
    SessionEnds sb = MakeSession(a.cfg().DeviceID, aRole);
    ta_ = std::move(sa.hot);
    tab_ = std::move(sa.bulk);
    tb_ = std::move(sb.hot);
    tbb_ = std::move(sb.bulk);
    pa = a.adoptSession(std::move(sa.session));
    pb = b.adoptSession(std::move(sb.session));
    relays_.emplace_back([this] { relay(*ta_, pb); });
    relays_.emplace_back([this] { relay(*tb_, pa); });
    // Each side's information, as each session announces it.
    pa->replaceInfo(b.localInfo());
    pb->replaceInfo(a.localInfo());
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    cut();
    for (auto& t : relays_) t.join();
  }

  // The session ends on both sides.
  void cut() {
    for (auto* c : {ta_.get(), tab_.get(), tb_.get(), tbb_.get()}) c->Close();
    for (auto& p : {pa, pb}) {
      p->close();
      p->closeStreams();
    }
  }

  std::shared_ptr<peer> pa, pb;

 private:
  static void relay(transport::Conn& from, const std::shared_ptr<peer>& to) {
    for (;;) {
      auto f = from.Recv();
      if (!f.ok()) return;
      Dispatch(*to, *f);
    }
  }

  std::unique_ptr<transport::Conn> ta_, tab_, tb_, tbb_;
  std::vector<std::thread> relays_;
};

// Engines in a temporary folder and the Links between them, for tests and benchmarks.
// Used from one thread; destruction cuts the links, stops the engines and removes the
// folder.
class Engines {
 public:
  // The engines' log is captured from level on.
  explicit Engines(base::LogLevel level = base::LogLevel::kDebug)
      : dir_(MakeTempDir("vb-streams")), level_(level) {}
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;
  ~Engines() {
    Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const fs::path& dir() const { return dir_; }

  // Cuts every link and stops every engine.
  void Close() {
    links_.clear();
    for (auto& e : engines_) e->Stop();
    engines_.clear();
  }

  // The configuration of device in role: state in the folder, no watcher, log captured.
  Config Base(const std::string& device, const std::string& role) {
    Config c;
    c.DeviceID = device;
    c.SyncGroup = "g";
    c.Role = role;
    c.PairSecret = "secret";
    c.StateDir = (dir_ / ("state-" + device)).string();
    c.NoWatch = true;
    c.Logger = base::Logger(
        [this](std::string_view l) {
          std::lock_guard lock(mu_);
          log_ += l;
        },
        level_);
    return c;
  }

  // A started engine; aborts when it cannot be made or started.
  Engine& StartEngine(const Config& c) {
    auto e = Engine::New(c);
    base::Error err = e.ok() ? (*e)->Start(base::Context::Background()) : e.error();
    if (err) {
      ADD_FAILURE() << "engine " << c.DeviceID << ": " << err;
      std::cerr << "engine " << c.DeviceID << ": " << err << "\n";
      std::abort();
    }
    engines_.push_back(std::move(*e));
    return *engines_.back();
  }

  Link& Connect(Engine& a, const std::string& aRole, Engine& b, const std::string& bRole) {
    links_.push_back(std::make_unique<Link>(a, aRole, b, bRole));
    return *links_.back();
  }

  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  size_t Count(const std::string& needle) {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

 protected:
  fs::path dir_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::unique_ptr<Engine>> engines_;

 private:
  base::LogLevel level_;
  std::mutex mu_;
  std::string log_;
};

class StreamsTest : public ::testing::Test, public Engines {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
  }
  void TearDown() override {
    Close();
    ::setenv("PATH", oldPath_.c_str(), 1);
  }

  // A shell script at dir/name that appends its name and arguments to log, then prints
  // "ran <name>".
  void Stub(const fs::path& dir, const std::string& name, const fs::path& log) {
    fs::create_directories(dir);
    fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> '" << log.string()
                     << "'\necho ran " << name << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }

  std::string oldPath_;
};

}  // namespace velbrook::engine
