#include "screenshare/frame_pump.h"

#include <unistd.h>

#include "screenshare/desktop/frames.h"
#include "screenshare/desktop/windows.h"

namespace velbrook::screenshare {

namespace {
// How often the publications are looked at while none sends.
constexpr int kIdleRate = 10;
}  // namespace

std::vector<room::WindowSource> WindowCaptureSources(desktop::XDisplay& display) {
  std::vector<room::WindowSource> out;
  for (desktop::WindowSource& w : desktop::ListWindows(display, ::getpid())) {
    room::WindowSource s;
    s.windowID = static_cast<uint32_t>(w.windowId);
    s.title = std::move(w.title);
    s.applicationName = w.applicationId;
    if (!w.applicationId.empty()) s.bundleIdentifier = w.applicationId;
    if (w.pid) s.processID = static_cast<int32_t>(*w.pid);
    s.isOnScreen = w.isOnScreen;
    out.push_back(std::move(s));
  }
  return out;
}

FramePump::FramePump(room::LoopbackRoom& room, desktop::XDisplay& display)
    : room_(room), display_(display), thread_([this] { Run(); }) {}

FramePump::~FramePump() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void FramePump::Run() {
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    const int fps = SendFrames();
    lock.lock();
    next += std::chrono::microseconds(1'000'000 / std::max(1, fps));
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a slow frame is not caught up by a burst
    cv_.wait_until(lock, next, [this] { return stop_; });
  }
}

int FramePump::SendFrames() {
  int fps = kIdleRate;
  for (const auto& pub : room_.localTrackPublications()) {
    const auto& track = pub->track;
    if (!track || track->source() != room::TrackSource::kScreenShareVideo) continue;
    const room::CaptureSource& source = track->captureSource();
    std::optional<desktop::Rect> area;
    if (source.display) {
      auto main = display_.main();
      if (main && main->id == source.display->displayID) area = main->bounds;
    } else if (source.window) {
      area = desktop::VisibleFrame(display_, source.window->windowID);
    }
    if (!area) continue;
    const room::ScreenShareCaptureOptions& o = track->captureOptions();
    fps = o.fps;
    if (display_.captureInto(*area, captured_)) continue;
    const bool scaled =
        desktop::ScaleToFitInto(captured_, o.dimensions.width, o.dimensions.height, scaled_);
    auto jpeg = desktop::EncodeJpeg(scaled ? scaled_ : captured_);
    if (jpeg.ok()) (void)room_.sendFrame(pub->sid, *jpeg);
  }
  return fps;
}

}  // namespace velbrook::screenshare
