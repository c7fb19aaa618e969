#include "screenshare/computeruse/screenshot.h"

namespace velbrook::computeruse {

base::Result<std::string> CapturePNG(desktop::XDisplay& display, const desktop::Monitor& monitor) {
  auto image = display.capture(monitor.bounds);
  if (!image.ok()) return image.error();
  return EncodePNG(*image);
}

}  // namespace velbrook::computeruse
