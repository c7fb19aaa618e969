#include "sync/internal/engine/tests/testpeer.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "sync/internal/engine/local.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/engine/tests/testutil.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine::testpeer {

namespace fs = std::filesystem;

TempDir::TempDir() : root_(MakeTempDir("engine-session").string()) {}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string TempDir::path(std::string_view rel) const { return JoinPath(root_, rel); }

std::string TempDir::mkdir(std::string_view rel) const {
  std::string p = path(rel);
  fs::create_directories(p);
  return p;
}

Config OneRootConfig(std::string stateDir, std::string tree) {
  Config c;
  c.StateDir = std::move(stateDir);
  c.NoWatch = true;
  c.Roots = {{"r", std::move(tree), {}, {}}};
  return c;
}

struct TestHub::logBuf {
  mutable std::mutex mu;
  std::string text;
};

base::Result<std::unique_ptr<TestHub>> TestHub::Start(Config cfg) {
  std::unique_ptr<TestHub> h(new TestHub());
  h->log_ = std::make_shared<logBuf>();
  if (cfg.DeviceID.empty()) cfg.DeviceID = "hub";
  if (cfg.SyncGroup.empty()) cfg.SyncGroup = "g";
  if (cfg.Role.empty()) cfg.Role = "hub";
  if (cfg.PairSecret.empty()) cfg.PairSecret = "test-secret";
  if (cfg.ListenHot.empty()) cfg.ListenHot = "127.0.0.1:0";
  if (cfg.ListenBulk.empty()) cfg.ListenBulk = "127.0.0.1:0";
  base::LogSink echo;
  if (const char* v = std::getenv("VELBROOK_TEST_LOG"); v && *v) echo = base::StderrSink();
  cfg.Logger = base::Logger(
      [buf = h->log_, echo](std::string_view line) {
        {
          std::lock_guard lock(buf->mu);
          buf->text += line;
        }
        if (echo) echo(line);
      },
      base::LogLevel::kDebug);
  const size_t roots = cfg.Roots.size();
  VB_ASSIGN_OR_RETURN(h->e_, Engine::New(std::move(cfg)));
  VB_RETURN_IF_ERROR(h->e_->Start(base::Context::Background()));

  std::string log = h->log();
  size_t at = log.find("msg=listening ");
  if (at == std::string::npos) return base::Errorf("the engine did not listen");
  auto field = [&](std::string_view key) {
    size_t b = log.find(key, at) + key.size();
    return log.substr(b, log.find_first_of(" \n", b) - b);
  };
  h->hot_ = field(" hot=");
  h->bulk_ = field(" bulk=");
  // Records journaled by a test must not race the first scan's own.
  for (int i = 0; i < 1000 && h->countLog("msg=\"initial scan complete\"") < int(roots); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  return h;
}

TestHub::~TestHub() {
  if (e_) e_->Stop();
}

std::string TestHub::log() const {
  std::lock_guard lock(log_->mu);
  return log_->text;
}

int TestHub::countLog(std::string_view text) const {
  std::string all = log();
  int n = 0;
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

bool TestHub::waitLog(std::string_view text, base::Duration timeout) const {
  auto deadline = base::Clock::now() + timeout;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (base::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

std::shared_ptr<peer> TestHub::peerOf(std::string_view device, base::Duration timeout) {
  auto deadline = base::Clock::now() + timeout;
  for (;;) {
    for (const auto& p : e_->peerList()) {
      if (p->id() == device) return p;
    }
    if (base::Clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(5ms);
  }
}

index::Record TestHub::journalFile(std::string_view rootID, std::string_view rel,
                                   std::string_view content) {
  auto r = e_->rootByID(rootID);
  if (!r) std::abort();
  std::string abs = r->abs(rel);
  Write(abs, content);
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) std::abort();
  index::Entry entry{.Root = std::string(rootID),
                     .Path = std::string(rel),
                     .Kind = index::Kind::kFile,
                     .Executable = false,
                     .Size = static_cast<int64_t>(content.size()),
                     .MtimeNS = mtimeNS(st),
                     .Hash = hash::Sum(content)};
  index::Record rec = localRecord(std::string(rootID), index::Op::kPut, entry);
  if (e_->db().AppendRecord(&rec, &entry)) std::abort();
  return rec;
}

uint64_t TestHub::fillJournal(std::string_view rootID, int n,
                              const std::function<std::string(int)>& pathOf) {
  // A second connection beside the engine's; WAL lets it write while the engine idles.
  sqlite3* db = nullptr;
  std::string file = JoinPath(e_->cfg().StateDir, "state.db");
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
  sqlite3_busy_timeout(db, 5000);
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  };
  exec("BEGIN IMMEDIATE");
  sqlite3_stmt* st = nullptr;
  int64_t next = 1;
  sqlite3_prepare_v2(db, "SELECT next FROM seq WHERE root = ?", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, rootID.data(), int(rootID.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW) next = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  const std::string h = hash::Sum("x");
  sqlite3_prepare_v2(db,
                     "INSERT INTO journal(root, seq, op, path, from_path, kind, exec, size, "
                     "mtime_ns, hash, ancestor, origin, created_ns, payload) "
                     "VALUES(?, ?, 0, ?, '', 0, 0, 1, 1, ?, NULL, 'local', 1, NULL)",
                     -1, &st, nullptr);
  for (int i = 0; i < n; ++i) {
    std::string path = pathOf(i);
    sqlite3_bind_text(st, 1, rootID.data(), int(rootID.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, next + i);
    sqlite3_bind_text(st, 3, path.data(), int(path.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 4, h.data(), int(h.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_prepare_v2(db,
                     "INSERT INTO seq(root, next) VALUES(?, ?) "
                     "ON CONFLICT(root) DO UPDATE SET next = excluded.next",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, rootID.data(), int(rootID.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, next + n);
  if (sqlite3_step(st) != SQLITE_DONE) std::abort();
  sqlite3_finalize(st);
  exec("COMMIT");
  sqlite3_close(db);
  return static_cast<uint64_t>(next + n - 1);
}

base::Result<std::unique_ptr<TestPeer>> TestPeer::Dial(const TestHub& hub, std::string device,
                                                       std::string role) {
  transport::Authenticator auth;
  auth.self = {device, hub.cfg().SyncGroup, role, "", hub.cfg().PairSecret};
  VB_ASSIGN_OR_RETURN(
      transport::Session s,
      transport::Dial(base::Context::Background(), hub.hotAddr(), hub.bulkAddr(), auth, 5s));
  std::unique_ptr<TestPeer> p(new TestPeer());
  p->device_ = std::move(device);
  p->s_ = std::move(s);
  TestPeer* raw = p.get();
  p->hotReader_ = std::thread([raw] { raw->readLane(*raw->s_.hot, raw->hotQ_, true); });
  p->bulkReader_ = std::thread([raw] { raw->readLane(*raw->s_.bulk, raw->bulkQ_, false); });
  return p;
}

base::Result<std::unique_ptr<TestPeer>> TestPeer::Join(const TestHub& hub, std::string device,
                                                       std::string_view rootID,
                                                       std::string_view absPath) {
  VB_ASSIGN_OR_RETURN(std::unique_ptr<TestPeer> p, Dial(hub, std::move(device)));
  if (!p->announcement()) return base::Errorf("join: no announcement");
  if (base::Error err = p->send(Kind::kRootState, rootState(rootID, absPath))) {
    return base::Wrapf(err, "join");
  }
  if (base::Error err = p->send(Kind::kReady, wire::Ping())) return base::Wrapf(err, "join");
  if (!p->sync()) return base::Errorf("join: the hub did not answer");
  return p;
}

TestPeer::~TestPeer() {
  close();
  if (hotReader_.joinable()) hotReader_.join();
  if (bulkReader_.joinable()) bulkReader_.join();
}

void TestPeer::close() {
  s_.hot->Close();
  s_.bulk->Close();
}

void TestPeer::readLane(transport::Conn& c, base::Channel<transport::Received>& out, bool hot) {
  for (;;) {
    auto f = c.Recv();
    if (!f.ok()) break;
    if (hot && f->kind == Kind::kPong) {
      wire::Pong pong;
      if (pong.ParseFromString(f->payload) && pong.sent_ns() < 0) {
        (void)pongs_.TrySend(pong.sent_ns());
        continue;
      }
    }
    (void)out.Send(base::Context::Background(), std::move(*f));
  }
  out.Close();
  if (hot) hotEnded_.Raise();
}

base::Error TestPeer::send(Kind kind, const google::protobuf::MessageLite& msg) {
  std::lock_guard lock(wmu_);
  return s_.hot->Send(kind, msg);
}

base::Error TestPeer::sendBulk(Kind kind, const google::protobuf::MessageLite& msg) {
  std::lock_guard lock(wmu_);
  return s_.bulk->Send(kind, msg);
}

base::Error TestPeer::sendRaw(uint8_t kind, std::string_view payload, bool bulk) {
  uint32_t n = static_cast<uint32_t>(payload.size() + 1);
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(kind)};
  frame += payload;
  std::lock_guard lock(wmu_);
  // Every Send flushes its frame, so nothing of the Conn's is buffered here.
  return (bulk ? s_.bulk : s_.hot)->socket().WriteAll(frame);
}

namespace {

std::optional<transport::Received> recvWithin(base::Channel<transport::Received>& q,
                                              base::Duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto f = q.Recv(ctx);
  cancel();
  if (!f.ok()) return std::nullopt;
  return std::move(*f);
}

}  // namespace

std::optional<transport::Received> TestPeer::next(base::Duration timeout) {
  return recvWithin(hotQ_, timeout);
}

std::optional<transport::Received> TestPeer::nextBulk(base::Duration timeout) {
  return recvWithin(bulkQ_, timeout);
}

std::vector<transport::Received> TestPeer::drain() {
  std::vector<transport::Received> out;
  while (auto f = hotQ_.TryRecv()) out.push_back(std::move(*f));
  return out;
}

std::optional<std::vector<wire::RootState>> TestPeer::announcement(base::Duration timeout) {
  auto deadline = base::Clock::now() + timeout;
  std::vector<wire::RootState> out;
  for (;;) {
    auto f = next(deadline - base::Clock::now());
    if (!f) return std::nullopt;
    if (f->kind == Kind::kReady) return out;
    if (f->kind != Kind::kRootState) return std::nullopt;
    wire::RootState rs;
    if (!rs.ParseFromString(f->payload)) return std::nullopt;
    out.push_back(std::move(rs));
  }
}

bool TestPeer::sync(base::Duration timeout) {
  int64_t token = -(syncToken_.fetch_add(1) + 1);
  wire::Ping ping;
  ping.set_sent_ns(token);
  if (send(Kind::kPing, ping)) return false;
  auto deadline = base::Clock::now() + timeout;
  for (;;) {
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), deadline);
    auto got = pongs_.Recv(ctx);
    cancel();
    if (!got.ok()) return false;
    if (*got == token) return true;
  }
}

bool TestPeer::waitClosed(base::Duration timeout) const { return hotEnded_.WaitFor(timeout); }

wire::RootState TestPeer::rootState(std::string_view rootID, std::string_view absPath,
                                    std::string_view homeRel, uint64_t seq, uint64_t acked,
                                    uint64_t entries) {
  wire::RootState rs;
  rs.set_root_id(std::string(rootID));
  rs.set_abs_path(std::string(absPath));
  rs.set_home_rel(std::string(homeRel));
  rs.set_seq(seq);
  rs.set_acked_peer_seq(acked);
  rs.set_entries(entries);
  return rs;
}

wire::Ack TestPeer::ack(std::string_view rootID, uint64_t applied,
                        std::vector<std::string> conflicted) {
  wire::Ack a;
  a.set_root_id(std::string(rootID));
  a.set_applied_seq(applied);
  for (auto& p : conflicted) a.add_conflicted_paths(std::move(p));
  return a;
}

}  // namespace velbrook::engine::testpeer
