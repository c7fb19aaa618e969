// Image work of the screenshots: the pointer drawn in and scaling down by area averaging. Plain
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "screenshare/desktop/display.h"

namespace velbrook::screenshare::control {

// A pointer image: premultiplied ARGB values, one per pixel, rows top first.
struct CursorImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;
};

// Draws the cursor with its top-left corner at (left, top) of the image, over what is
// there; parts outside the image are cut off.
void DrawCursor(desktop::Image& image, const CursorImage& cursor, int left, int top);

// Each output pixel the mean of the source area it covers, partly covered pixels by
// their share. Sizes below 1 give an empty image; the same size is a copy.
desktop::Image ScaleByAreaAverage(const desktop::Image& source, int width, int height);

}  // namespace velbrook::screenshare::control
