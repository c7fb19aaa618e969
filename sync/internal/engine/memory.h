// Returning freed heap memory to the operating system, and the process's soft memory
// limit. The limiter owns one thread, started by Start and joined by Stop or the
// destructor; ReleaseFreedMemory is safe on any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/proc.h"

namespace velbrook::engine {

// Hands the allocator's free pages back to the operating system.
void ReleaseFreedMemory();

using base::ResidentBytes;

// A soft limit: never fails an allocation; when the resident size nears the limit the
// allocator's free memory goes back to the operating system.
// What the limiter measures and does; tests hand in their own.
struct MemoryPlatform {
  std::function<int64_t()> resident = ResidentBytes;
  std::function<void()> release = ReleaseFreedMemory;
};

class MemoryLimiter {
 public:
  // The resident size at which freed memory is released: nine tenths of the limit.
  static int64_t Threshold(int64_t limit) { return limit / 10 * 9; }
  static constexpr base::Duration kCheckEvery = std::chrono::seconds(5);

  explicit MemoryLimiter(int64_t limit_bytes, MemoryPlatform p = {});
  MemoryLimiter(const MemoryLimiter&) = delete;
  MemoryLimiter& operator=(const MemoryLimiter&) = delete;
  ~MemoryLimiter() { Stop(); }

  // One check: releases freed memory when the resident size is at the threshold or
  // above; true when it did.
  bool Check();
  // Makes the allocator return memory more eagerly, then checks every kCheckEvery.
  void Start();
  void Stop();

 private:
  const int64_t limit_;
  MemoryPlatform p_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace velbrook::engine
