#include <algorithm>

#include "sync/internal/merge/internal.h"
#include "sync/internal/merge/merge.h"

namespace velbrook::merge {
namespace {

using LineList = std::vector<std::string_view>;

constexpr std::string_view kMarkA = "<<<<<<< a\n";
constexpr std::string_view kMarkSep = "=======\n";
constexpr std::string_view kMarkB = ">>>>>>> b\n";

// An edit touches the hunk [start, end): an insertion at q when start <= q <= end, a
// deletion or replacement [s, e) when s <= end.
bool touches(const Edit& e, int64_t start, int64_t end) {
  if (e.AStart == e.AEnd) return start <= e.AStart && e.AStart <= end;
  return e.AStart <= end;
}

// One side's version of base lines [start, end) after its edits [from, to).
LineList sideResult(const LineList& base, const LineList& side, const std::vector<Edit>& edits,
                    size_t from, size_t to, int64_t start, int64_t end) {
  LineList out;
  int64_t t = start;
  for (size_t i = from; i < to; i++) {
    const Edit& e = edits[i];
    out.insert(out.end(), base.begin() + t, base.begin() + e.AStart);
    out.insert(out.end(), side.begin() + e.BStart, side.begin() + e.BEnd);
    t = e.AEnd;
  }
  if (t < end) out.insert(out.end(), base.begin() + t, base.begin() + end);
  return out;
}

MergeResult finish(std::string merged, int64_t conflicts, std::string_view a, std::string_view b) {
  MergeResult r;
  r.conflicts = conflicts;
  r.clean = conflicts == 0;
  if (merged == a) {
    r.side = "a";
  } else if (merged == b) {
    r.side = "b";
  }
  r.merged = std::move(merged);
  return r;
}

void append(std::string* out, const LineList& lines) {
  for (std::string_view l : lines) out->append(l);
}

}  // namespace

MergeResult Merge3(std::string_view base, std::string_view a, std::string_view b) {
  if (a == b) return {std::string(a), 0, true, "a"};
  if (base == a) return {std::string(b), 0, true, "b"};
  if (base == b) return {std::string(a), 0, true, "a"};

  const LineList bl = Lines(base), al = Lines(a), blB = Lines(b);
  std::vector<Edit> ea, eb;
  bool okA = diffCapped(bl, al, &ea);
  bool okB = diffCapped(bl, blB, &eb);
  std::string out;
  if (!okA || !okB) {
    // Too far apart to merge line by line: the whole text is one conflict.
    out.reserve(a.size() + b.size() + kMarkA.size() + kMarkSep.size() + kMarkB.size());
    out.append(kMarkA).append(a).append(kMarkSep).append(b).append(kMarkB);
    return finish(std::move(out), 1, a, b);
  }

  out.reserve(std::max(a.size(), b.size()));
  int64_t conflicts = 0;
  int64_t t = 0;
  size_t i = 0, j = 0;
  while (i < ea.size() || j < eb.size()) {
    int64_t start = i < ea.size() ? ea[i].AStart : eb[j].AStart;
    if (i < ea.size() && j < eb.size()) start = std::min(ea[i].AStart, eb[j].AStart);
    for (int64_t q = t; q < start; q++) out.append(bl[q]);
    t = start;

    int64_t end = start;
    const size_t i0 = i, j0 = j;
    for (bool added = true; added;) {
      added = false;
      while (i < ea.size() && touches(ea[i], start, end)) {
        end = std::max(end, ea[i++].AEnd);
        added = true;
      }
      while (j < eb.size() && touches(eb[j], start, end)) {
        end = std::max(end, eb[j++].AEnd);
        added = true;
      }
    }

    const bool hasA = i > i0, hasB = j > j0;
    LineList ra = sideResult(bl, al, ea, i0, i, start, end);
    if (!hasB) {
      append(&out, ra);
    } else {
      LineList rb = sideResult(bl, blB, eb, j0, j, start, end);
      if (!hasA || ra == rb) {
        append(&out, rb);
      } else {
        out.append(kMarkA);
        append(&out, ra);
        out.append(kMarkSep);
        append(&out, rb);
        out.append(kMarkB);
        conflicts++;
      }
    }
    t = end;
  }
  for (int64_t q = t; q < static_cast<int64_t>(bl.size()); q++) out.append(bl[q]);
  return finish(std::move(out), conflicts, a, b);
}

}  // namespace velbrook::merge
