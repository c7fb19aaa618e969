// The X11 display layer of the screen-share companion: one connection to the X server
// named by DISPLAY, the main display, captures of a rectangle of it and the questions the
// permission probe asks.
//
// The connection is opened on first use and kept; every Xlib call on it is made with the
// connection's lock held, so the layer may be used from any thread. Without a display (no
// DISPLAY, or a server that cannot be reached) nothing can be captured: main() is none and
// a capture fails with kNoDisplay. Later work (input synthesis, screenshots) reaches the
// connection through With().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _XDisplay Display;

namespace velbrook::desktop {

// "no X display is available"
extern const base::Error kNoDisplay;
// "the X server refused the capture"
extern const base::Error kCaptureRefused;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// A monitor of the screen. On X11 a point is a pixel (the scale is 1).
struct Monitor {
  uint32_t id = 0;  // the RandR output, or the screen's root window for the whole screen
  Rect bounds;      // in points
  int pixelWidth = 0;
  int pixelHeight = 0;
};

// Pixels as rows of red, green and blue bytes, top row first.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

class XDisplay {
 public:
  // The process's display, from DISPLAY.
  static XDisplay& Shared();
  // A display of its own; an empty name: no display.
  explicit XDisplay(std::optional<std::string> name);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // Whether the connection is open (opening it now if it was not tried yet).
  bool available();
  // The main display: RandR's primary monitor, else its first, else the whole screen.
  std::optional<Monitor> main();
  // The pixels of a rectangle of the screen, in root-window coordinates.
  base::Result<Image> capture(const Rect& r);
  // The same into out, whose buffer is reused (a frame loop allocates nothing).
  base::Error captureInto(const Rect& r, Image& out);
  // Whether the server has the named extension ("XTEST", "MIT-SHM").
  bool hasExtension(const char* name);

  // Runs fn with the open connection under its lock; false without a display.
  bool With(const std::function<void(::Display*)>& fn);

 private:
  ::Display* OpenLocked();  // with mu_ held
  base::Error CaptureLocked(::Display* d, const Rect& r, Image& out);

  const std::optional<std::string> name_;
  std::mutex mu_;
  bool tried_ = false;
  ::Display* display_ = nullptr;
  std::map<std::string, bool> extensions_;  // asked of this connection so far
  struct Shm;
  std::unique_ptr<Shm> shm_;
};

// Screen Recording is granted when the display is open and a 1×1 image of its root can be
// read; Accessibility when the display is open and has XTEST.
bool CanCaptureScreen(XDisplay& display);
bool CanSynthesizeInput(XDisplay& display);

}  // namespace velbrook::desktop
