// Scripted sessions against a real engine, for tests that need to see or craft frames.
//
// TestHub runs a real Engine in the hub role on 127.0.0.1 with ports chosen by the
// system and captures its log. TestPeer dials it over the real transport (handshake,
// pair secret, both lanes on real sockets) as a fake edge; the test then sends any
// frame it likes, well-formed or not, and reads the engine's frames with a timeout.
//
//   TempDir dir;
//   Config cfg;
//   cfg.StateDir = dir.path("hub");
//   cfg.Roots = {{"r", dir.mkdir("tree"), {}, {}}};
//   auto hub = TestHub::Start(cfg);                     // Result<unique_ptr<TestHub>>
//   auto edge = TestPeer::Dial(**hub, "edge1");          // Result<unique_ptr<TestPeer>>
//   auto ann = (*edge)->announcement();                 // the hub's RootStates up to Ready
//   (*edge)->send(Kind::kRootState, TestPeer::rootState("r", cfg.Roots[0].Path));
//   (*edge)->send(Kind::kReady, wire::Ping());
//   (*edge)->sync();                                    // the hub's hot reader caught up
//   auto ch = (*edge)->waitFor<wire::Change>(Kind::kChange);
//
// sync() sends a Ping with a negative sent_ns and waits for its Pong. Frames on the hot
// lane are handled in order, so once it returns every frame sent before it has been
// dispatched by the hub's hot reader (work posted to the inbox or a root may still be
// running; wait on the engine for that). Those Pongs never reach the frame queue; Pongs
// of Pings the test sends itself do.
//
// TestHub and TestPeer are used from the test's thread; each TestPeer also runs one
// reader thread per lane, joined by its destructor. Destroy the peers before the hub.
#pragma once

#include <google/protobuf/message_lite.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/actor.h"
#include "base/channel.h"
#include "base/result.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/index/records.h"
#include "sync/internal/transport/frame.h"
#include "sync/internal/transport/session.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::engine::testpeer {

using namespace std::chrono_literals;
using transport::Kind;

inline constexpr base::Duration kWait = 10s;

// A directory made with mkdtemp under the system's temporary folder, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& root() const { return root_; }
  // root()/rel, not created.
  std::string path(std::string_view rel) const;
  // root()/rel as a directory, parents included; returns its path.
  std::string mkdir(std::string_view rel) const;

 private:
  std::string root_;
};

// A configuration with its state in stateDir, no watcher and one root "r" at tree.
Config OneRootConfig(std::string stateDir, std::string tree);

class TestHub {
 public:
  // Starts an engine with cfg. Empty fields are filled: DeviceID "hub", SyncGroup "g",
  // Role "hub", PairSecret "test-secret", ListenHot and ListenBulk "127.0.0.1:0".
  // NoWatch is left as given. StateDir and Roots are the caller's. The engine's log is
  // captured at debug level (cfg.Logger is replaced); VELBROOK_TEST_LOG=1 also writes it
  // to standard error. Returns once every root's initial scan is complete.
  static base::Result<std::unique_ptr<TestHub>> Start(Config cfg);
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;
  ~TestHub();  // stops the engine

  Engine& engine() { return *e_; }
  const Config& cfg() const { return e_->cfg(); }
  const std::string& hotAddr() const { return hot_; }
  const std::string& bulkAddr() const { return bulk_; }

  // Everything logged so far, and how many lines contain text.
  std::string log() const;
  int countLog(std::string_view text) const;
  // Waits until a logged line contains text.
  bool waitLog(std::string_view text, base::Duration timeout = kWait) const;

  // The engine's current peer object for device, waiting until it is registered.
  std::shared_ptr<peer> peerOf(std::string_view device, base::Duration timeout = kWait);

  // Writes rel in the root with content (parents made) and journals it as a local PUT
  // with its index entry, as the local pipeline would (for roots without a watcher).
  // Returns the stored record.
  index::Record journalFile(std::string_view rootID, std::string_view rel,
                            std::string_view content);
  // Appends n journal records in one transaction (entries untouched): PUTs of regular
  // files of 1 byte with origin "local", the i-th (from 0) at pathOf(i). For long
  // journals; returns the last sequence number given out.
  uint64_t fillJournal(std::string_view rootID, int n,
                       const std::function<std::string(int)>& pathOf);

 private:
  TestHub() = default;
  struct logBuf;

  std::shared_ptr<logBuf> log_;
  std::unique_ptr<Engine> e_;
  std::string hot_, bulk_;
};

class TestPeer {
 public:
  // Dials the hub as device (role "zuri" unless given) with the hub's group and secret.
  static base::Result<std::unique_ptr<TestPeer>> Dial(const TestHub& hub, std::string device,
                                                      std::string role = "zuri");
  // Dial, then the announcement read, root rootID shared at absPath, Ready sent and
  // the hub caught up (sync).
  static base::Result<std::unique_ptr<TestPeer>> Join(const TestHub& hub, std::string device,
                                                      std::string_view rootID,
                                                      std::string_view absPath);
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;
  ~TestPeer();

  const std::string& device() const { return device_; }

  // One frame on the hot lane (bulk lane for sendBulk).
  base::Error send(Kind kind, const google::protobuf::MessageLite& msg);
  base::Error sendBulk(Kind kind, const google::protobuf::MessageLite& msg);
  // A frame of any kind byte with any payload bytes, undecodable ones included.
  base::Error sendRaw(uint8_t kind, std::string_view payload, bool bulk = false);

  // The next frame received on a lane, or none after timeout.
  std::optional<transport::Received> next(base::Duration timeout = kWait);
  std::optional<transport::Received> nextBulk(base::Duration timeout = kWait);
  // Frames of other kinds before the first of kind are dropped. None after timeout or
  // when the payload does not decode as M.
  template <typename M>
  std::optional<M> waitFor(Kind kind, base::Duration timeout = kWait, bool bulk = false) {
    auto deadline = base::Clock::now() + timeout;
    for (;;) {
      auto left = deadline - base::Clock::now();
      if (left <= base::Duration::zero()) return std::nullopt;
      auto f = bulk ? nextBulk(left) : next(left);
      if (!f) return std::nullopt;
      if (f->kind != kind) continue;
      M m;
      if (!m.ParseFromString(f->payload)) return std::nullopt;
      return m;
    }
  }
  // Every hot-lane frame received so far and not yet read.
  std::vector<transport::Received> drain();

  // The hub's session announcement: its RootState frames up to its Ready (the PeerInfo
  // that follows is left queued). None after timeout or when another frame comes first.
  std::optional<std::vector<wire::RootState>> announcement(base::Duration timeout = kWait);
  // Sends a marked Ping and waits for its Pong; false when none came in time.
  bool sync(base::Duration timeout = kWait);
  // Whether a lane has ended (the hub closed the session or the test closed it).
  bool hotClosed() const { return hotEnded_.done(); }
  bool waitClosed(base::Duration timeout = kWait) const;
  // Closes both lanes.
  void close();

  // Message builders.
  static wire::RootState rootState(std::string_view rootID, std::string_view absPath,
                                   std::string_view homeRel = "", uint64_t seq = 0,
                                   uint64_t acked = 0, uint64_t entries = 0);
  static wire::Ack ack(std::string_view rootID, uint64_t applied,
                       std::vector<std::string> conflicted = {});

 private:
  TestPeer() = default;
  void readLane(transport::Conn& c, base::Channel<transport::Received>& out, bool hot);

  std::string device_;
  transport::Session s_;
  std::mutex wmu_;  // orders sendRaw with the Conn's own sends
  base::Channel<transport::Received> hotQ_{1 << 20};
  base::Channel<transport::Received> bulkQ_{1 << 20};
  base::Channel<int64_t> pongs_{1024};
  std::atomic<int64_t> syncToken_ = 0;
  base::DoneSignal hotEnded_;
  std::thread hotReader_, bulkReader_;
};

}  // namespace velbrook::engine::testpeer
