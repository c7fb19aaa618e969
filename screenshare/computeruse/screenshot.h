// The runner's screenshots: the whole display at full pixel size, without the pointer, as
// PNG bytes. Plain functions, safe from any thread (the display layer serialises its calls).
#pragma once

#include <string>

#include "base/result.h"
#include "screenshare/desktop/display.h"

namespace velbrook::computeruse {

// An 8-bit RGB PNG of the image; an error for an empty image.
base::Result<std::string> EncodePNG(const desktop::Image& image);

// The monitor's rectangle of the screen captured and encoded.
base::Result<std::string> CapturePNG(desktop::XDisplay& display, const desktop::Monitor& monitor);

}  // namespace velbrook::computeruse
