// Test harness for the remote side of a root: a started engine with one root "r" in a
// temporary folder (no listener, no dialing, no watcher), and peers whose sessions run
// over real loopback sockets, so the test reads what the root sends from the far end.
//
// Root methods run on the root's actor through onActor; the harness itself belongs to
// the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/local.h"
#include "sync/internal/engine/tests/sessions.h"
#include "sync/internal/engine/tests/testutil.h"
#include "sync/internal/hash/hash.h"
#include "sync/internal/transport/frame.h"

namespace velbrook::engine::remotetest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The other device's ends of one session.
struct FarEnd {
  std::unique_ptr<transport::Conn> hot;
  std::unique_ptr<transport::Conn> bulk;

  // The next frame of kind on the lane, skipping frames of other kinds; none when
  // nothing comes within timeout. Frames are written before the root's closure
  // returns, so a short timeout suffices to see that none was sent.
  static std::optional<std::string> next(transport::Conn& lane, transport::Kind kind,
                                         base::Duration timeout) {
    for (;;) {
      lane.socket().SetReadDeadline(base::Clock::now() + timeout);
      auto f = lane.Recv();
      lane.socket().SetReadDeadline(std::nullopt);
      if (!f.ok()) return std::nullopt;
      if (f->kind == kind) return std::move(f->payload);
    }
  }

  // The next frame of kind decoded as M; none when it does not come or decode.
  template <typename M>
  static std::optional<M> nextOf(transport::Conn& lane, transport::Kind kind,
                                 base::Duration timeout) {
    auto payload = next(lane, kind, timeout);
    if (!payload) return std::nullopt;
    M m;
    if (!m.ParseFromString(*payload)) return std::nullopt;
    return m;
  }

  std::optional<wire::Ack> ack(base::Duration timeout = 5s) {
    return nextOf<wire::Ack>(*hot, transport::Kind::kAck, timeout);
  }
  // True when no Ack is waiting on the hot lane.
  bool noAck() { return !ack(100ms).has_value(); }

  std::optional<wire::ContentRequest> contentRequest(base::Duration timeout = 5s) {
    return nextOf<wire::ContentRequest>(*bulk, transport::Kind::kContentRequest, timeout);
  }
};

class Device {
 public:
  // role: "hub" or "zuri". tweak may change the configuration before New. Unless told
  // not to, waits for the initial scan.
  explicit Device(std::string role, std::function<void(Config&)> tweak = nullptr,
                  bool awaitScan = true) {
    dir_ = MakeTempDir("remote-test");
    fs::create_directories(dir_ / "tree");
    Config c;
    c.DeviceID = "self";
    c.SyncGroup = "g";
    c.Role = std::move(role);
    c.PairSecret = "secret";
    c.StateDir = (dir_ / "state").string();
    c.NoWatch = true;
    c.Trace = true;
    c.Roots = {{"r", (dir_ / "tree").string(), {}, {}}};
    c.Logger = base::Logger([this](std::string_view l) {
      std::lock_guard lock(mu_);
      log_ += l;
    });
    if (tweak) tweak(c);
    auto e = Engine::New(c);
    EXPECT_TRUE(e.ok()) << e.error();
    e_ = std::move(*e);
    EXPECT_FALSE(e_->Start(base::Context::Background()));
    r_ = e_->rootByID("r");
    // The initial scan of the empty tree ends before the test writes anything.
    if (awaitScan) awaitInitialScan();
  }
  void awaitInitialScan() {
    for (int i = 0; i < 1000 && log().find("initial scan complete") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() {
    for (auto& p : peers_) p->close();
    peers_.clear();
    e_->Stop();
    e_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Engine& engine() { return *e_; }
  root& r() { return *r_; }
  index::DB& db() { return e_->db(); }
  fs::path tree() const { return dir_ / "tree"; }
  fs::path dir() const { return dir_; }

  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // A peer over a fresh loopback session. adopt registers it with the engine (and
  // starts its session tasks), so that it is among the engine's peers.
  std::shared_ptr<peer> connect(const std::string& device, const std::string& role, FarEnd* far,
                                bool adopt = false) {
    SessionEnds s = MakeSession(device, role);
    far->hot = std::move(s.hot);
    far->bulk = std::move(s.bulk);
    std::shared_ptr<peer> p = adopt ? e_->adoptSession(std::move(s.session))
                                    : peer::newPeer(e_.get(), std::move(s.session));
    peers_.push_back(p);
    return p;
  }

  // Runs f on the root's actor and returns its result.
  template <typename F>
  auto onActor(F f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      r_->call([&] { f(); });
    } else {
      std::optional<R> out;
      r_->call([&] { out.emplace(f()); });
      return std::move(*out);
    }
  }

  void write(const std::string& rel, const std::string& content) { Write(tree() / rel, content); }
  // The file's content, or none when it is missing.
  std::optional<std::string> read(const std::string& rel) { return ReadIfPresent(tree() / rel); }
  bool exists(const std::string& rel) {
    struct stat st;
    return ::lstat((tree() / rel).c_str(), &st) == 0;
  }

  // Indexes the file on disk with the given ancestor, as if both sides had agreed on
  // ancestor and the file had been edited here since (or not, when they match).
  index::Entry indexFile(const std::string& rel, const std::string& ancestor) {
    struct stat st;
    EXPECT_EQ(::lstat((tree() / rel).c_str(), &st), 0) << rel;
    index::Entry e;
    e.Root = "r";
    e.Path = rel;
    e.Kind = index::Kind::kFile;
    e.Executable = execState(st);
    e.Size = st.st_size;
    e.MtimeNS = mtimeNS(st);
    e.Hash = hash::Sum(*read(rel));
    e.Ancestor = ancestor;
    e.Placement = index::kPlacementPresent;
    onActor([&] { EXPECT_FALSE(db().PutEntry(&e)); });
    return e;
  }
  index::Entry indexDir(const std::string& rel) {
    fs::create_directories(tree() / rel);
    struct stat st;
    EXPECT_EQ(::lstat((tree() / rel).c_str(), &st), 0);
    index::Entry e;
    e.Root = "r";
    e.Path = rel;
    e.Kind = index::Kind::kDir;
    e.MtimeNS = mtimeNS(st);
    e.Placement = index::kPlacementPresent;
    onActor([&] { EXPECT_FALSE(db().PutEntry(&e)); });
    return e;
  }
  std::optional<index::Entry> entry(const std::string& rel) {
    return onActor([&] {
      auto got = db().GetEntry("r", rel);
      return got.ok() ? *got : std::nullopt;
    });
  }
  std::optional<index::Conflict> openConflict(const std::string& rel) {
    return onActor([&] {
      auto got = db().OpenConflictFor("r", rel);
      return got.ok() ? *got : std::nullopt;
    });
  }
  std::vector<index::Record> journal() {
    return onActor([&] {
      auto got = db().RecordsAfter("r", 0, 100000);
      return got.ok() ? *got : std::vector<index::Record>{};
    });
  }
  uint64_t appliedPeerSeq(const std::string& device) {
    auto got = db().GetPeer(device, "r");
    return got.ok() ? got->AppliedPeerSeq : 0;
  }
  bool traced(const std::string& rel, std::string_view text) {
    for (const std::string& line : e_->traceLines(rel)) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  fs::path dir_;
  std::mutex mu_;
  std::string log_;
  std::unique_ptr<Engine> e_;
  std::shared_ptr<root> r_;
  std::vector<std::shared_ptr<peer>> peers_;
};

// A change of root "r" carrying content inline (uncompressed).
inline wire::Change fileChange(uint64_t seq, const std::string& path, const std::string& content,
                               const std::string& base) {
  wire::Change ch;
  ch.set_root_id("r");
  ch.set_seq(seq);
  ch.set_op(wire::PUT);
  ch.set_path(path);
  ch.set_kind(wire::FILE);
  ch.set_size(static_cast<int64_t>(content.size()));
  ch.set_hash(hash::Sum(content));
  ch.set_ancestor(base);
  ch.set_inline_content(content);
  ch.set_origin("local");
  return ch;
}

}  // namespace velbrook::engine::remotetest
