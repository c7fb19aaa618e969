#include "sync/internal/engine/memory.h"

#include <malloc.h>
#include <unistd.h>

namespace velbrook::engine {

// The sanitizers' allocators replace glibc's heap; trimming it then only races them.
#if defined(VELBROOK_ASAN)
void ReleaseFreedMemory() {}
#else
void ReleaseFreedMemory() { malloc_trim(0); }
#endif

MemoryLimiter::MemoryLimiter(int64_t limit_bytes, MemoryPlatform p)
    : limit_(limit_bytes), p_(std::move(p)) {}

bool MemoryLimiter::Check() {
  if (p_.resident() < Threshold(limit_)) return false;
  p_.release();
  return true;
}

void MemoryLimiter::Start() {
  // Fixed thresholds instead of glibc's sliding ones: content frames (up to a few MiB)
  // are reused from the heap rather than mapped and unmapped one by one, which costs
  // page faults and zeroing for every chunk, and a free surplus above 16 MiB at the top
  // of the heap goes back to the system.
#if !defined(VELBROOK_ASAN)
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
#endif
  thread_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (cv_.wait_for(lock, kCheckEvery, [this] { return stop_; })) break;
      lock.unlock();
      Check();
      lock.lock();
    }
  });
}

void MemoryLimiter::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace velbrook::engine
