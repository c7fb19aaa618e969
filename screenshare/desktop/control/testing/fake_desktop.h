// A desktop for the executor's tests whose every answer the test sets; the input goes to
// a recording sink. Used by one test thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "screenshare/desktop/control/platform.h"

namespace velbrook::screenshare::control::testing {

class FakeDesktop final : public DesktopPlatform {
 public:
  std::vector<DisplayInfo> displays{{7, 0, 0, 1512, 982}};
  double scale = 2;
  bool trusted = true;
  int prompts = 0;
  std::optional<input::Point> pointer;
  std::function<bool(int look)> running = [](int) { return false; };
  base::Result<int> opener_result = 0;
  int looks = 0;
  int opener_runs = 0;
  int pauses = 0;
  input::RecordingSink sink;

  std::optional<DisplayInfo> MainDisplay() override {
    if (displays.empty()) return std::nullopt;
    return displays.front();
  }
  std::vector<DisplayInfo> Displays() override { return displays; }
  std::optional<double> BackingScale() override { return scale; }
  base::Result<desktop::Image> CaptureWithCursor(const DisplayInfo& d) override {
    desktop::Image img;
    img.width = static_cast<int>(d.width * scale);
    img.height = static_cast<int>(d.height * scale);
    img.rgb.assign(static_cast<size_t>(img.width) * img.height * 3, 200);
    return img;
  }
  std::optional<input::Point> PointerLocation() override { return pointer; }
  bool AccessibilityTrusted() override { return trusted; }
  void PromptAccessibility() override { ++prompts; }
  bool ActivateRunningApplication(const std::string&) override { return running(++looks); }
  base::Result<int> OpenApplication(const std::string&) override {
    ++opener_runs;
    return opener_result;
  }
  void Pause(std::chrono::milliseconds) override { ++pauses; }
  input::EventSink& Events() override { return sink; }
};

}  // namespace velbrook::screenshare::control::testing
