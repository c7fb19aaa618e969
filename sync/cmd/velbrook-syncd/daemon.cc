#include "sync/cmd/velbrook-syncd/daemon.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/options.h"
#include "base/proc.h"
#include "sync/cmd/velbrook-syncd/config.h"
#include "sync/cmd/velbrook-syncd/pprof.h"
#include "sync/internal/bridge/bridge.h"
#include "sync/internal/ctl/server.h"
#include "sync/internal/engine/engine.h"
#include "sync/internal/engine/memory.h"
#include "sync/internal/engine/paths.h"
#include "sync/internal/judge/judge.h"

#ifndef VELBROOK_JUDGMENT_HOST
#define VELBROOK_JUDGMENT_HOST ""
#endif

namespace velbrook::syncd {
namespace {

// Interrupt and termination are blocked in every thread (threads inherit the mask of
// the thread that starts them) and taken by the main thread alone with sigwait.
class ShutdownSignals {
 public:
  ShutdownSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;
  ~ShutdownSignals() { Release(); }

  void Wait() {
    int sig = 0;
    while (sigwait(&set_, &sig) != 0) {
    }
  }

  // Absorbs signals that arrived during the shutdown, then gives them their default
  // effect again.
  void Release() {
    if (released_) return;
    released_ = true;
    timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }

 private:
  sigset_t set_;
  bool released_ = false;
};

void PrintError(std::string_view prefix, const base::Error& err) {
  std::string line = fmt::format("{} {}\n", prefix, err.message());
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::shared_ptr<const judge::Client> MakeJudge(const JudgeSettings& s) {
  auto c = std::make_shared<judge::Client>();
  c->Enabled = true;
  c->Endpoint = s.Endpoint;
  c->TokenFunc = judge::CommandToken(s.TokenCommand);
  c->DeviceID = s.DeviceID;
  c->CacheDir = s.CacheDir;
  return c;
}

int RunDaemon(const std::vector<std::string>& args) {
  ShutdownSignals signals;  // before the first thread starts
  ::signal(SIGPIPE, SIG_IGN);

  std::string config_flag;
  bool version = false;
  base::FlagSet flags("velbrook-syncd");
  flags.String(
      &config_flag, "config", "",
      "path to config.toml (default $VELBROOK_SYNC_CONFIG or ~/.velbrook/sync/config.toml)");
  flags.Bool(&version, "version", false, "print the version and exit");
  if (base::Error err = flags.Parse(args)) return base::Is(err, base::kHelpRequested) ? 0 : 2;
  if (version) {
    std::string line = fmt::format("{}\n", kVersion);
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    return 0;
  }

  const std::string home = engine::HomeDir();
  auto fc = ReadConfig(ConfigPath(config_flag, base::EnvOr("VELBROOK_SYNC_CONFIG", ""), home));
  if (!fc.ok()) {
    PrintError("config:", fc.error());
    return 2;
  }
  FillPaths(*fc, home);
  base::Logger log(base::StderrSink(), LogLevelFor(*fc));

  engine::Config cfg =
      BuildConfig(*fc, home, base::EnvOr("VELBROOK_SYNC_TEST_ALLOW_PATH_MISMATCH", "") == "1");
  cfg.Logger = log;
  // Tests only: a shorter maintenance tick than the minute a user gets.
  if (auto period = base::ParseDuration(base::EnvOr("VELBROOK_SYNC_TEST_MAINTENANCE_PERIOD", ""));
      period.ok() && period->count() > 0) {
    cfg.MaintenancePeriod = *period;
  }
  if (auto js = JudgeSettingsFor(*fc, VELBROOK_JUDGMENT_HOST)) cfg.Judge = MakeJudge(*js);

  auto eng = engine::Engine::New(std::move(cfg));
  if (!eng.ok()) {
    PrintError("engine:", eng.error());
    return 1;
  }
  std::unique_ptr<engine::Engine> e = std::move(*eng);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  if (base::Error err = e->Start(ctx)) {
    PrintError("start:", err);
    return 1;  // no Stop: the next start sees this run as unclean
  }
  auto server = std::make_unique<ctl::Server>(e.get(), fc->socket);
  if (base::Error err = server->Start(ctx)) {
    PrintError("ctl:", err);
    return 1;  // no Stop either: the engine is taken down without a clean-shutdown mark
  }

  std::unique_ptr<engine::MemoryLimiter> limiter;
  if (auto limit = MemoryLimitBytes(*fc)) {
    limiter = std::make_unique<engine::MemoryLimiter>(*limit);
    limiter->Start();
  }

  log.Info("velbrook-syncd started",
           {{"role", fc->role}, {"device", fc->device_id}, {"socket", fc->socket}});

  std::unique_ptr<Pprof> pprof;
  if (std::string addr = base::EnvOr("VELBROOK_SYNC_PPROF", ""); !addr.empty()) {
    pprof = std::make_unique<Pprof>(e.get(), log);
    pprof->Start(addr);
  }

  signals.Wait();
  cancel();
  log.Info("shutting down");
  if (pprof) pprof->Stop();  // it reads the engine's roots
  server->Stop();            // its connections call into the engine
  e->Stop();
  signals.Release();
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "git-bridge") {
    return bridge::Run(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return RunDaemon(args);
}

}  // namespace velbrook::syncd
