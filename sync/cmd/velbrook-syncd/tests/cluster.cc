#include "sync/cmd/velbrook-syncd/tests/cluster.h"

#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/context.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/net.h"
#include "sync/internal/ctl/client.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::syncd::e2e {

namespace fs = std::filesystem;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

Tree ReadTree(const std::string& root, bool hashes) {
  Tree tree;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return tree;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
    TreeItem item;
    if (S_ISDIR(st.st_mode)) {
      item.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      item.kind = 'l';
      item.content = fs::read_symlink(it->path(), ec).string();
      ec.clear();
    } else if (S_ISREG(st.st_mode)) {
      item.kind = 'f';
      item.mode = st.st_mode & 07777;
      item.size = st.st_size;
      if (hashes) item.content = hash::Sum(ReadFile(it->path().string()));
    } else {
      item.kind = '?';
    }
    tree[rel] = std::move(item);
  }
  return tree;
}

Tree WithoutHashes(Tree tree) {
  for (auto& [path, item] : tree) {
    if (item.kind == 'f') item.content.clear();
  }
  return tree;
}

namespace {

std::string Describe(const TreeItem& t) {
  std::string content = t.kind == 'l' ? t.content : "";
  if (t.kind == 'f') {
    for (unsigned char c : t.content.substr(0, 6)) content += fmt::format("{:02x}", c);
  }
  return fmt::format("{} {:o} {} {}", t.kind, t.mode, t.size, content);
}

}  // namespace

std::string TreeDiff(const Tree& a, const Tree& b) {
  std::string out;
  for (const auto& [path, item] : a) {
    auto it = b.find(path);
    if (it == b.end()) {
      out += fmt::format("only in first: {} ({})\n", path, Describe(item));
    } else if (!(it->second == item)) {
      out += fmt::format("differs: {} ({} vs {})\n", path, Describe(item), Describe(it->second));
    }
  }
  for (const auto& [path, item] : b) {
    if (!a.contains(path)) out += fmt::format("only in second: {} ({})\n", path, Describe(item));
  }
  return out;
}

std::vector<std::string> NamesContaining(const Tree& tree, const std::string& text) {
  std::vector<std::string> out;
  for (const auto& [path, item] : tree) {
    if (fs::path(path).filename().string().find(text) != std::string::npos) out.push_back(path);
  }
  return out;
}

void WriteFile(const std::string& path, const std::string& content, uint32_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

std::string HashOf(std::string_view content) { return hash::Sum(content); }

std::string HexOf(std::string_view content) { return base::HexEncode(HashOf(content)); }

std::string Random(size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

std::string Random(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  return Random(n, rng);
}

bool Exited(pid_t pid) {
  std::string stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  size_t at = stat.rfind(')');
  return at == std::string::npos || at + 2 >= stat.size() || stat[at + 2] == 'Z';
}

Ran RunIn(const std::string& dir, const std::string& program, std::vector<std::string> args,
          std::vector<std::string> env, std::optional<std::string> input) {
  base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.dir = dir;
  cmd.env = std::move(env);
  base::RunOptions opts;
  opts.input = std::move(input);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 120s);
  auto got = base::Run(ctx, cmd, opts);
  cancel();
  if (!got.ok()) return {-1, "", got.error().message()};
  return {got->status.code, std::move(got->out), std::move(got->err)};
}

Node::Node(std::string name, bool hub, std::string home, std::string hot, std::string bulk,
           std::string secret, NodeOptions opts)
    : name_(std::move(name)),
      hub_(hub),
      home_(std::move(home)),
      program_(opts.program),
      env_(opts.env) {
  root_ = home_ + "/code";
  state_ = opts.state_dir.empty() ? home_ + "/state" : opts.state_dir;
  if (program_.empty()) program_ = VELBROOK_SYNCD;
  socket_ = state_ + "/syncd.sock";
  config_ = home_ + "/config.toml";
  fs::create_directories(root_);
  WriteFile(
      config_,
      fmt::format("device_id = \"{}\"\nsync_group = \"e2e\"\nrole = \"{}\"\n"
                  "pair_secret = \"{}\"\nstate_dir = \"{}\"\n{}debounce_ms = {}\n"
                  "log_level = \"{}\"\ntrace = {}\n{}\n[placement]\nlow_water_mb = 1\n\n"
                  "[[roots]]\nid = \"{}\"\npath = \"~/code\"\n",
                  name_, hub ? "hub" : "zuri", secret, state_, lanes(hot, bulk), opts.debounce_ms,
                  opts.log_level, opts.trace ? "true" : "false", opts.extra, kRootID),
      0600);
}

std::string Node::lanes(const std::string& hot, const std::string& bulk) const {
  return hub_ ? fmt::format("listen_hot = \"{}\"\nlisten_bulk = \"{}\"\n", hot, bulk)
              : fmt::format("peer_hot = \"{}\"\npeer_bulk = \"{}\"\n", hot, bulk);
}

void Node::SetLanes(const std::string& hot, const std::string& bulk) {
  // Only the lanes' lines change: a test may have edited the rest of the file.
  const std::string key = hub_ ? "listen_" : "peer_";
  std::istringstream in(ReadFile(config_));
  std::string out;
  bool placed = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "hot") || line.starts_with(key + "bulk")) {
      if (!std::exchange(placed, true)) out += lanes(hot, bulk);
      continue;
    }
    out += line + "\n";
  }
  WriteFile(config_, out, 0600);
}

Node::~Node() {
  if (proc_) Kill();
}

pid_t Node::pid() const { return proc_ ? proc_->pid() : -1; }

namespace {

constexpr std::chrono::milliseconds kStopLimit = 30s;

}  // namespace

base::Error Node::Start() {
  if (proc_) return base::Error::New(name_ + ": already running");
  base::Command cmd;
  cmd.program = program_;
  cmd.args = {"-config", config_};
  cmd.env = {"HOME=" + home_,
             "VELBROOK_SYNC_TEST_ALLOW_PATH_MISMATCH=", "VELBROOK_SYNC_PPROF=", "VL_GIT_ROOT="};
  cmd.env.insert(cmd.env.end(), env_.begin(), env_.end());
  cmd.out = base::Stdio::kNull;
  cmd.err = base::Stdio::kPipe;
  auto p = base::Process::Start(cmd);
  if (!p.ok()) return p.error();
  proc_ = std::move(*p);
  {
    std::lock_guard lock(mu_);
    log_ += fmt::format("---- start pid {}\n", proc_->pid());
  }
  int fd = proc_->stderr_fd();
  reader_ = std::thread([this, fd] {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      log_.append(buf, static_cast<size_t>(n));
    }
  });
  bool up = WaitFor([&] { return Exited(proc_->pid()) || Status().ok(); }, 60s);
  if (!up || Exited(proc_->pid())) {
    Kill();
    return base::Error::New(fmt::format("{}: the daemon did not come up:\n{}", name_, Log()));
  }
  started_ = true;
  return base::Error();
}

void Node::Reap(int sig) {
  if (!proc_) return;
  if (sig) (void)proc_->Signal(sig);
  (void)proc_->Signal(SIGCONT);  // a paused daemon must see the signal
  pid_t pid = proc_->pid();
  if (sig != SIGKILL && !WaitFor([&] { return Exited(pid); }, kStopLimit)) {
    // A daemon that does not stop: its threads' stacks tell where it hangs.
    std::string stacks = "(gdb is not installed)";
    if (::access("/usr/bin/gdb", X_OK) == 0) {
      base::Command gdb;
      gdb.program = "/usr/bin/gdb";
      gdb.args = {"-p", std::to_string(pid), "-batch", "-ex", "thread apply all bt 25"};
      auto [gctx, gcancel] = base::WithTimeout(base::Context::Background(), 60s);
      auto out = base::Run(gctx, gdb);
      gcancel();
      if (out.ok()) stacks = out->out;
    }
    std::lock_guard lock(mu_);
    log_ += fmt::format("---- did not stop within {} s; threads:\n{}\n", kStopLimit.count() / 1000,
                        stacks);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 1s);
  auto st = proc_->Wait(ctx);  // kills the daemon when it is still running
  cancel();
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mu_);
  log_ += fmt::format("---- ended: {}\n", st.ok() ? st->String() : st.error().message());
  stop_status_ = st.ok() ? (st->signal ? -st->signal : st->code) : -1000;
  proc_.reset();
}

int Node::Stop() {
  if (!proc_) return -1000;
  Reap(SIGTERM);
  return stop_status_;
}

void Node::Kill() { Reap(SIGKILL); }

void Node::Pause() {
  if (proc_) (void)proc_->Signal(SIGSTOP);
}

void Node::Resume() {
  if (proc_) (void)proc_->Signal(SIGCONT);
}

std::string Node::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

base::Result<base::Json> Node::Call(const std::string& op) {
  ctl::Client client(socket_);
  ctl::Request req;
  req.Op = op;
  VB_ASSIGN_OR_RETURN(ctl::Response resp, client.Call(req, 10s));
  if (!resp.OK) return base::Error::New(op + ": " + resp.Error);
  if (resp.Data.empty()) return base::Json();
  return base::ParseJson(resp.Data);
}

int64_t Node::Metric(const std::string& name) {
  auto m = Metrics();
  if (!m.ok() || !m->contains(name) || !(*m)[name].is_number()) return -1;
  return (*m)[name].get<int64_t>();
}

std::optional<uint64_t> Node::Seq() {
  auto s = Status();
  if (!s.ok() || !(*s)["roots"].is_array()) return std::nullopt;
  for (const auto& r : (*s)["roots"]) {
    if (r["id"] == kRootID) return r["seq"].get<uint64_t>();
  }
  return std::nullopt;
}

std::optional<PeerSeqs> Node::PeerState(const std::string& peer) {
  auto s = Status();
  if (!s.ok() || !(*s)["peers"].is_array()) return std::nullopt;
  for (const auto& p : (*s)["peers"]) {
    if (p["device"] != peer) continue;
    PeerSeqs out;
    if (p.contains("roots") && p["roots"].contains(kRootID)) {
      const auto& r = p["roots"][kRootID];
      out.sent = r.value("sent_seq", uint64_t{0});
      out.acked = r.value("acked_seq", uint64_t{0});
      out.applied_peer = r.value("applied_peer_seq", uint64_t{0});
    }
    return out;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Node::ConflictRows() {
  std::vector<std::pair<std::string, std::string>> out;
  auto c = Conflicts();
  if (!c.ok() || !c->is_array()) return out;
  for (const auto& row : *c) {
    if (row.value("root", "") != kRootID) continue;
    out.emplace_back(row.value("path", ""), row.value("kind", ""));
  }
  return out;
}

std::vector<std::vector<std::string>> Node::Query(const std::string& sql) const {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  std::string path = state_ + "/state.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

std::string One(const Node& node, const std::string& sql) {
  auto rows = node.Query(sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

std::string Outcome(const Node& node, const std::string& path) {
  return One(node, "SELECT status || '/' || resolution FROM conflicts WHERE path = '" + path +
                       "' ORDER BY id DESC LIMIT 1");
}

Ran RunClient(const Node& node, const std::string& program, std::vector<std::string> args,
              const std::string& dir, std::vector<std::string> env,
              std::optional<std::string> input) {
  std::vector<std::string> all = {"VELBROOK_SYNC_SOCKET=" + node.socket(), "HOME=" + node.home()};
  all.insert(all.end(), env.begin(), env.end());
  return RunIn(dir, program, std::move(args), std::move(all), std::move(input));
}

namespace {

std::string FreeLoopbackAddress() {
  auto ln = base::ListenTCP("127.0.0.1:0");
  if (!ln.ok()) return "127.0.0.1:0";
  std::string addr = (*ln)->address();
  (*ln)->Close();
  return addr;
}

}  // namespace

Cluster::Cluster() {
  std::string tmpl = "/tmp/vle2e-XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  pickLanes();
  std::random_device rd;
  secret_ = fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

void Cluster::pickLanes() {
  // Two listeners open at once so the two lanes get distinct ports.
  auto a = base::ListenTCP("127.0.0.1:0");
  auto b = base::ListenTCP("127.0.0.1:0");
  hot_ = a.ok() ? (*a)->address() : FreeLoopbackAddress();
  bulk_ = b.ok() ? (*b)->address() : FreeLoopbackAddress();
  if (a.ok()) (*a)->Close();
  if (b.ok()) (*b)->Close();
}

Cluster::~Cluster() {
  StopAll();
  const char* keep = std::getenv("VELBROOK_E2E_KEEP");
  if (keep && std::string(keep) == "1") {
    for (auto& n : nodes_) WriteFile(dir_ + "/" + n->name() + ".log", n->Log());
    fmt::print(stderr, "kept {}\n", dir_);
    return;
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Node& Cluster::AddHub(const std::string& name, NodeOptions opts) {
  nodes_.insert(nodes_.begin(), std::make_unique<Node>(name, true, dir_ + "/" + name, hot_, bulk_,
                                                       secret_, std::move(opts)));
  return *nodes_.front();
}

Node& Cluster::AddEdge(const std::string& name, NodeOptions opts) {
  nodes_.push_back(std::make_unique<Node>(name, false, dir_ + "/" + name, hot_, bulk_, secret_,
                                          std::move(opts)));
  return *nodes_.back();
}

std::vector<Node*> Cluster::nodes() {
  std::vector<Node*> out;
  for (auto& n : nodes_) out.push_back(n.get());
  return out;
}

std::vector<std::pair<std::string, int>> Cluster::StopAll() {
  std::vector<std::pair<std::string, int>> out;
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    if ((*it)->running()) out.emplace_back((*it)->name(), (*it)->Stop());
  }
  return out;
}

base::Error Cluster::StartAll() {
  for (auto& n : nodes_) {
    if (n->running()) continue;
    base::Error err = n->Start();
    // The ports picked for the hub's lanes are free only when picked: another test's
    // socket may take one before the hub's first start. Until then no node has used
    // them, and all of them are given new ones.
    auto portTaken = [&n] {
      const std::string log = n->Log();
      size_t run = log.rfind("---- start pid");
      return log.find("Address already in use", run == std::string::npos ? 0 : run) !=
             std::string::npos;
    };
    for (int tries = 0; err && n.get() == &hub() && !n->started() && tries < 3 && portTaken();
         ++tries) {
      pickLanes();
      for (auto& m : nodes_) {
        if (!m->started()) m->SetLanes(hot_, bulk_);
      }
      err = n->Start();
    }
    if (err) return err;
  }
  return base::Error();
}

bool Cluster::WaitConnected(std::chrono::milliseconds limit) {
  return WaitFor(
      [&] {
        Node& h = hub();
        for (size_t i = 1; i < nodes_.size(); ++i) {
          Node& e = *nodes_[i];
          if (!e.running()) continue;
          if (!h.ConnectedTo(e.name()) || !e.ConnectedTo(h.name())) return false;
        }
        return true;
      },
      limit);
}

std::string Cluster::LogTails(size_t lines) const {
  std::string out;
  for (const auto& n : nodes_) {
    std::string log = n->Log();
    size_t from = log.size();
    for (size_t i = 0; i <= lines && from > 0; ++i) {
      size_t nl = log.rfind('\n', from - 1);
      from = nl == std::string::npos ? 0 : nl;
    }
    if (from > 0) ++from;
    // The stacks of a daemon that hung on SIGTERM are shown whole.
    size_t hung = log.rfind("---- did not stop");
    if (hung != std::string::npos) from = std::min(from, hung);
    out += fmt::format("==== {} (last {} lines)\n{}\n", n->name(), lines, log.substr(from));
  }
  return out;
}

}  // namespace velbrook::syncd::e2e
