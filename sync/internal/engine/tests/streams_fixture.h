// Engines joined by live loopback sessions for the remote-command and forward tests.
//
// A Link adopts one session on each engine; the test holds the far ends of both
// sockets and relays the command and forward frames each engine sends to the other
// engine's peer handlers, as the peer's hot-lane reader does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/transport/frame.h"

namespace velbrook::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls pred until it holds; false after limit (a guard against hangs, not a timing test).
inline bool Eventually(const std::function<bool()>& pred, base::Duration limit = 20s) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

inline std::pair<std::unique_ptr<base::Conn>, std::unique_ptr<base::Conn>> LoopbackPair() {
  auto l = base::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  auto a = base::DialTCP(base::Context::Background(), (*l)->address(), 5s);
  EXPECT_TRUE(a.ok());
  auto b = (*l)->Accept();
  EXPECT_TRUE(b.ok());
  return {std::move(*a), std::move(*b)};
}

// One end of a session: the engine's Session and the test's ends of its two lanes.
struct SessionEnds {
  transport::Session session;
  std::unique_ptr<transport::Conn> hot;
  std::unique_ptr<transport::Conn> bulk;
};

inline SessionEnds MakeSession(const std::string& device, const std::string& role) {
  SessionEnds s;
  auto [h1, h2] = LoopbackPair();
  auto [b1, b2] = LoopbackPair();
  s.session.hot = std::make_unique<transport::Conn>(std::move(h1));
  s.session.bulk = std::make_unique<transport::Conn>(std::move(b1));
  s.session.peer = {device, role, std::string(32, '0')};
  s.session.key = std::string(32, 'k');
  s.hot = std::make_unique<transport::Conn>(std::move(h2));
  s.bulk = std::make_unique<transport::Conn>(std::move(b2));
  return s;
}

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

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vb-streams-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
  }
  void TearDown() override {
    links_.clear();
    for (auto& e : engines_) e->Stop();
    engines_.clear();
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }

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
        base::LogLevel::kDebug);
    return c;
  }

  Engine& StartEngine(const Config& c) {
    auto e = Engine::New(c);
    EXPECT_TRUE(e.ok()) << e.error();
    EXPECT_FALSE((*e)->Start(base::Context::Background()));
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

  // A shell script at dir/name that appends its name and arguments to log, then prints
  // "ran <name>".
  void Stub(const fs::path& dir, const std::string& name, const fs::path& log) {
    fs::create_directories(dir);
    fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> '" << log.string()
                     << "'\necho ran " << name << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::string oldPath_;
  std::mutex mu_;
  std::string log_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::unique_ptr<Engine>> engines_;
};

}  // namespace velbrook::engine
