// Video frames of a capture: scaled to fit a size and encoded as JPEG. Plain functions;
// safe from any thread.
#pragma once

#include <string>

#include "base/result.h"
#include "screenshare/desktop/display.h"

namespace velbrook::desktop {

// img made as large as fits within maxWidth × maxHeight with its aspect ratio kept
// (never larger than it is); each pixel is the average of the pixels it covers.
Image ScaleToFit(const Image& img, int maxWidth, int maxHeight);
// The same into out, whose buffer is reused; false (out untouched) when img fits already.
bool ScaleToFitInto(const Image& img, int maxWidth, int maxHeight, Image& out);

// The JPEG file of img.
base::Result<std::string> EncodeJpeg(const Image& img, int quality = 80);

// The pixels of a JPEG file (tests).
base::Result<Image> DecodeJpeg(const std::string& jpeg);

}  // namespace velbrook::desktop
