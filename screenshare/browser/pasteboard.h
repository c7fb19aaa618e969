// Pasteboard: the text the companion puts on the X11 CLIPBOARD selection. It owns the
// selection through a connection of its own (apart from the display layer's) with one
// event thread that answers requests for UTF8_STRING and TARGETS; without a display the
// text is only kept in memory. setString and string are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velbrook::browser {

class Pasteboard {
 public:
  // display: the X display name; none reads DISPLAY.
  explicit Pasteboard(std::optional<std::string> display = std::nullopt);
  ~Pasteboard();
  Pasteboard(const Pasteboard&) = delete;
  Pasteboard& operator=(const Pasteboard&) = delete;

  // Replaces the contents and takes the selection; returns once the selection is ours.
  void setString(std::string text);
  std::string string() const;

 private:
  void Loop();

  mutable std::mutex mu_;
  std::string text_;
  std::condition_variable cv_;
  uint64_t requested_ = 0, taken_ = 0;  // selection takings asked for and done
  void* display_ = nullptr;             // ::Display*, used by the event thread only after start
  unsigned long window_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace velbrook::browser
