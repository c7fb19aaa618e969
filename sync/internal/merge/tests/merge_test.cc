#include "sync/internal/merge/merge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::merge {
namespace {

using LineList = std::vector<std::string_view>;

// y rebuilt from x and Diff(x, y).
std::string Apply(const LineList& x, const LineList& y, const std::vector<Edit>& edits) {
  std::string out;
  int64_t t = 0;
  for (const Edit& e : edits) {
    for (; t < e.AStart; t++) out.append(x[t]);
    for (int64_t q = e.BStart; q < e.BEnd; q++) out.append(y[q]);
    t = e.AEnd;
  }
  for (; t < static_cast<int64_t>(x.size()); t++) out.append(x[t]);
  return out;
}

// The textbook form of the diff: trimming, then Myers with a full copy of the search
// array per step. The package keeps only the live diagonals and must agree exactly,
// ties included.
std::vector<Edit> ReferenceDiff(const LineList& x, const LineList& y) {
  const int64_t nx = x.size(), ny = y.size();
  int64_t p = 0, s = 0;
  while (p < nx && p < ny && x[p] == y[p]) p++;
  while (s < nx - p && s < ny - p && x[nx - 1 - s] == y[ny - 1 - s]) s++;
  const int64_t n = nx - p - s, m = ny - p - s;
  std::vector<Edit> edits;
  if (n == 0 && m == 0) return edits;
  if (n == 0 || m == 0) {
    edits.push_back({p, p + n, p, p + m});
    return edits;
  }
  const int64_t max = n + m;
  std::vector<int64_t> v(2 * max + 2, 0);
  std::vector<std::vector<int64_t>> trace;
  for (int64_t d = 0; d <= max; d++) {
    trace.push_back(v);
    bool done = false;
    for (int64_t k = -d; k <= d; k += 2) {
      int64_t x0 = (k == -d || (k != d && v[k - 1 + max] < v[k + 1 + max])) ? v[k + 1 + max]
                                                                            : v[k - 1 + max] + 1;
      int64_t y0 = x0 - k;
      while (x0 < n && y0 < m && x[p + x0] == y[p + y0]) x0++, y0++;
      v[k + max] = x0;
      if (x0 >= n && y0 >= m) done = true;
      if (done) break;
    }
    if (done) break;
  }
  std::vector<Edit> rev;
  int64_t cx = n, cy = m;
  for (int64_t d = static_cast<int64_t>(trace.size()) - 1; d >= 0; d--) {
    const std::vector<int64_t>& t = trace[d];
    int64_t k = cx - cy;
    int64_t prev = k == -d  ? k + 1
                   : k == d ? k - 1
                            : (t[k - 1 + max] < t[k + 1 + max] ? k + 1 : k - 1);
    int64_t px = t[prev + max], py = px - prev;
    while (cx > px && cy > py) cx--, cy--;
    if (d > 0) rev.push_back(cx == px ? Edit{cx, cx, py, py + 1} : Edit{px, px + 1, cy, cy});
    cx = px;
    cy = py;
  }
  for (auto it = rev.rbegin(); it != rev.rend(); ++it) {
    Edit e{it->AStart + p, it->AEnd + p, it->BStart + p, it->BEnd + p};
    if (!edits.empty() && edits.back().AEnd == e.AStart && edits.back().BEnd == e.BStart) {
      edits.back().AEnd = e.AEnd;
      edits.back().BEnd = e.BEnd;
    } else {
      edits.push_back(e);
    }
  }
  return edits;
}

TEST(LinesTest, Splitting) {
  EXPECT_EQ(Lines("x\ny"), (LineList{"x\n", "y"}));
  EXPECT_EQ(Lines("x\n"), (LineList{"x\n"}));
  EXPECT_EQ(Lines(""), LineList{});
  EXPECT_EQ(Lines("\n\n"), (LineList{"\n", "\n"}));
  // The lines share the text's bytes.
  std::string_view text = "ab\ncd";
  EXPECT_EQ(Lines(text)[1].data(), text.data() + 3);
}

TEST(DiffTest, Cases) {
  struct Case {
    std::string_view x, y;
    std::vector<Edit> want;
  };
  const Case cases[] = {
      {"", "", {}},
      {"a\n", "a\n", {}},
      {"", "a\nb\n", {{0, 0, 0, 2}}},
      {"a\nb\n", "", {{0, 2, 0, 0}}},
      {"a\nb\nc\n", "a\nB\nc\n", {{1, 2, 1, 2}}},
      {"a\nb\nc\n", "a\nc\n", {{1, 2, 1, 1}}},
      {"a\nc\n", "a\nb\nc\n", {{1, 1, 1, 2}}},
      // Separate changes stay separate hunks; neighbouring steps join.
      {"a\nb\nc\nd\ne\n", "A\nb\nc\nD\ne\n", {{0, 1, 0, 1}, {3, 4, 3, 4}}},
      {"a\nb\nc\n", "x\ny\nc\n", {{0, 2, 0, 2}}},
      // A missing final newline makes a different line.
      {"a\nb", "a\nb\n", {{1, 2, 1, 2}}},
  };
  for (const Case& c : cases) {
    LineList x = Lines(c.x), y = Lines(c.y);
    EXPECT_EQ(Diff(x, y), c.want) << c.x << " -> " << c.y;
  }
}

// Diff(x, y) applied to x gives y, its edits are ordered and never touch, and they are
// exactly those of the textbook algorithm.
TEST(DiffTest, RandomizedApplyGivesTarget) {
  std::mt19937 rng(12345);
  const char* vocab[] = {"a\n", "b\n", "c\n", "d\n", "e\n", "", "f"};
  auto gen = [&](int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += vocab[rng() % 5];
    if (rng() % 3 == 0) s += vocab[6];
    return s;
  };
  for (int iter = 0; iter < 2000; iter++) {
    std::string xs = gen(rng() % 30), ys;
    // y: x with random edits, or an unrelated text.
    if (rng() % 4 == 0) {
      ys = gen(rng() % 30);
    } else {
      LineList xl = Lines(xs);
      for (size_t i = 0; i < xl.size(); i++) {
        int r = rng() % 10;
        if (r == 0) continue;                // delete
        if (r == 1) ys += vocab[rng() % 5];  // insert before
        if (r == 2) {
          ys += vocab[rng() % 5];  // replace
          continue;
        }
        ys += xl[i];
      }
    }
    LineList x = Lines(xs), y = Lines(ys);
    std::vector<Edit> edits = Diff(x, y);
    ASSERT_EQ(Apply(x, y, edits), ys) << "x=" << xs << " y=" << ys;
    ASSERT_EQ(edits, ReferenceDiff(x, y)) << "x=" << xs << " y=" << ys;
    for (size_t i = 1; i < edits.size(); i++) {
      ASSERT_TRUE(edits[i].AStart > edits[i - 1].AEnd || edits[i].BStart > edits[i - 1].BEnd)
          << "touching edits for x=" << xs << " y=" << ys;
    }
  }
}

// Past the distance cap the diff is still correct, as one replacement of the middle.
TEST(DiffTest, CappedDistanceStillApplies) {
  std::string xs = "head\n", ys = "head\n";
  for (int i = 0; i < 3000; i++) {
    xs += "x" + std::to_string(i) + "\n";
    ys += "y" + std::to_string(i) + "\n";
  }
  xs += "tail\n";
  ys += "tail\n";
  LineList x = Lines(xs), y = Lines(ys);
  std::vector<Edit> edits = Diff(x, y);
  EXPECT_EQ(edits, (std::vector<Edit>{{1, 3001, 1, 3001}}));
  EXPECT_EQ(Apply(x, y, edits), ys);
}

TEST(Merge3Test, Cases) {
  struct Case {
    std::string_view name, base, a, b, merged;
    int64_t conflicts;
    std::string_view side;
  };
  const Case cases[] = {
      {"equal sides", "x\n", "same\n", "same\n", "same\n", 0, "a"},
      {"only b changed", "1\n2\n", "1\n2\n", "1\nB\n", "1\nB\n", 0, "b"},
      {"only a changed", "1\n2\n", "1\nA\n", "1\n2\n", "1\nA\n", 0, "a"},
      {"separate lines", "1\n2\n3\n4\n5\n", "A\n2\n3\n4\n5\n", "1\n2\n3\n4\nB\n", "A\n2\n3\n4\nB\n",
       0, ""},
      {"neighbouring lines", "1\n2\n3\n4\n", "1\nA\n3\n4\n", "1\n2\nB\n4\n",
       "1\n<<<<<<< a\nA\n3\n=======\n2\nB\n>>>>>>> b\n4\n", 1, ""},
      {"identical change", "1\n2\n3\n4\n5\n", "1\nX\n3\n4\nA\n", "1\nX\n3\n4\n5\n",
       "1\nX\n3\n4\nA\n", 0, "a"},
      // The shared change sits in a larger hunk on b's side: the hunks differ.
      {"overlapping hunks", "1\n2\n3\n4\n5\n", "1\nX\n3\nA\n5\n", "Y\nX\n3\n4\n5\n",
       "<<<<<<< a\n1\nX\n=======\nY\nX\n>>>>>>> b\n3\nA\n5\n", 1, ""},
      {"both append", "1\n", "1\na\n", "1\nb\n", "1\n<<<<<<< a\na\n=======\nb\n>>>>>>> b\n", 1, ""},
      {"delete vs modify", "1\n2\n3\n", "1\n3\n", "1\nB\n3\n",
       "1\n<<<<<<< a\n=======\nB\n>>>>>>> b\n3\n", 1, ""},
      {"insert in separate places", "1\n2\n3\n", "0\n1\n2\n3\n", "1\n2\n3\n4\n", "0\n1\n2\n3\n4\n",
       0, ""},
      {"empty base both add", "", "a\n", "b\n", "<<<<<<< a\na\n=======\nb\n>>>>>>> b\n", 1, ""},
      {"two conflicts", "1\n2\n3\n4\n5\n", "A\n2\n3\n4\nA\n", "B\n2\n3\n4\nB\n",
       "<<<<<<< a\nA\n=======\nB\n>>>>>>> b\n2\n3\n4\n<<<<<<< a\nA\n=======\nB\n>>>>>>> b\n", 2,
       ""},
  };
  for (const Case& c : cases) {
    MergeResult r = Merge3(c.base, c.a, c.b);
    EXPECT_EQ(r.merged, c.merged) << c.name;
    EXPECT_EQ(r.conflicts, c.conflicts) << c.name;
    EXPECT_EQ(r.clean, c.conflicts == 0) << c.name;
    EXPECT_EQ(r.side, c.side) << c.name;
  }
}

// Random non-overlapping edits on both sides always merge cleanly into both changes.
TEST(Merge3Test, RandomizedDisjointEditsMergeClean) {
  std::mt19937 rng(777);
  for (int iter = 0; iter < 300; iter++) {
    int n = 20 + rng() % 40;
    std::vector<std::string> base, a, b, want;
    for (int i = 0; i < n; i++) base.push_back("l" + std::to_string(i) + "\n");
    a = base;
    b = base;
    want = base;
    // a edits even blocks of 4, b odd blocks of 4, always leaving a gap line between.
    for (int i = 0; i + 3 < n; i += 4) {
      if (rng() % 2) continue;
      std::string repl = "e" + std::to_string(i) + "\n";
      ((i / 4) % 2 == 0 ? a : b)[i + 1] = repl;
      want[i + 1] = repl;
    }
    auto join = [](const std::vector<std::string>& v) {
      std::string s;
      for (auto& l : v) s += l;
      return s;
    };
    MergeResult r = Merge3(join(base), join(a), join(b));
    ASSERT_TRUE(r.clean) << join(a) << "\n--\n" << join(b);
    ASSERT_EQ(r.merged, join(want));
  }
}

// Sides too far apart to diff within the cap give one whole-text conflict.
TEST(Merge3Test, PastDistanceCapIsOneConflict) {
  std::string base, a, b;
  for (int i = 0; i < 5000; i++) {
    base += "base" + std::to_string(i) + "\n";
    a += "a" + std::to_string(i) + "\n";
  }
  b = base + "tail\n";
  MergeResult r = Merge3(base, a, b);
  EXPECT_FALSE(r.clean);
  EXPECT_EQ(r.conflicts, 1);
  EXPECT_EQ(r.merged, "<<<<<<< a\n" + a + "=======\n" + b + ">>>>>>> b\n");
  EXPECT_EQ(r.side, "");
}

}  // namespace
}  // namespace velbrook::merge
