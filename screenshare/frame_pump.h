// FramePump: the video of the companion's screen-share tracks. While a track of a display
// is published, one thread captures that display at the track's frame rate, scales the
// image to fit the track's size and sends it as JPEG through the loopback room to the
// viewers that subscribe. A display that is not the main one, or a capture that fails,
// sends nothing for that frame.
//
// Made by the app object and kept for the life of the process; its thread only reads the
// room's publications and the display.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "screenshare/desktop/display.h"
#include "screenshare/room/loopback_room.h"

namespace velbrook::screenshare {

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
