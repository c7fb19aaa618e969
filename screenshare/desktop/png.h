// Images as PNG files, for the screenshots of the computer-use runner and of desktop
// control. A plain function; safe from any thread.
#pragma once

#include <string>

#include "base/result.h"
#include "screenshare/desktop/display.h"

namespace velbrook::desktop {

// An 8-bit RGB PNG of the image, compressed for speed; an error for an empty image.
base::Result<std::string> EncodePNG(const Image& image);

}  // namespace velbrook::desktop
