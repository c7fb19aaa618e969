#include "screenshare/computeruse/steering.h"

#include <utility>

namespace velbrook::computeruse {

void OpenAIComputerUseSteering::replace(std::string text) {
  std::lock_guard lock(mu_);
  latestInstructions_ = std::move(text);
}

void OpenAIComputerUseSteering::enqueue(std::string text) {
  std::lock_guard lock(mu_);
  queuedInstructions_.push_back(std::move(text));
}

std::optional<std::string> OpenAIComputerUseSteering::takeLatest() {
  std::lock_guard lock(mu_);
  return std::exchange(latestInstructions_, std::nullopt);
}

std::optional<std::string> OpenAIComputerUseSteering::takeNextQueued() {
  std::lock_guard lock(mu_);
  if (queuedInstructions_.empty()) return std::nullopt;
  std::string first = std::move(queuedInstructions_.front());
  queuedInstructions_.pop_front();
  return first;
}

}  // namespace velbrook::computeruse
