// X11Clipboard: the text a desktop program puts on the X11 CLIPBOARD selection (the
// screen-share companion's pasteboard, the menu-bar app's copy items). It owns the
// selection through a connection of its own (apart from the program's other X
// connections) with one event thread that answers requests for UTF8_STRING and TARGETS;
// without a display the text is only kept in memory. setString and string are safe from
// any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velbrook::clipboard {

class X11Clipboard {
 public:
  // display: the X display name; none reads DISPLAY.
  explicit X11Clipboard(std::optional<std::string> display = std::nullopt);
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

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

}  // namespace velbrook::clipboard
