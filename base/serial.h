// Serial: runs operations one at a time, each of which may give way while it waits (for
// a reply, a pause), so that other operations run in between; the waiting one then takes
// its turn back before it goes on. An object's methods call Run; safe from any thread.
// Waiters take their turn in the order the mutex grants it, not strictly in arrival order.
#pragma once

#include <mutex>
#include <utility>

namespace base {

class Serial {
 public:
  // The running operation's hold on the turn; only its own thread uses it.
  class Turn {
   public:
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

    // Runs f without the turn and returns what it returns once the turn is back.
    template <typename F>
    decltype(auto) GiveWay(F&& f) {
      struct Retake {
        std::unique_lock<std::mutex>& lock;
        ~Retake() { lock.lock(); }
      };
      lock_.unlock();
      Retake retake{lock_};
      return std::forward<F>(f)();
    }

   private:
    friend class Serial;
    explicit Turn(std::mutex& mu) : lock_(mu) {}
    std::unique_lock<std::mutex> lock_;
  };

  Serial() = default;
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  // f(Turn&) runs as one operation.
  template <typename F>
  decltype(auto) Run(F&& f) {
    Turn turn(mu_);
    return std::forward<F>(f)(turn);
  }

 private:
  std::mutex mu_;
};

}  // namespace base
