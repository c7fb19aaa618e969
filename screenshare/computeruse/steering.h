// OpenAIComputerUseSteering: the later instructions of one computer-use run. The run
// control writes a steer (which replaces an undelivered one) or appends a queued
// instruction; the runner takes them on its own thread. One mutex serialises every
// operation, so any thread may call them.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace velbrook::computeruse {

class OpenAIComputerUseSteering {
 public:
  // An undelivered older steer is overwritten.
  void replace(std::string text);
  void enqueue(std::string text);
  // The newest undelivered steer, which is then gone.
  std::optional<std::string> takeLatest();
  // The first queued instruction, removed; none when the queue is empty.
  std::optional<std::string> takeNextQueued();

 private:
  std::mutex mu_;
  std::optional<std::string> latestInstructions_;
  std::deque<std::string> queuedInstructions_;
};

}  // namespace velbrook::computeruse
