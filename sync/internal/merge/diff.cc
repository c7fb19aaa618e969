#include <algorithm>
#include <climits>
#include <cstring>

#include "sync/internal/merge/internal.h"
#include "sync/internal/merge/merge.h"

namespace velbrook::merge {
namespace {

using Lines_ = std::vector<std::string_view>;

// The greedy O(ND) shortest edit script of Myers on x[xo, xo+n) and y[yo, yo+m). Only
// the live diagonals are kept: the copy saved before step d holds the d values of
// diagonals -(d-1), -(d-1)+2, ..., d-1, which is all that the backtrack of step d reads.
// Returns false when the distance passes kMaxEditDistance.
bool myers(const Lines_& x, int64_t xo, int64_t n, const Lines_& y, int64_t yo, int64_t m,
           std::vector<Edit>* out) {
  if (n == 0 && m == 0) return true;
  if (n == 0) {
    out->push_back({0, 0, 0, m});
    return true;
  }
  if (m == 0) {
    out->push_back({0, n, 0, 0});
    return true;
  }
  const int64_t maxD = std::min(n + m, kMaxEditDistance);
  if (n + m >= INT32_MAX) return false;
  const int64_t off = maxD + 1;
  std::vector<int64_t> v(2 * maxD + 3, 0);
  // snaps[base(d) + (k + d - 1) / 2] = v[k] as it was before step d.
  std::vector<int32_t> snaps;
  auto snapBase = [](int64_t d) { return d * (d - 1) / 2; };

  int64_t dist = -1;
  for (int64_t d = 0; d <= maxD && dist < 0; d++) {
    for (int64_t k = -(d - 1); k <= d - 1; k += 2)
      snaps.push_back(static_cast<int32_t>(v[k + off]));
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x0;
      if (k == -d || (k != d && v[k - 1 + off] < v[k + 1 + off])) {
        x0 = v[k + 1 + off];
      } else {
        x0 = v[k - 1 + off] + 1;
      }
      int64_t y0 = x0 - k;
      while (x0 < n && y0 < m && x[xo + x0] == y[yo + y0]) {
        x0++;
        y0++;
      }
      v[k + off] = x0;
      if (x0 >= n && y0 >= m) {
        dist = d;
        break;
      }
    }
  }
  if (dist < 0) return false;

  std::vector<Edit> rev;
  int64_t px = n, py = m;
  for (int64_t d = dist; d > 0; d--) {
    auto snap = [&](int64_t k) -> int64_t { return snaps[snapBase(d) + (k + d - 1) / 2]; };
    int64_t k = px - py;
    int64_t prev;
    if (k == -d) {
      prev = k + 1;
    } else if (k == d) {
      prev = k - 1;
    } else {
      prev = snap(k - 1) < snap(k + 1) ? k + 1 : k - 1;
    }
    int64_t sx = snap(prev);
    int64_t sy = sx - prev;
    while (px > sx && py > sy) {
      px--;
      py--;
    }
    if (px == sx) {
      rev.push_back({px, px, sy, sy + 1});
    } else {
      rev.push_back({sx, sx + 1, py, py});
    }
    px = sx;
    py = sy;
  }
  for (auto it = rev.rbegin(); it != rev.rend(); ++it) {
    if (!out->empty() && out->back().AEnd == it->AStart && out->back().BEnd == it->BStart) {
      out->back().AEnd = it->AEnd;
      out->back().BEnd = it->BEnd;
    } else {
      out->push_back(*it);
    }
  }
  return true;
}

}  // namespace

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  size_t n = 0;
  for (const char* p = begin; p < end; n++) {
    const void* nl = std::memchr(p, '\n', end - p);
    p = nl ? static_cast<const char*>(nl) + 1 : end;
  }
  lines.reserve(n);
  for (const char* p = begin; p < end;) {
    const void* nl = std::memchr(p, '\n', end - p);
    const char* next = nl ? static_cast<const char*>(nl) + 1 : end;
    lines.emplace_back(p, next - p);
    p = next;
  }
  return lines;
}

bool diffCapped(const std::vector<std::string_view>& x, const std::vector<std::string_view>& y,
                std::vector<Edit>* out) {
  const int64_t nx = static_cast<int64_t>(x.size()), ny = static_cast<int64_t>(y.size());
  int64_t p = 0;
  while (p < nx && p < ny && x[p] == y[p]) p++;
  int64_t s = 0;
  while (s < nx - p && s < ny - p && x[nx - 1 - s] == y[ny - 1 - s]) s++;
  out->clear();
  bool ok = myers(x, p, nx - p - s, y, p, ny - p - s, out);
  if (!ok) {
    out->clear();
    out->push_back({0, nx - p - s, 0, ny - p - s});
  }
  for (Edit& e : *out) {
    e.AStart += p;
    e.AEnd += p;
    e.BStart += p;
    e.BEnd += p;
  }
  return ok;
}

std::vector<Edit> Diff(const std::vector<std::string_view>& x,
                       const std::vector<std::string_view>& y) {
  std::vector<Edit> out;
  diffCapped(x, y, &out);
  return out;
}

}  // namespace velbrook::merge
