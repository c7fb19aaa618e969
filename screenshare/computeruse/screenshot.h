// The runner's screenshots: the whole display at full pixel size, without the pointer, as
// PNG bytes. Plain functions, safe from any thread (the display layer serialises its calls).
#pragma once

#include <string>

#include "base/result.h"
#include "screenshare/desktop/display.h"
#include "screenshare/desktop/png.h"

namespace velbrook::computeruse {

using desktop::EncodePNG;

// The monitor's rectangle of the screen captured and encoded.
base::Result<std::string> CapturePNG(desktop::XDisplay& display, const desktop::Monitor& monitor);

}  // namespace velbrook::computeruse
