#include "sync/internal/watch/watch.h"

#include <algorithm>
#include <utility>

namespace velbrook::watch {
namespace {

class steadyTime final : public timeSource {
 public:
  base::Clock::time_point Now() override { return base::Clock::now(); }
  uint64_t After(base::Clock::time_point when, std::function<void()> fn) override {
    return base::ScheduleTimer(when, std::move(fn));
  }
  // The watcher stops timers under the lock its callback takes; the callback checks
  // that it is still the armed timer, so it need not be waited for.
  void Stop(uint64_t id) override { base::StopTimer(id); }
};

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::shared_ptr<timeSource> realTime() {
  static const std::shared_ptr<timeSource> t = std::make_shared<steadyTime>();
  return t;
}

bool IsTempName(std::string_view path) {
  std::string_view name = BaseName(path);
  if (name.starts_with(".velbrook-sync.tmp.")) return true;
  if (name.starts_with(".syncthing.") && name.ends_with(".tmp")) return true;
  if (name.starts_with("~syncthing~")) return true;
  for (std::string_view suffix : {".crdownload", ".download", ".part", ".swp", ".swx"}) {
    if (name.ends_with(suffix)) return true;
  }
  return name.starts_with(".#");
}

base::Result<std::shared_ptr<Watcher>> Watcher::New(std::string root, Options options) {
  VB_ASSIGN_OR_RETURN(std::unique_ptr<platform> p, newPlatform(root, options));
  return NewWith(std::move(root), std::move(options), std::move(p), realTime());
}

std::shared_ptr<Watcher> Watcher::NewWith(std::string root, Options options,
                                          std::unique_ptr<platform> p,
                                          std::shared_ptr<timeSource> clock) {
  if (options.Debounce <= base::Duration::zero()) options.Debounce = kDefaultDebounce;
  return std::shared_ptr<Watcher>(
      new Watcher(std::move(root), std::move(options), std::move(p), std::move(clock)));
}

Watcher::Watcher(std::string root, Options options, std::unique_ptr<platform> p,
                 std::shared_ptr<timeSource> clock)
    : root_(std::move(root)),
      opts_(std::move(options)),
      p_(std::move(p)),
      clock_(std::move(clock)) {}

Watcher::~Watcher() {
  // Timer callbacks hold only a weak reference, so none can be running here.
  if (timer_) clock_->Stop(timer_);
}

void Watcher::Run(const base::Context& ctx) {
  p_->Run(ctx, [this](const rawEvent& ev) { handle(ev); });
  closeOut();
}

base::Error Watcher::Close() { return p_->Close(); }

base::Duration Watcher::Latency() const { return p_->Latency(); }

bool Watcher::Idle() {
  // In the order events travel: what the platform has handed over is in pend_ or
  // delivered by the time the platform answers.
  if (!p_->Idle()) return false;
  std::lock_guard lock(mu_);
  return pend_.empty() && timer_ == 0;
}

void Watcher::handle(const rawEvent& ev) {
  std::string_view rel = ev.rel == "." ? std::string_view() : std::string_view(ev.rel);
  if (!rel.empty() && opts_.Skip && opts_.Skip(rel)) return;

  std::lock_guard lock(mu_);
  if (closed_) return;
  if (ev.rescan) {
    pend_[std::string(rel)].rescan = true;
    arm();
    return;
  }
  if (rel.empty()) return;

  pending& e = pend_[std::string(rel)];
  base::Clock::time_point now = clock_->Now();
  if (!ev.from.empty()) {
    // Paired by the platform itself: no time window.
    e.from = ev.from;
  } else {
    if (ev.renamed && !ev.created) {
      lastRenameFrom_ = std::string(rel);
      lastRenameAt_ = now;
    }
    if (ev.created && !lastRenameFrom_.empty() && lastRenameFrom_ != rel &&
        now - lastRenameAt_ < kRenameWindow) {
      e.from = std::move(lastRenameFrom_);
      lastRenameFrom_.clear();
    }
  }
  if (ev.isDir) e.rescan = true;
  e.movedIn = ev.movedIn;
  arm();
}

void Watcher::arm() {
  base::Clock::time_point now = clock_->Now();
  if (!timer_) firstAt_ = now;
  // Trailing debounce, but never holding a batch longer than kMaxHold. The deadline
  // only moves later, so an armed timer is left as it is and, when it fires early,
  // waits on for the rest: one timer a batch instead of one an event.
  due_ = std::min(now + opts_.Debounce, firstAt_ + kMaxHold);
  if (!timer_) schedule();
}

void Watcher::schedule() {
  uint64_t seq = ++timerSeq_;
  std::weak_ptr<Watcher> weak = weak_from_this();
  timer_ = clock_->After(due_, [weak, seq] {
    if (auto w = weak.lock()) w->flush(seq);
  });
}

void Watcher::flush(uint64_t timerSeq) {
  std::lock_guard lock(mu_);
  // A timer stopped after it began to fire has been superseded.
  if (closed_ || timerSeq != timerSeq_) return;
  if (clock_->Now() < due_) return schedule();  // events came after it was armed
  timer_ = 0;
  Batch batch;
  batch.reserve(pend_.size());
  for (auto& [path, p] : pend_) {
    batch.push_back({path, std::move(p.from), p.rescan, p.movedIn});
  }
  pend_.clear();
  if (batch.empty()) return;
  // Only this watcher sends, under mu_, so a queue with room takes the batch.
  if (out_.size() < out_.capacity() && out_.TrySend(std::move(batch))) {
    delivered_.fetch_add(1, std::memory_order_release);
    if (opts_.OnBatch) opts_.OnBatch();
    return;
  }

  // The consumer is behind: keep everything for the next expiry.
  for (Event& ev : batch) {
    pending& e = pend_[ev.Path];
    if (!ev.FromPath.empty()) e.from = std::move(ev.FromPath);
    e.rescan = e.rescan || ev.Rescan;
  }
  arm();
}

void Watcher::closeOut() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (timer_) clock_->Stop(timer_);
  timer_ = 0;
  out_.Close();
}

}  // namespace velbrook::watch
