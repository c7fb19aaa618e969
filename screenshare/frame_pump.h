// FramePump: the video of the companion's screen-share tracks. While a track of a display
// or a window is published, one thread captures that display, or the window's rectangle
// on the screen, at the track's frame rate, scales the image to fit the track's size and
// sends it as JPEG through the loopback room to the viewers that subscribe. A display that
// is not the main one, a window that is not on the screen, or a capture that fails, sends
// nothing for that frame.
//
// Made by the app object and kept for the life of the process; its thread only reads the
// room's publications and the display.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "screenshare/desktop/display.h"
#include "screenshare/room/loopback_room.h"

namespace velbrook::screenshare {

// The display's top-level windows as the room client's window sources, the companion's
// own left out; the application's identifier is the window's class.
std::vector<room::WindowSource> WindowCaptureSources(desktop::XDisplay& display);

class FramePump {
 public:
  FramePump(room::LoopbackRoom& room, desktop::XDisplay& display);
  ~FramePump();
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;

 private:
  void Run();
  // Sends one frame of each published display track; the frame rate to wait by.
  int SendFrames();

  room::LoopbackRoom& room_;
  desktop::XDisplay& display_;
  desktop::Image captured_, scaled_;  // kept from frame to frame
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velbrook::screenshare
