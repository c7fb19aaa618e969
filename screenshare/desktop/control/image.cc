#include "screenshare/desktop/control/image.h"

#include <algorithm>
#include <cmath>

namespace velbrook::screenshare::control {
namespace {

// For each output index, the source indices it covers with their weights (summing to 1).
struct Tap {
  int index;
  float weight;
};

std::vector<std::vector<Tap>> AreaTaps(int source, int target) {
  std::vector<std::vector<Tap>> taps(static_cast<size_t>(target));
  const double ratio = static_cast<double>(source) / target;
  for (int o = 0; o < target; ++o) {
    const double begin = o * ratio;
    const double end = std::min<double>(source, (o + 1) * ratio);
    for (int s = static_cast<int>(begin); s < source && s < end; ++s) {
      const double cover = std::min<double>(s + 1, end) - std::max<double>(s, begin);
      if (cover > 0) taps[o].push_back({s, static_cast<float>(cover / (end - begin))});
    }
  }
  return taps;
}

}  // namespace

void DrawCursor(desktop::Image& image, const CursorImage& cursor, int left, int top) {
  for (int cy = 0; cy < cursor.height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= image.height) continue;
    for (int cx = 0; cx < cursor.width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= image.width) continue;
      const uint32_t p = cursor.argb[static_cast<size_t>(cy) * cursor.width + cx];
      const uint32_t a = p >> 24;
      if (a == 0 && (p & 0xffffff) == 0) continue;
      uint8_t* dst = &image.rgb[(static_cast<size_t>(y) * image.width + x) * 3];
      const uint32_t src[3] = {(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff};
      for (int c = 0; c < 3; ++c) {
        // Premultiplied: result = source + destination × (1 − alpha).
        const uint32_t v = src[c] + (dst[c] * (255 - a) + 127) / 255;
        dst[c] = static_cast<uint8_t>(std::min<uint32_t>(v, 255));
      }
    }
  }
}

desktop::Image ScaleByAreaAverage(const desktop::Image& source, int width, int height) {
  if (width < 1 || height < 1 || source.width < 1 || source.height < 1) return {};
  if (width == source.width && height == source.height) return source;
  const auto columns = AreaTaps(source.width, width);
  const auto rows = AreaTaps(source.height, height);

  // Columns first, into one row of floats per source row, then rows.
  std::vector<float> horizontal(static_cast<size_t>(source.height) * width * 3);
  for (int y = 0; y < source.height; ++y) {
    const uint8_t* in = &source.rgb[static_cast<size_t>(y) * source.width * 3];
    float* out = &horizontal[static_cast<size_t>(y) * width * 3];
    for (int x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      for (const Tap& t : columns[x]) {
        const uint8_t* p = in + static_cast<size_t>(t.index) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += p[c] * t.weight;
      }
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = acc[c];
    }
  }
  desktop::Image result;
  result.width = width;
  result.height = height;
  result.rgb.resize(static_cast<size_t>(width) * height * 3);
  const size_t stride = static_cast<size_t>(width) * 3;
  for (int y = 0; y < height; ++y) {
    uint8_t* out = &result.rgb[y * stride];
    for (size_t i = 0; i < stride; ++i) {
      float acc = 0;
      for (const Tap& t : rows[y]) acc += horizontal[t.index * stride + i] * t.weight;
      out[i] = static_cast<uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
    }
  }
  return result;
}

}  // namespace velbrook::screenshare::control
