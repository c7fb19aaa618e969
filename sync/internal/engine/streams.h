// Remote commands and port forwards: the stream records of one peer session and the
// engine's table of forwarded ports.
//
// An execStream carries one remote command exchange, a fwdStream one forwarded TCP
// connection; either side of a session holds them in the peer's peerStreams. The
// tables are safe for concurrent use under their mutexes (emu, fwmu, gmu, fmu, a
// forward's mu); no path nests them except Forwards(), which takes fmu and then each mu.
// A gitStream carries one git fetch's bytes, relayed between a bridge connection on
// one side and `git upload-pack` on the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/actor.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "sync/internal/wire/wire.pb.h"

namespace velbrook::engine {

// The header line of a git-bridge connection: root id, repository and peer device id,
// separated by tabs, within the connection's first kBridgeHeaderLimit bytes.
inline constexpr size_t kBridgeHeaderLimit = 4096;
struct bridgeHeader {
  std::string root;
  std::string repo;
  std::string peer;
  std::string rest;  // bytes received past the line feed
};
// The header of a connection's first bytes; nothing when they hold no line feed or the
// line (blanks trimmed) does not have exactly three fields.
std::optional<bridgeHeader> parseBridgeHeader(std::string_view received);
// Reads up to the line feed; nothing when the connection fails first, the limit passes
// without one, or the line is not a header.
std::optional<bridgeHeader> readBridgeHeader(base::Conn& c);

class Engine;
class peer;

inline constexpr size_t kExecQueue = 64;
inline constexpr size_t kExecChunk = 65536;
inline constexpr base::Duration kExecLimit = std::chrono::minutes(10);
inline constexpr base::Duration kSyncTimeoutMax = std::chrono::seconds(5);
inline constexpr size_t kForwardChunk = 32768;
inline constexpr size_t kForwardQueue = 256;
// Git transfer: chunks read from a bridge connection and from upload-pack, and the
// queue bounds that are the flow control of one stream.
inline constexpr size_t kGitRequestChunk = 65536;
inline constexpr size_t kGitResponseChunk = 262144;
inline constexpr size_t kGitStreamQueue = 64;
inline constexpr size_t kGitInputQueue = 16;

// "sync barrier timed out; the peer may have shown a stale copy": the command ran, but
// a flush before it did not finish in time.
extern const base::Error kStaleCopy;

// One command exchange, on the requesting or the serving side. close is idempotent.
struct execStream {
  explicit execStream(uint64_t i) : id(i), data(kExecQueue) {}
  const uint64_t id;
  base::Channel<wire::ExecData> data;
  base::DoneSignal done;
  std::function<void()> cancel;  // the served command's time limit; under emu

  void close() {
    data.Close();
    done.Raise();
  }
};

// One forwarded TCP connection. conn is set at creation on the requesting side and
// once the dial succeeded on the serving side; a stream closed before that refuses it.
class fwdStream {
 public:
  fwdStream(uint64_t i, std::shared_ptr<base::Conn> c) : id(i), conn_(std::move(c)) {}
  const uint64_t id;

  // Queues a chunk without waiting; false when the queue is full or closed.
  bool deliver(std::string chunk) { return out_.TrySend(std::move(chunk)); }
  std::shared_ptr<base::Conn> getConn();
  // Stores a dialled connection; false when the stream was closed first (the caller
  // then closes c).
  bool setConn(std::shared_ptr<base::Conn> c);
  // Writes queued chunks to the connection until the queue is closed; after a failed
  // write it closes the connection and discards the rest.
  void writer();
  // Ends the stream at once: the queue and the connection close.
  void close();
  // Ends the stream after the chunks already queued have been written.
  void finish();

 private:
  std::mutex cmu_;
  std::shared_ptr<base::Conn> conn_;  // under cmu_
  bool closed_ = false;               // under cmu_
  bool finishing_ = false;            // under cmu_
  base::Channel<std::string> out_{kForwardQueue};
};

// One git transfer: on the fetching side the peer's upload-pack output, on the serving
// side git's requests. An empty chunk ends the data; close is idempotent.
struct gitStream {
  explicit gitStream(uint64_t i) : id(i), data(kGitStreamQueue) {}
  const uint64_t id;
  base::Channel<std::string> data;
  base::DoneSignal done;

  void close() {
    data.Close();
    done.Raise();
  }
};

// The stream tables of one peer session. Once closed (the session ended) nothing new
// is entered.
struct peerStreams {
  std::mutex emu;
  std::map<uint64_t, std::shared_ptr<execStream>> execOut;  // this machine's requests
  std::map<uint64_t, std::shared_ptr<execStream>> execIn;   // commands served for the peer
  bool execClosed = false;

  std::mutex fwmu;
  std::map<uint64_t, std::shared_ptr<fwdStream>> fwdOut;  // connections accepted here
  std::map<uint64_t, std::shared_ptr<fwdStream>> fwdIn;   // connections served for the peer
  bool fwdClosed = false;

  std::mutex gmu;
  std::map<uint64_t, std::shared_ptr<gitStream>> gstreams;  // fetches this machine opened
  std::map<uint64_t, std::shared_ptr<gitStream>> gserve;    // upload-packs served for the peer
  bool gitClosed = false;
};

// Removes the stream under id from table and returns it (null when there is none).
template <typename Stream>
std::shared_ptr<Stream> takeStream(std::mutex& mu,
                                   std::map<uint64_t, std::shared_ptr<Stream>>& table,
                                   uint64_t id) {
  std::lock_guard lock(mu);
  auto it = table.find(id);
  if (it == table.end()) return nullptr;
  std::shared_ptr<Stream> s = std::move(it->second);
  table.erase(it);
  return s;
}

// Marks one kind of stream closed for the session, empties both of its tables and
// closes what they held.
template <typename Stream>
void closeTables(std::mutex& mu, bool& closed, std::map<uint64_t, std::shared_ptr<Stream>>& a,
                 std::map<uint64_t, std::shared_ptr<Stream>>& b) {
  std::vector<std::shared_ptr<Stream>> all;
  {
    std::lock_guard lock(mu);
    closed = true;
    for (auto& [id, s] : a) all.push_back(s);
    for (auto& [id, s] : b) all.push_back(s);
    a.clear();
    b.clear();
  }
  for (auto& s : all) s->close();
}

// One forwarded peer port on the requesting side.
struct Forward {
  std::string Peer;
  uint32_t Port = 0;
  std::string LocalAddr;  // "127.0.0.1:<port>"

  mutable std::mutex mu;
  int64_t Conns = 0;                                       // under mu
  std::map<uint64_t, std::shared_ptr<fwdStream>> streams;  // under mu
  bool stopped = false;                                    // under mu
  std::unique_ptr<base::Listener> listener;
};

struct ForwardInfo {
  std::string Peer;
  uint32_t Port = 0;
  std::string LocalAddr;
  int64_t Conns = 0;
  bool operator==(const ForwardInfo&) const = default;
};

// The engine's forwards by "<peer>:<port>", and the tasks that carry them.
struct forwardTable {
  std::mutex fmu;
  std::map<std::string, std::shared_ptr<Forward>, std::less<>> forwards;  // under fmu
  bool stopped = false;                                                   // under fmu
  base::TaskGroup tasks;  // accept loops and their connections
};

// Reads up to n bytes of a remote command's standard input into buf; 0 at its end.
// It may still be called after ExecOnPeerStream returned, until it reports the end or
// an error, so it must own what it reads from.
using ExecStdin = std::function<base::Result<size_t>(char* buf, size_t n)>;
// Receives each chunk of output with its stream (1 standard output, 2 standard error).
using ExecOutput = std::function<void(uint32_t stream, std::string_view data)>;

struct ExecResult {
  int32_t exitCode = 0;
  std::string errorText;  // the server's refusal or start failure
  base::Error err;        // kOffline, kWaitTimeout, kStaleCopy
};

// A connected peer's last PeerInfo (null before the first) and connection time.
struct PeerInfoView {
  std::shared_ptr<const wire::PeerInfo> info;
  std::chrono::system_clock::time_point connectedAt;
  bool has = false;
};

// Knobs of remote commands; tests set them before the first command.
struct ExecLimits {
  base::Duration run = kExecLimit;  // a served command's time limit
  // Replaces the flush of a root before a command when set.
  std::function<base::Error(const base::Context&, const std::string& rootID, base::Duration)> flush;
};

// Nothing when argv may run under allow, else the refusal text.
std::optional<std::string> execAllowed(const std::vector<std::string>& allow,
                                       const std::vector<std::string>& argv);
// Whether an osascript command line only displays a notification, dialog or alert.
bool osascriptDisplayOnly(const std::vector<std::string>& argv);
// The sync timeout in force: below 1 ns or above 5 s becomes 5 s.
base::Duration clampSyncTimeout(base::Duration d);

// The session-side work of both features; friends of Engine.
struct streamOps {
  static void serveExec(const std::shared_ptr<peer>& p, const std::shared_ptr<execStream>& s,
                        const wire::ExecRequest& req);
  static void carry(Engine& e, const std::shared_ptr<Forward>& f, std::shared_ptr<base::Conn> conn);
  static void serveForward(const std::shared_ptr<peer>& p, const std::shared_ptr<fwdStream>& s,
                           uint32_t port);
  static void goPeerTask(Engine& e, std::function<void()> fn);
};

}  // namespace velbrook::engine
