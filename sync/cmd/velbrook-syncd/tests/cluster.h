// A cluster of real velbrook-syncd processes on 127.0.0.1 for end-to-end tests: one
// hub and any number of edges, each with its own HOME, state folder, control socket
// and the root "code" at ~/code, so that the roots are shared through their
// home-relative path. The harness writes each daemon's TOML configuration, starts,
// stops, kills and pauses the processes, and reads their state through the control
// socket and, read-only, through state.db.
//
// A Cluster and its Nodes belong to the test's thread; only the log readers run on
// threads of their own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "base/result.h"

namespace velbrook::syncd::e2e {

using namespace std::chrono_literals;

inline constexpr char kRootID[] = "code";

// Polls pred every 50 ms until it holds or limit passes; true when it held. The limit
// is an overall bound for a stuck test, never a speed requirement.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 120s);

// One object of a tree: kind 'f', 'd' or 'l'; for files the permission bits, the size
// and the BLAKE3 hash of the content, for links the target.
struct TreeItem {
  char kind = 0;
  uint32_t mode = 0;
  int64_t size = 0;
  std::string content;
  bool operator==(const TreeItem&) const = default;
};
using Tree = std::map<std::string, TreeItem>;  // by path relative to the root

// The tree below root, without root itself; a missing root is an empty tree. Without
// hashes, file contents are left empty (a cheap first look while polling).
Tree ReadTree(const std::string& root, bool hashes = true);
// The same tree with file hashes left out.
Tree WithoutHashes(Tree tree);
// The differences, one line each; empty when the trees are equal.
std::string TreeDiff(const Tree& a, const Tree& b);
// Paths of the tree whose base name holds text.
std::vector<std::string> NamesContaining(const Tree& tree, const std::string& text);

// File helpers for the test's side of a root: parents are created; mode is applied
// explicitly so that the umask plays no part.
void WriteFile(const std::string& path, const std::string& content, uint32_t mode = 0644);
std::string ReadFile(const std::string& path);  // empty when it cannot be read
std::string HashOf(std::string_view content);   // BLAKE3, raw bytes
std::string HexOf(std::string_view content);    // the same in lower-case hex

// n bytes drawn from rng, or from a generator seeded with seed.
std::string Random(size_t n, std::mt19937_64& rng);
std::string Random(size_t n, uint64_t seed);

// A zombie or a process that is gone.
bool Exited(pid_t pid);

// How a program the test ran ended: its exit code (-1 when a signal ended it or it did
// not start; err then says why) and both output streams.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs program with args in dir (empty: this process's folder), env entries over the
// inherited environment and input on its standard input, for 120 s at the most.
Ran RunIn(const std::string& dir, const std::string& program, std::vector<std::string> args,
          std::vector<std::string> env, std::optional<std::string> input = {});

struct NodeOptions {
  int debounce_ms = 0;
  bool trace = false;
  std::string log_level = "debug";
  std::string extra;             // further top-level TOML lines
  std::vector<std::string> env;  // further "NAME=value" entries for the process
  std::string state_dir;         // the state folder; empty: "state" in the node's home
  std::string program;           // the daemon binary; empty: the one built with the tests
};

// The sequence state of one peer for the root, as "status" reports it.
struct PeerSeqs {
  uint64_t sent = 0;
  uint64_t acked = 0;
  uint64_t applied_peer = 0;
};

class Node {
 public:
  Node(std::string name, bool hub, std::string home, std::string hot, std::string bulk,
       std::string secret, NodeOptions opts);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  const std::string& root() const { return root_; }
  const std::string& state() const { return state_; }
  const std::string& socket() const { return socket_; }
  const std::string& config() const { return config_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  pid_t pid() const;
  bool running() const { return proc_ != nullptr; }

  // Environment entries added to the daemon's from its next start on.
  void SetEnv(std::vector<std::string> env) { env_ = std::move(env); }
  // Gives the configuration other addresses of the hub's lanes.
  void SetLanes(const std::string& hot, const std::string& bulk);
  // Whether the daemon has ever come up.
  bool started() const { return started_; }
  // Starts the process and waits until its control socket answers "status".
  base::Error Start();
  // SIGTERM and wait; the exit code (negative signal number when killed).
  int Stop();
  // SIGKILL and reap.
  void Kill();
  void Pause();   // SIGSTOP
  void Resume();  // SIGCONT

  // Standard error of every run so far.
  std::string Log() const;

  // One control operation's reply data; an error for a failed call or "ok" false.
  base::Result<base::Json> Call(const std::string& op);
  base::Result<base::Json> Status() { return Call("status"); }
  base::Result<base::Json> Metrics() { return Call("metrics"); }
  base::Result<base::Json> Conflicts() { return Call("conflicts"); }
  // One counter of "metrics"; -1 when it cannot be read.
  int64_t Metric(const std::string& name);
  // The root's last journal sequence from "status"; nullopt when unreadable.
  std::optional<uint64_t> Seq();
  // The peer's sequence state for the root; nullopt when the peer is not connected.
  std::optional<PeerSeqs> PeerState(const std::string& peer);
  bool ConnectedTo(const std::string& peer) { return PeerState(peer).has_value(); }
  // Open conflict rows of the root as (path, kind), from "conflicts".
  std::vector<std::pair<std::string, std::string>> ConflictRows();

  // Rows of a query on state.db opened read-only, each column as text.
  std::vector<std::vector<std::string>> Query(const std::string& sql) const;

 private:
  void Reap(int sig);
  // The configuration's lines of the hub's lanes.
  std::string lanes(const std::string& hot, const std::string& bulk) const;

  std::string name_;
  const bool hub_;
  bool started_ = false;
  std::string home_, root_, state_, socket_, config_;
  std::string program_;
  std::vector<std::string> env_;
  std::unique_ptr<base::Process> proc_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string log_;
  int stop_status_ = 0;
};

// The first column of a query's first row on node's state.db; "" when there is none.
std::string One(const Node& node, const std::string& sql);
// How node's last conflict row on path ended: "status/resolution".
std::string Outcome(const Node& node, const std::string& path);

// A client program run as on node's machine: against its control socket, with its home
// as HOME; env entries come after those two.
Ran RunClient(const Node& node, const std::string& program, std::vector<std::string> args,
              const std::string& dir = "", std::vector<std::string> env = {},
              std::optional<std::string> input = {});

class Cluster {
 public:
  // A fresh directory under /tmp; VELBROOK_E2E_KEEP=1 keeps it afterwards.
  Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  // Stops every running daemon (SIGTERM, then SIGKILL) and removes the directory.
  ~Cluster();

  const std::string& dir() const { return dir_; }
  // Created, not started. The hub's lanes get free ports now and keep them across
  // restarts; edges dial them.
  Node& AddHub(const std::string& name = "hub", NodeOptions opts = {});
  Node& AddEdge(const std::string& name, NodeOptions opts = {});
  Node& hub() { return *nodes_.front(); }
  std::vector<Node*> nodes();

  // Starts every node not running, the hub first.
  base::Error StartAll();
  // SIGTERM to every running node, edges first; each node's exit code (0 for a clean
  // stop; a daemon still running after 30 s is killed, its threads' stacks logged).
  std::vector<std::pair<std::string, int>> StopAll();
  // Every edge running is connected to the hub and the hub to it (both see the other).
  bool WaitConnected(std::chrono::milliseconds limit = 120s);
  // The last lines of every node's log, for a failing test.
  std::string LogTails(size_t lines = 60) const;

 private:
  // Picks free loopback ports for the hub's lanes.
  void pickLanes();

  std::string dir_;
  std::string hot_, bulk_, secret_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace velbrook::syncd::e2e
