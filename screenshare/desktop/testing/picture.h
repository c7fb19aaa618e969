// A desktop-like picture for benchmarks of screenshots: flat panels of colour with lines
// of text-like detail, about as hard to scale and compress as a real desktop.
#pragma once

#include "screenshare/desktop/display.h"

namespace velbrook::desktop::testing {

// The picture at width × height.
Image DesktopLikeImage(int width, int height);

// Makes the picture the background of the display's root window, filling the screen.
void ShowDesktopLikePicture(XDisplay& display);

}  // namespace velbrook::desktop::testing
