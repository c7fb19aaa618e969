#include "screenshare/desktop/control/image.h"

#include <algorithm>
#include <cmath>

namespace velbrook::screenshare::control {
namespace {

// For each output index, the source indices it covers with their weights (summing to 1):
// those of output o are all[first[o]] up to all[first[o + 1]].
struct Tap {
  int index;
  float weight;
};
struct Taps {
  std::vector<size_t> first;
  std::vector<Tap> all;
};

Taps AreaTaps(int source, int target) {
  Taps taps;
  taps.first.reserve(static_cast<size_t>(target) + 1);
  const double ratio = static_cast<double>(source) / target;
  for (int o = 0; o < target; ++o) {
    taps.first.push_back(taps.all.size());
    const double begin = o * ratio;
    const double end = std::min<double>(source, (o + 1) * ratio);
    for (int s = static_cast<int>(begin); s < source && s < end; ++s) {
      const double cover = std::min<double>(s + 1, end) - std::max<double>(s, begin);
      if (cover > 0) taps.all.push_back({s, static_cast<float>(cover / (end - begin))});
    }
  }
  taps.first.push_back(taps.all.size());
  return taps;
}

// lround(v) clamped to 0…255. v is a float, so v + 0.5 is exact in double and truncation
// rounds halves up as lround does for v >= 0; below 0 both end at 0.
uint8_t ToByte(float v) {
  const long r = static_cast<long>(static_cast<double>(v) + 0.5);
  return static_cast<uint8_t>(std::clamp(r, 0L, 255L));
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
  const Taps columns = AreaTaps(source.width, width);
  const Taps rows = AreaTaps(source.height, height);

  // Columns first, into one row of floats per source row, then rows. Each sum adds its
  // taps in order from 0, in single precision. The rows of one output row are consecutive
  // and the next output row starts at or after the last of them, so a ring of as many
  // rows as the most taps keeps every row needed, each made once.
  const size_t stride = static_cast<size_t>(width) * 3;
  size_t slots = 1;
  for (int y = 0; y < height; ++y) slots = std::max(slots, rows.first[y + 1] - rows.first[y]);
  std::vector<float> ring(slots * stride);
  std::vector<int> held(slots, -1);
  auto horizontal = [&](int sy) -> const float* {
    const size_t slot = static_cast<size_t>(sy) % slots;
    float* out = &ring[slot * stride];
    if (held[slot] == sy) return out;
    held[slot] = sy;
    const uint8_t* in = &source.rgb[static_cast<size_t>(sy) * source.width * 3];
    for (int x = 0; x < width; ++x) {
      float r = 0, g = 0, b = 0;
      for (size_t t = columns.first[x]; t < columns.first[x + 1]; ++t) {
        const Tap& tap = columns.all[t];
        const uint8_t* p = in + static_cast<size_t>(tap.index) * 3;
        r += p[0] * tap.weight;
        g += p[1] * tap.weight;
        b += p[2] * tap.weight;
      }
      out[x * 3] = r;
      out[x * 3 + 1] = g;
      out[x * 3 + 2] = b;
    }
    return out;
  };
  desktop::Image result;
  result.width = width;
  result.height = height;
  result.rgb.resize(static_cast<size_t>(height) * stride);
  std::vector<float> acc(stride);
  for (int y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t t = rows.first[y]; t < rows.first[y + 1]; ++t) {
      const float* in = horizontal(rows.all[t].index);
      const float w = rows.all[t].weight;
      for (size_t i = 0; i < stride; ++i) acc[i] += in[i] * w;
    }
    uint8_t* out = &result.rgb[static_cast<size_t>(y) * stride];
    for (size_t i = 0; i < stride; ++i) out[i] = ToByte(acc[i]);
  }
  return result;
}

}  // namespace velbrook::screenshare::control
