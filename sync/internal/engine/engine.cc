#include "sync/internal/engine/engine.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/hash/hash.h"

namespace velbrook::engine {

namespace {

base::Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Errorf("mkdir {}: {}", dir, ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return base::ErrnoError(fmt::format("chmod {}", dir), errno);
  return base::Error();
}

// A seeding sync keeps a temporary file open per content fetch in flight, up to the
// unacknowledged window; the soft limit goes up to the hard one.
void raiseOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

base::Duration nextBackoff(base::Duration d) { return d < kDialBackoffCap ? d * 2 : d; }

std::string ShortSocketPath(std::string_view path, std::string_view tag) {
  if (path.size() < 97) return std::string(path);
  std::string digits = base::FormatHex(hash::Sum(path)).substr(0, 12);
  return JoinPath("/tmp", fmt::format("vlsync-{}-{}.sock", tag, digits));
}

std::string homeRel(std::string_view path) {
  std::string home = HomeDir();
  if (home.empty()) return "";
  home = CleanPath(home);
  std::string p = CleanPath(path);
  if (p == home) return "~";
  if (home == "/") return p.size() > 1 && p[0] == '/' ? "~" + p : "";
  if (p.size() > home.size() && p.starts_with(home) && p[home.size()] == '/') {
    return "~/" + p.substr(home.size() + 1);
  }
  return "";
}

std::string hexShort(std::string_view hash) {
  if (hash.empty()) return "-";
  std::string hex = base::FormatHex(hash);
  if (hex.size() > 12) hex.resize(12);
  return hex;
}

std::string addKnownEdge(std::string_view known, std::string_view device) {
  std::string wrapped = fmt::format(",{},", known);
  if (wrapped.find(fmt::format(",{},", device)) != std::string::npos) return std::string(known);
  std::string out = fmt::format("{},{}", known, device);
  size_t b = out.find_first_not_of(',');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(',');
  return out.substr(b, e - b + 1);
}

Engine::Engine(Config cfg)
    : cfg_(std::move(cfg)), log_(cfg_.Logger.value_or(base::Logger())), startNS_(nowNS()) {}

base::Result<std::unique_ptr<Engine>> Engine::New(Config cfg) {
  ApplyDefaults(cfg);
  std::unique_ptr<Engine> e(new Engine(std::move(cfg)));
  VB_RETURN_IF_ERROR(MakeDirs(e->cfg_.StateDir));
  VB_ASSIGN_OR_RETURN(e->db_, index::DB::Open(JoinPath(e->cfg_.StateDir, "state.db")));
  e->vstore_ = std::make_unique<versions::Store>(JoinPath(e->cfg_.StateDir, "versions"));
  for (const RootConfig& rc : e->cfg_.Roots) {
    if (rc.Path.empty() || rc.Path[0] != '/') {
      // The database opened above is closed with the engine.
      return base::Errorf("root {}: path must be absolute", rc.ID);
    }
    auto r = std::make_shared<root>(e.get(), rc);
    r->hooks.wakeSender = [id = rc.ID](const std::shared_ptr<peer>& p) { p->wakeSender(id); };
    std::weak_ptr<root> weak = r;
    r->hooks.sqliteChange = [raw = r.get()](const std::string& rel, const struct stat&) {
      raw->onSQLiteEvent(rel);  // on raw's own actor
    };
    r->hooks.gitDirEvent = [weak](const std::string& rel) {
      if (auto r = weak.lock()) r->onGitDirEvent(rel);
    };
    r->hooks.noteRepo = [weak](const std::string& rel) {
      if (auto r = weak.lock()) r->noteGitRepo(rel);
    };
    r->hooks.captureGit = [weak](const std::string& repo) {
      if (auto r = weak.lock()) r->captureGitState(repo);
    };
    r->hooks.forcedFetch = [weak](const std::shared_ptr<peer>& p, const wire::Change& ch) {
      auto r = weak.lock();
      if (!r) return;
      r->startFetch(p, ch, std::nullopt);
      if (auto f = r->pendingFetchFor(ch.path())) f->force = true;
    };
    e->roots_[rc.ID] = std::move(r);
  }
  return e;
}

Engine::~Engine() {
  if (started_ && !stopped_) {
    shutdown(false);
  } else if (!stopped_ && db_) {
    db_->Close();
  }
}

transport::Authenticator Engine::authenticator() const {
  transport::Authenticator a;
  a.self = {cfg_.DeviceID, cfg_.SyncGroup, cfg_.Role, cfg_.OwnerJWT, cfg_.PairSecret};
  return a;
}

base::Error Engine::Start(const base::Context& ctx) {
  started_ = true;
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  raiseOpenFileLimit();

  std::optional<std::string> clean = db_->GetMeta("clean_shutdown");
  unclean_ = clean.value_or("") != "1" && db_->GetMeta("started").has_value();
  (void)db_->SetMeta("started", "1");
  (void)db_->SetMeta("clean_shutdown", "0");

  std::string sock =
      cfg_.GitSocketPath.empty() ? JoinPath(cfg_.StateDir, "git-bridge.sock") : cfg_.GitSocketPath;
  VB_RETURN_IF_ERROR(startGitSocket(ShortSocketPath(sock, "git")));

  for (auto& [id, r] : roots_) VB_RETURN_IF_ERROR(r->start(ctx_, unclean_));

  wg_.Go([this] { maintenanceLoop(ctx_); });

  if (cfg_.Role == "hub" && !cfg_.ListenHot.empty()) {
    VB_ASSIGN_OR_RETURN(listener_,
                        transport::Listen(cfg_.ListenHot, cfg_.ListenBulk, authenticator()));
    auto [hot, bulk] = listener_->Addrs();
    log_.Info("listening", {{"hot", hot}, {"bulk", bulk}});
    wg_.Go([this] { listener_->Serve(ctx_); });
    wg_.Go([this] { acceptLoop(); });
  }
  if (cfg_.Role == "zuri" && !cfg_.PeerHot.empty()) wg_.Go([this] { dialLoop(); });
  return base::Error();
}

void Engine::acceptLoop() {
  for (;;) {
    auto s = listener_->Sessions().Recv(ctx_);
    if (!s.ok()) return;
    adoptSession(std::move(*s));
  }
}

void Engine::dialLoop() {
  const transport::Authenticator auth = authenticator();
  base::Duration backoff = kDialBackoffStart;
  bool warned = false;
  bool lastShort = false;  // the session before this one also ended soon after it began
  for (;;) {
    std::shared_ptr<peer> p;
    while (!p) {
      if (ctx_.done()) return;
      auto s = transport::Dial(ctx_, cfg_.PeerHot, cfg_.PeerBulk, auth, kDialTimeout);
      if (s.ok()) {
        p = adoptSession(std::move(*s));
        break;
      }
      log_.Debug("dial failed", {{"err", s.error()}, {"backoff", backoff}});
      if (base::Sleep(ctx_, backoff)) return;
      backoff = nextBackoff(backoff);
    }
    const base::Clock::time_point began = base::Clock::now();
    if (!p->done().Wait(ctx_)) return;
    const bool shortSession = base::Clock::now() - began < kShortSession;
    if (!shortSession) {
      // An ordinary drop: redial at once.
      backoff = kDialBackoffStart;
      warned = false;
      lastShort = false;
      continue;
    }
    // The hub closes a device's session when the device connects again, so two daemons
    // with one device id (a copied configuration) would take turns hundreds of times a
    // second. The hub gives no reason: a short session is redialed at once like any drop
    // (the hub may just have stopped), and only a second short one in a row counts as
    // replaced.
    if (!lastShort) {
      lastShort = true;
      continue;
    }
    if (!warned) {
      log_.Warn("session ended soon after it began; another daemon may be using this device id",
                {{"device", cfg_.DeviceID}, {"hub", p->id()}});
      warned = true;
    }
    log_.Debug("redial after a short session", {{"backoff", backoff}});
    if (base::Sleep(ctx_, backoff)) return;
    backoff = nextBackoff(backoff);
  }
}

std::shared_ptr<peer> Engine::adoptSession(transport::Session s) {
  std::shared_ptr<peer> p = peer::newPeer(this, std::move(s));
  std::shared_ptr<peer> old;
  {
    std::unique_lock lock(pmu_);
    auto& slot = peers_[p->id()];
    old = std::move(slot);
    slot = p;
  }
  if (old) old->close();
  log_.Info("peer connected",
            {{"device", p->id()}, {"role", p->role()}, {"addr", p->remoteAddr()}});
  if (p->role() == "zuri") {
    std::string known = db_->GetMeta("known_edges").value_or("");
    std::string next = addKnownEdge(known, p->id());
    if (next != known) (void)db_->SetMeta("known_edges", next);
  }
  p->start();
  return p;
}

void Engine::dropPeer(const peer* p) {
  std::unique_lock lock(pmu_);
  auto it = peers_.find(p->id());
  if (it != peers_.end() && it->second.get() == p) peers_.erase(it);
}

std::vector<std::shared_ptr<peer>> Engine::peerList() const {
  std::shared_lock lock(pmu_);
  std::vector<std::shared_ptr<peer>> out;
  out.reserve(peers_.size());
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

std::vector<std::string> Engine::Peers() const {
  std::vector<std::string> out;
  for (const auto& p : peerList()) out.push_back(p->id());
  return out;
}

std::vector<std::string> Engine::RootIDs() const {
  std::vector<std::string> out;
  for (const auto& [id, r] : roots_) out.push_back(id);
  return out;
}

std::shared_ptr<root> Engine::rootByID(std::string_view id) const {
  auto it = roots_.find(id);
  return it == roots_.end() ? nullptr : it->second;
}

std::optional<Engine::RootMatch> Engine::RootForAbsPath(std::string_view path) const {
  std::string p = CleanPath(path);
  for (const auto& [id, r] : roots_) {
    std::string base = CleanPath(r->cfg().Path);
    if (p == base) return RootMatch{r, "."};
    std::string prefix = base == "/" ? base : base + "/";
    if (p.size() > prefix.size() && p.starts_with(prefix)) {
      return RootMatch{r, p.substr(prefix.size())};
    }
  }
  return std::nullopt;
}

void Engine::traceLine(std::string_view key, std::string line) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local;
  localtime_r(&t, &local);
  int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::string stamped = fmt::format("{:02}:{:02}:{:02}.{:03} {}", local.tm_hour, local.tm_min,
                                    local.tm_sec, ms, line);
  std::lock_guard lock(tmu_);
  auto it = traces_.find(key);
  if (it == traces_.end()) it = traces_.emplace(std::string(key), std::vector<std::string>{}).first;
  auto& ring = it->second;
  ring.push_back(std::move(stamped));
  if (ring.size() > kTraceLines) ring.erase(ring.begin(), ring.end() - kTraceLines);
}

std::vector<std::string> Engine::traceLines(std::string_view key) const {
  std::lock_guard lock(tmu_);
  auto it = traces_.find(key);
  return it == traces_.end() ? std::vector<std::string>{} : it->second;
}

void Engine::Stop() {
  if (stopped_) return;
  shutdown(true);
}

void Engine::shutdown(bool clean) {
  stopped_ = true;
  if (cancel_) cancel_();
  for (const auto& p : peerList()) p->close();
  wg_.Wait();
  if (listener_) listener_->Close();
  // A session adopted while the accept or dial loop was ending.
  for (const auto& p : peerList()) p->close();
  stopForwards();
  // Every task that may use the index or the version store ends before the database
  // closes: the peers' tasks (displaced ones included) and each root's tasks.
  ptasks_.Wait();
  closeGitSocket();
  gtasks_.Wait();
  for (auto& [id, r] : roots_) r->stop();
  stopCounts();
  if (clean) (void)db_->SetMeta("clean_shutdown", "1");
  db_->Close();
}

}  // namespace velbrook::engine
